#!/usr/bin/env bash
# The article answers against the machine's ceiling for the same bytes:
# 1,000 published articles with ~2 KB bodies on SQLite, the owner signed in;
# each answer is taken once with curl (its body and header lines), and a
# bare Beast server (one I/O thread per core) sends those bytes from memory.
# wrk (8 threads, 64 connections) runs against both in turns within one run
# (bare, kestrune, bare, kestrune, ... bare) on the list page of 25, on one
# article (both with the owner's session cookie) and on the public read of
# the same article; then the server's peak resident memory.
# Build first: cmake --preset bench && cmake --build --preset bench
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench
duration=${DURATION:-5s}
threads=${WRK_THREADS:-8}
conns=${CONNECTIONS:-64}
rounds=${ROUNDS:-3}
count=${ARTICLES:-1000}
body_bytes=${BODY_BYTES:-2048}

work=$(mktemp -d)
bare_pids=()
cleanup() {
  kill "${server_pid:-}" "${mail_pid:-}" "${bare_pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
. bench/server.sh

# The first start prepares the schema and registers the owner (user 1, whom
# the seeded articles name as their author); the articles go in while the
# server is down.
start_mail_sink
start_server
register_owner
stop_server
"$build/bench/articles/bench_articles_seed" "$work/kestrune.db" "$count" "$body_bytes" >/dev/null
start_server

server_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
hz=$(getconf CLK_TCK)

# One wrk run: requests/s, p99 in ms and the requests counted.
measure() {
  local url=$1
  shift
  wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@" "$url" |
    awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
         /Requests\/sec/ { rps = $2 } $1 == "99%" { p99 = ms($2) } /requests in/ { n = $1 }
         END { printf "%.0f %.2f %d\n", rps, p99, n }'
}

mean() { printf '%s\n' "$@" | awk '{ s += $1 } END { printf "%.0f", s / NR }'; }

targets=(
  "list page of 25|/v1/article/?page=1&size=25&format=markdown|owner"
  "one article|/v1/article/1?format=markdown|owner"
  "public read of the same article|/v1/public/site/default/lang/en/article/benchmark-article-0?format=markdown|public"
)

echo "| target | answer bytes | kestrune requests/s (rounds) | p99 | CPU per request | bare server requests/s (rounds) | p99 | ratio |"
echo "|---|---|---|---|---|---|---|---|"
declare -A ours_mean
for t in "${targets[@]}"; do
  IFS='|' read -r name path who <<<"$t"
  headers=()
  [ "$who" = owner ] && headers=(-H "Cookie: $cookie")
  # The answer as the server gives it, taken after one warming request.
  curl -sS -o /dev/null "${headers[@]}" "$base$path"
  status=$(curl -sS -o "$work/answer.body" -D "$work/answer.headers" -w '%{http_code}' "${headers[@]}" "$base$path")
  [ "$status" = 200 ] || { echo "$path answered $status" >&2; exit 1; }
  "$build/bench/http/bench_http_bare" 0 0 "$work/answer.body" "$work/answer.headers" >"$work/bare.log" &
  bare_pids+=($!)
  wait_for "$work/bare.log" "listening on"
  bare_url=http://127.0.0.1:$(awk '/listening on/ {print $3}' "$work/bare.log")$path
  bytes=$(curl -sS -o /dev/null -w '%{size_download}' "$bare_url")
  [ "$bytes" = "$(stat -c %s "$work/answer.body")" ] || { echo "the bare server sent $bytes bytes" >&2; exit 1; }

  ours=() ours_p99=() bare=() bare_p99=() ticks=0 requests=0
  for _ in $(seq "$rounds"); do
    read -r r p _ <<<"$(measure "$bare_url" "${headers[@]}")"
    bare+=("$r") bare_p99+=("$p")
    before=$(server_ticks)
    read -r r p n <<<"$(measure "$base$path" "${headers[@]}")"
    after=$(server_ticks)
    ours+=("$r") ours_p99+=("$p")
    ticks=$((ticks + after - before)) requests=$((requests + n))
  done
  read -r r p _ <<<"$(measure "$bare_url" "${headers[@]}")"
  bare+=("$r") bare_p99+=("$p")
  kill "${bare_pids[-1]}"
  # Each kestrune run against the mean of the bare runs before and after it.
  ratio=$(printf '%s\n' "${ours[@]}" "--" "${bare[@]}" | awk '
    $1 == "--" { b = 1; next }
    !b { o[n++] = $1; next }
    { r[m++] = $1 }
    END { for (i = 0; i < n; i++) s += o[i] / ((r[i] + r[i + 1]) / 2); printf "%.3f", s / n }')
  cpu=$(awk -v t="$ticks" -v n="$requests" -v hz="$hz" 'BEGIN { printf "%.0f us", t * 1e6 / hz / n }')
  ours_mean[$name]=$(mean "${ours[@]}")
  printf '| %s | %s | %s | %s ms | %s | %s | %s ms | %s |\n' "GET $path ($name)" "$(stat -c %s "$work/answer.body")" \
    "${ours[*]}" "${ours_p99[*]}" "$cpu" "${bare[*]}" "${bare_p99[*]}" "$ratio"
done
echo
awk -v p="${ours_mean[public read of the same article]}" -v a="${ours_mean[one article]}" \
  'BEGIN { printf "public read / authenticated read of the same article: %.2f (%d / %d requests/s)\n", p / a, p, a }'
echo "server after the article runs: $(server_memory)"
