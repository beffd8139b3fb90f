#!/usr/bin/env bash
# The mixed soak: a release server on SQLite with 1,000 seeded articles
# (~2 KB bodies) and, all at once for SOAK_SECONDS (default 300): 64 readers
# of list pages and single articles (wrk, 8 threads, with the owner's
# session cookie), 16 writers creating and editing articles, uploads of
# images each followed by the first render of a variant and a read of the
# cached file, and failed password sign-ins (bench_soak_load). The server's
# resident memory is sampled every 10 s, then for 30 s of idleness after the
# load; at the end the table, what the load did, and whether the resident
# memory of the last two minutes of load (its second half when shorter) stayed
# within 10% (max - min against max).
# The sign-in limit per address is lifted (SIGNIN_LIMIT, default 1000000000)
# so that the sign-ins are failed comparisons, not cheap refusals; with the
# default limit of 5 a minute most are refused (429), and counted as such.
# Build first: cmake --preset bench && cmake --build --preset bench
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench
seconds=${SOAK_SECONDS:-300}
idle=${IDLE_SECONDS:-30}
interval=${SAMPLE_SECONDS:-10}
readers=${READERS:-64}
writers=${WRITERS:-16}
uploaders=${UPLOADERS:-2}
signins=${SIGNINS:-2}
signin_limit=${SIGNIN_LIMIT:-1000000000}

work=$(mktemp -d)
cleanup() {
  kill "${sampler_pid:-}" "${wrk_pid:-}" "${load_pid:-}" "${server_pid:-}" "${mail_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. bench/server.sh

start_mail_sink
start_server AUTH_RATE_LIMIT_MAX_ATTEMPTS="$signin_limit"
register_owner
stop_server
"$build/bench/articles/bench_articles_seed" "$work/kestrune.db" 1000 2048 >/dev/null
start_server AUTH_RATE_LIMIT_MAX_ATTEMPTS="$signin_limit"

# Readers: list pages 1-40 of 25 and the articles 1-1,000, in turns.
cat >"$work/readers.lua" <<'LUA'
local threads = {}
setup = function(thread)
  table.insert(threads, thread)
end
local n = 0
request = function()
  n = n + 1
  if n % 2 == 0 then
    return wrk.format("GET", "/v1/article/?page=" .. (n % 40 + 1) .. "&size=25&format=markdown")
  end
  return wrk.format("GET", "/v1/article/" .. (n % 1000 + 1) .. "?format=markdown")
end
statuses = {}
response = function(status)
  statuses[status] = (statuses[status] or 0) + 1
end
-- The answers by status, over all threads.
done = function()
  local all = {}
  for _, t in ipairs(threads) do
    for status, count in pairs(t:get("statuses")) do
      all[status] = (all[status] or 0) + count
    end
  end
  local line = "statuses:"
  for status, count in pairs(all) do
    line = line .. " " .. count .. "x" .. status
  end
  print(line)
end
LUA
# One line: seconds since the start, resident memory, its peak and the
# thread count.
start=$(date +%s)
sample_once() {
  awk -v t=$(($(date +%s) - start)) '/^VmRSS/ {r = $2} /^VmHWM/ {h = $2} /^Threads/ {n = $2}
    END {printf "%d %d %d %d\n", t, r, h, n}' "/proc/$server_pid/status" >>"$work/samples"
}
sample() {
  while :; do
    sample_once
    sleep "$interval"
  done
}

sample &
sampler_pid=$!
wrk -t8 -c"$readers" -d"${seconds}s" --latency -H "Cookie: $cookie" -s "$work/readers.lua" "$base" >"$work/wrk.out" &
wrk_pid=$!
"$build/bench/soak/bench_soak_load" "$port" "$seconds" "$cookie" "$owner_username" "$writers" "$uploaders" "$signins" \
  >"$work/load.out" &
load_pid=$!
wait "$wrk_pid" "$load_pid"
wrk_pid= load_pid=
load_end=$(($(date +%s) - start))
sleep "$idle"
kill "$sampler_pid"
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=
sample_once

echo "| seconds | phase | VmRSS | VmHWM | threads |"
echo "|---|---|---|---|---|"
awk -v end="$load_end" '{ printf "| %d | %s | %.1f MiB | %.1f MiB | %d |\n", $1, ($1 <= end ? "load" : "idle"), $2 / 1024, $3 / 1024, $4 }' \
  "$work/samples"
echo
echo "readers (wrk, $readers connections): $(awk '/Requests\/sec/ {r = $2} $1 == "99%" {p = $2} /^statuses:/ {s = $0}
  END {printf "%s requests/s, p99 %s, %s", r, p, s}' "$work/wrk.out")"
cat "$work/load.out"
echo "server log: $(grep -ciE 'error|fail|panic' "$work/server.log" || true) lines naming an error"
grep -iE 'error|fail|panic' "$work/server.log" | sort | uniq -c | sort -rn | head -5 || true
echo
# The window: the last two minutes of load, or its second half when the
# load is shorter than four minutes.
awk -v end="$load_end" -v idle="$idle" '
  BEGIN { from = end - 120; if (from < end / 2) from = end / 2 }
  $1 <= end && $1 >= from { if (n++ == 0 || $2 > max) max = $2; if (n == 1 || $2 < min) min = $2; if (n == 1) first = $1 }
  { last = $2 }
  END {
    spread = (max - min) / max
    verdict = n < 3 ? "too few samples to tell" : spread <= 0.10 ? "flat" : "not flat"
    printf "VmRSS from %d s to %d s of load: %.1f-%.1f MiB, spread %.1f%%: %s; after %d s idle: %.1f MiB\n",
      first, end, min / 1024, max / 1024, spread * 100, verdict, idle, last / 1024
  }' "$work/samples"
