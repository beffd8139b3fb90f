#!/usr/bin/env bash
# The article reads under load: 1,000 published articles (half ~2 KB, half
# ~20 KB bodies) on SQLite; wrk against GET /v1/article/ (a page of 25) and
# GET /v1/article/{id} in each format; the public read of one published
# article by slug and the sitemap of the 1,000 (the bench preset raises the
# per-address public budget, KESTRUNE_PUBLIC_READ_LIMIT); the server's
# resident memory after the runs; then the converter alone.
# Build first: cmake --preset bench && cmake --build --preset bench
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench
duration=${DURATION:-10s}
threads=${WRK_THREADS:-8}
conns=${CONNECTIONS:-64}
port=18191

work=$(mktemp -d)
cleanup() {
  kill "${server_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start() {
  (
    cd "$work"
    PORT=$port ENVIRONMENT=production PUBLIC_URL=http://localhost:$port \
      JWT_SECRET=bench-secret-0123456789abcdefghijklmnopqrstuvwxyz \
      SMTP_LOGIN=x SMTP_SENDER=x@example.com SMTP_PASSWORD=x SMTP_HOST=localhost SMTP_PORT=2525 \
      DB_FILE="$work/kestrune.db" UPLOAD_DIR="$work/uploads" \
      exec "$OLDPWD/$build/kestrune" 2>>"$work/server.log"
  ) &
  server_pid=$!
  for _ in $(seq 300); do
    [ "$(grep -c "listening on" "$work/server.log" 2>/dev/null)" -ge "$1" ] && return
    sleep 0.1
  done
  echo "server did not start" >&2
  exit 1
}

# The first start prepares the schema; the articles go in while it is down.
start 1
kill "$server_pid"
wait "$server_pid" || true
"$build/bench/articles/bench_articles_seed" "$work/kestrune.db" 1000 >/dev/null
start 2

# The server's CPU time so far, in clock ticks (user and system).
server_ticks() {
  awk '{print $14 + $15}' "/proc/$server_pid/stat"
}
hz=$(getconf CLK_TCK)

# Requests/s and latency depend on how many cores the machine can spare; the
# server's CPU time per request does much less, so it is printed too.
run() {
  local name=$1 url=$2
  local out before after
  before=$(server_ticks)
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency "$url")
  after=$(server_ticks)
  local rps p50 p99 requests cpu
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  cpu=$(awk -v t=$((after - before)) -v n="$requests" -v hz="$hz" 'BEGIN {printf "%.0f us", t * 1e6 / hz / n}')
  printf '| %s | %s | %s | %s | %s | %s |\n' "$name" "$conns" "$rps" "$p50" "$p99" "$cpu"
}

base=http://127.0.0.1:$port/v1/article
echo "| route | connections | requests/s | p50 | p99 | server CPU per request |"
echo "|---|---|---|---|---|---|"
for format in markdown html json; do
  run "GET /v1/article/?format=$format" "$base/?format=$format"
done
for format in markdown html json; do
  run "GET /v1/article/2 (~20 KB) format=$format" "$base/2?format=$format"
  run "GET /v1/article/1 (~2 KB) format=$format" "$base/1?format=$format"
done
pub=http://127.0.0.1:$port/v1/public/site/default/lang/en/article
for format in markdown html; do
  run "GET /v1/public/.../article/benchmark-article-0 (~2 KB) format=$format" "$pub/benchmark-article-0?format=$format"
done
run "GET /v1/public/.../article/benchmark-article-1 (~20 KB) format=markdown" "$pub/benchmark-article-1"
run "GET /v1/site/default/sitemap?size=500 (of 1,000)" "http://127.0.0.1:$port/v1/site/default/sitemap?size=500"
run "GET /v1/site/default/sitemap (100 of 1,000)" "http://127.0.0.1:$port/v1/site/default/sitemap"
echo
echo "resident memory after the runs: $(awk '/VmRSS/ {print $2, $3}' /proc/$server_pid/status)"
echo
echo "| format | body | output | per conversion |"
echo "|---|---|---|---|"
"$build/bench/articles/bench_articles_convert"
