#!/usr/bin/env bash
# Runs the HTTP benchmark: wrk against the bare Beast server and against
# kestrune (GET /healthz and GET /v1/) at 64 and 512 connections for 10 s
# each, then 10,000 idle keep-alive connections against kestrune.
# Build first: cmake --preset bench && cmake --build --preset bench
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench
duration=${DURATION:-10s}
threads=${WRK_THREADS:-4}
bare_port=18181
port=18182

work=$(mktemp -d)
cleanup() {
  kill "${bare_pid:-}" "${server_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/http/bench_http_bare" "$bare_port" 4 &
bare_pid=$!

(
  cd "$work"
  PORT=$port ENVIRONMENT=production PUBLIC_URL=http://localhost:$port \
    JWT_SECRET=bench-secret-0123456789abcdefghijklmnopqrstuvwxyz \
    SMTP_LOGIN=x SMTP_SENDER=x@example.com SMTP_PASSWORD=x SMTP_HOST=localhost SMTP_PORT=2525 \
    DB_FILE="$work/kestrune.db" UPLOAD_DIR="$work/uploads" \
    exec "$OLDPWD/$build/kestrune" 2>"$work/server.log"
) &
server_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/server.log" 2>/dev/null && break
  sleep 0.1
done

run() {
  local name=$1 url=$2 conns=$3
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency "$url")
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '| %s | %s | %s | %s | %s |\n' "$name" "$conns" "$rps" "$p50" "$p99"
}

echo "| target | connections | requests/s | p50 | p99 |"
echo "|---|---|---|---|---|"
for c in 64 512; do
  run "bare Beast server" "http://127.0.0.1:$bare_port/" "$c"
  run "kestrune GET /healthz" "http://127.0.0.1:$port/healthz" "$c"
  run "kestrune GET /v1/" "http://127.0.0.1:$port/v1/" "$c"
done
echo
"$build/bench/http/bench_http_idle" "$port" "$server_pid" 10000
