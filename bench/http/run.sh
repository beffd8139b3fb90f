#!/usr/bin/env bash
# Runs the HTTP benchmark: wrk against the bare Beast server (one I/O thread
# per core: the machine's ceiling) and against kestrune (GET /healthz and
# GET /v1/), taking turns in one run (bare, healthz, bare, v1, ... ROUNDS
# times) at 64 and 512 connections, and prints each kestrune figure as a
# ratio of the bare runs next to it; then 10,000 idle keep-alive
# connections against kestrune, and what requests that declare large bodies
# and trickle them, and connections that send nothing, make it hold.
# Build first: cmake --preset bench && cmake --build --preset bench
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench
duration=${DURATION:-5s}
threads=${WRK_THREADS:-8}
rounds=${ROUNDS:-3}

work=$(mktemp -d)
cleanup() {
  kill "${bare_pid:-}" "${server_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Both bind port 0 and name the port they bound (wait_for).
. bench/server.sh

"$build/bench/http/bench_http_bare" 0 >"$work/bare.log" &
bare_pid=$!
(
  cd "$work"
  PORT=0 ENVIRONMENT=production PUBLIC_URL=http://localhost:8080 \
    JWT_SECRET=bench-secret-0123456789abcdefghijklmnopqrstuvwxyz \
    SMTP_LOGIN=x SMTP_SENDER=x@example.com SMTP_PASSWORD=x SMTP_HOST=localhost SMTP_PORT=2525 \
    DB_FILE="$work/kestrune.db" UPLOAD_DIR="$work/uploads" \
    exec "$OLDPWD/$build/kestrune" 2>"$work/server.log"
) &
server_pid=$!
wait_for "$work/bare.log" "listening on"
wait_for "$work/server.log" "listening on"
bare_port=$(awk '/listening on/ {print $3}' "$work/bare.log")
port=$(sed -n 's/.* listening on :\([0-9]*\),.*/\1/p' "$work/server.log")

rps() {
  wrk -t"$threads" -c"$2" -d"$duration" --latency "$1" | awk '/Requests\/sec/ {print $2}'
}

echo "| target | connections | requests/s (rounds) | bare server (rounds) | ratio |"
echo "|---|---|---|---|---|"
for c in 64 512; do
  for target in /healthz /v1/; do
    ours=()
    bare=()
    for _ in $(seq "$rounds"); do
      bare+=("$(rps "http://127.0.0.1:$bare_port/" "$c")")
      ours+=("$(rps "http://127.0.0.1:$port$target" "$c")")
    done
    bare+=("$(rps "http://127.0.0.1:$bare_port/" "$c")")
    # Each kestrune run against the mean of the bare runs before and after it.
    ratio=$(printf '%s\n' "${ours[@]}" "--" "${bare[@]}" | awk '
      $1 == "--" { b = 1; next }
      !b { o[n++] = $1; next }
      { r[m++] = $1 }
      END { for (i = 0; i < n; i++) s += o[i] / ((r[i] + r[i + 1]) / 2); printf "%.2f", s / n }')
    printf '| kestrune GET %s | %s | %s | %s | %s |\n' "$target" "$c" "${ours[*]}" "${bare[*]}" "$ratio"
  done
done
echo
"$build/bench/http/bench_http_idle" "$port" "$server_pid" 10000
echo
"$build/bench/http/bench_http_held" "$port" "$server_pid" 50 30
