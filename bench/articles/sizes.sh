#!/usr/bin/env bash
# The list page at two table sizes, side by side: for SQLite and for
# PostgreSQL, one server on 500 published articles and one on 25,000 (half
# ~2 KB, half ~20 KB bodies, as run.sh seeds them), both up at once; wrk
# reads GET /v1/article/?page=1&size=25 from them in turns, small, large,
# small, large, ... so that both see the same machine. The ratio is each
# large run over the mean of the small runs just before and after it.
# Build first: cmake --preset bench && cmake --build --preset bench
# PostgreSQL comes from scripts/test-services (KESTRUNE_TEST_POSTGRES_*);
# without it only SQLite is measured.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench
duration=${DURATION:-5s}
threads=${WRK_THREADS:-8}
conns=${CONNECTIONS:-64}
rounds=${ROUNDS:-3}
small=${SMALL:-500}
large=${LARGE:-25000}
# Ports of their own, below the range the kernel hands out to clients:
# other benchmarks on this machine use the 18000s.
next_port=$((24000 + RANDOM % 8000))

work=$(mktemp -d)
pids=()
pg_databases=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for d in "${pg_databases[@]}"; do pg -c "DROP DATABASE IF EXISTS $d" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

pg() {
  PGPASSWORD=$KESTRUNE_TEST_POSTGRES_PASSWORD psql -q -h "$KESTRUNE_TEST_POSTGRES_HOST" \
    -p "$KESTRUNE_TEST_POSTGRES_PORT" -U "$KESTRUNE_TEST_POSTGRES_USER" -d postgres "$@"
}

# start NAME PORT ENV...: a production server in $work/NAME, waiting for its
# listening line (counted, for restarts).
start() {
  local name=$1 port=$2
  shift 2
  mkdir -p "$work/$name"
  listening() {
    local n
    n=$(grep -c "listening on" "$work/$name/server.log" 2>/dev/null)
    echo "${n:-0}"
  }
  local want=$(($(listening) + 1))
  (
    cd "$work/$name"
    env PORT="$port" ENVIRONMENT=production PUBLIC_URL="http://localhost:$port" \
      JWT_SECRET=bench-secret-0123456789abcdefghijklmnopqrstuvwxyz \
      SMTP_LOGIN=x SMTP_SENDER=x@example.com SMTP_PASSWORD=x SMTP_HOST=localhost SMTP_PORT=2525 \
      UPLOAD_DIR="$work/$name/uploads" "$@" \
      "$OLDPWD/$build/kestrune" 2>>"$work/$name/server.log" &
    echo $! >"$work/$name/pid"
    wait
  ) &
  # Start-up refreshes the SEO summaries of every seeded version first:
  # 25,000 of them take more than a minute on a busy machine.
  for _ in $(seq 3000); do
    [ "$(listening)" -ge "$want" ] && return
    sleep 0.1
  done
  echo "server $name did not start" >&2
  cat "$work/$name/server.log" >&2
  exit 1
}
stop() {
  local pid
  pid=$(cat "$work/$1/pid")
  kill "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
}

# prepare DIALECT COUNT: a server on a fresh database of the dialect holding
# COUNT articles; its port goes into $prepared. The first start lays out the schema; the
# articles go in while it is down.
prepare() {
  while ss -ltn | grep -q ":$next_port "; do next_port=$((next_port + 1)); done
  local dialect=$1 count=$2 port=$next_port name="$1-$2"
  next_port=$((next_port + 1))
  local env=() seed=()
  if [ "$dialect" = sqlite ]; then
    env=(DB_FILE="$work/$name/kestrune.db")
    seed=("$work/$name/kestrune.db" "$count")
  else
    local db="kestrune_bench_${count}_$$"
    pg -c "CREATE DATABASE $db" >/dev/null
    pg_databases+=("$db")
    env=(DB_DRIVER=postgres DB_HOST="$KESTRUNE_TEST_POSTGRES_HOST" DB_PORT="$KESTRUNE_TEST_POSTGRES_PORT"
      DB_USER="$KESTRUNE_TEST_POSTGRES_USER" DB_PASSWORD="$KESTRUNE_TEST_POSTGRES_PASSWORD" DB_NAME="$db")
    seed=(postgres "postgres://$KESTRUNE_TEST_POSTGRES_USER:$KESTRUNE_TEST_POSTGRES_PASSWORD@$KESTRUNE_TEST_POSTGRES_HOST:$KESTRUNE_TEST_POSTGRES_PORT/$db?sslmode=disable&timezone=UTC" "$count")
  fi
  start "$name" "$port" "${env[@]}"
  stop "$name"
  "$build/bench/articles/bench_articles_seed" "${seed[@]}" >&2
  start "$name" "$port" "${env[@]}"
  pids+=("$(cat "$work/$name/pid")")
  # The first list refreshes the SEO summaries of every seeded version. That
  # rewrites every row, so PostgreSQL is then vacuumed and analysed, as its
  # autovacuum would do within a minute or so: the runs measure that steady
  # state, not the statistics of the empty summaries.
  curl -s -o /dev/null "http://127.0.0.1:$port/v1/article/?page=1&size=25"
  if [ "$dialect" = postgres ]; then
    PGPASSWORD=$KESTRUNE_TEST_POSTGRES_PASSWORD psql -q -h "$KESTRUNE_TEST_POSTGRES_HOST" \
      -p "$KESTRUNE_TEST_POSTGRES_PORT" -U "$KESTRUNE_TEST_POSTGRES_USER" -d "$db" -c "VACUUM ANALYZE articles" >&2
  fi
  prepared=$port
}

# rps PORT: requests/s of one wrk run on the list page.
rps() {
  wrk -t"$threads" -c"$conns" -d"$duration" "http://127.0.0.1:$1/v1/article/?page=1&size=25" |
    awk '/Requests\/sec/ {print $2}'
}

dialects=(sqlite)
[ -n "${KESTRUNE_TEST_POSTGRES_HOST:-}" ] && dialects+=(postgres)
echo "| database | articles | requests/s, round by round | mean | large / small |"
echo "|---|---|---|---|---|"
for dialect in "${dialects[@]}"; do
  prepare "$dialect" "$small"
  small_port=$prepared
  prepare "$dialect" "$large"
  large_port=$prepared
  smalls=("$(rps "$small_port")")
  larges=()
  ratios=()
  for _ in $(seq "$rounds"); do
    larges+=("$(rps "$large_port")")
    smalls+=("$(rps "$small_port")")
    n=${#larges[@]}
    ratios+=("$(awk -v l="${larges[n - 1]}" -v a="${smalls[n - 1]}" -v b="${smalls[n]}" 'BEGIN {printf "%.2f", 2 * l / (a + b)}')")
  done
  mean() { printf '%s\n' "${@:2}" | awk -v f="$1" '{s += $1} END {printf f, s / NR}'; }
  echo "| $dialect | $small | ${smalls[*]} | $(mean %.0f "${smalls[@]}") | |"
  echo "| $dialect | $large | ${larges[*]} | $(mean %.0f "${larges[@]}") | ${ratios[*]} (mean $(mean %.2f "${ratios[@]}")) |"
done
