#!/usr/bin/env bash
# The article reads of several processes' shared database: 1,000 published
# articles with ~2 KB bodies on PostgreSQL and on MariaDB (the test servers:
# scripts/test-services start build/test-services.env; set -a;
# . build/test-services.env; set +a), the owner signed in, the default pool.
# For each database, a fresh database on that server, and for each target
# (the list page of 25, ?page=3&size=25, and one article, both with the
# owner's session cookie; the public read of that article): first the round
# trips one request makes, counted by the server itself over ROUND_TRIPS
# (200) requests one after another, with nothing changed since the request
# before and with a change committed (by another connection) before each;
# then wrk (8 threads, 64 connections) for DURATION (10 s) after a WARMUP
# (5 s).
#   PostgreSQL: the transactions pg_stat_database counts for the database
#     (every read is a statement of its own, outside a transaction);
#   MariaDB: the server's Questions counter (each statement a client sends).
# Build first: cmake --preset bench && cmake --build --preset bench
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench
duration=${DURATION:-10s}
warmup=${WARMUP:-5s}
threads=${WRK_THREADS:-8}
conns=${CONNECTIONS:-64}
count=${ARTICLES:-1000}
body_bytes=${BODY_BYTES:-2048}
trips=${ROUND_TRIPS:-200}

work=$(mktemp -d)
pg_db=
my_db=
cleanup() {
  kill "${server_pid:-}" "${mail_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "$pg_db" ] && pg -d postgres -c "DROP DATABASE IF EXISTS $pg_db WITH (FORCE)" >/dev/null 2>&1 || true
  [ -n "$my_db" ] && my -e "DROP DATABASE IF EXISTS $my_db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
. bench/server.sh

pg() {
  PGPASSWORD=$KESTRUNE_TEST_POSTGRES_PASSWORD psql -X -q -At -h "$KESTRUNE_TEST_POSTGRES_HOST" \
    -p "$KESTRUNE_TEST_POSTGRES_PORT" -U "$KESTRUNE_TEST_POSTGRES_USER" "$@"
}
my() {
  mariadb --no-defaults -N -B -h "$KESTRUNE_TEST_MYSQL_HOST" -P "$KESTRUNE_TEST_MYSQL_PORT" \
    -u "$KESTRUNE_TEST_MYSQL_USER" -p"$KESTRUNE_TEST_MYSQL_PASSWORD" "$@"
}

# The server's count of what clients sent so far (see above). PostgreSQL
# hands on the counts of a backend gone idle within ten seconds.
pg_count() {
  sleep 11
  pg -d postgres -c "SELECT pg_stat_clear_snapshot(); SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = '$pg_db'" | tail -1
}
my_count() { my -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2}'; }

# One wrk run: requests/s and p99 (ms).
measure() {
  local url=$1
  wrk -t"$threads" -c"$conns" -d"$duration" --latency -H "Cookie: $cookie" "$url" |
    awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
         /Requests\/sec/ { rps = $2 } $1 == "99%" { p99 = ms($2) }
         /Non-2xx/ { bad = $NF }
         END { printf "%.0f %.2f %s\n", rps, p99, bad == "" ? 0 : bad }'
}

# Round trips of one request: nothing changed, then after a change. The
# change is the sites' update time, written on a connection of the
# script's own: another process, as far as the server can tell.
round_trips() {
  local url=$1 counter=$2 change=$3
  local before after
  curl -sSf -o /dev/null -H "Cookie: $cookie" "$url"
  before=$($counter)
  for _ in $(seq "$trips"); do curl -sSf -o /dev/null -H "Cookie: $cookie" "$url"; done
  after=$($counter)
  local still
  # The counter's own reading, on MariaDB, is a question too.
  still=$(awk -v a="$after" -v b="$before" -v n="$trips" -v own="$4" 'BEGIN { printf "%.1f", (a - b - own) / n }')
  before=$($counter)
  for _ in $(seq "$trips"); do
    $change
    curl -sSf -o /dev/null -H "Cookie: $cookie" "$url"
  done
  after=$($counter)
  # Each change is one transaction (PostgreSQL) or one question (MariaDB).
  local moved
  moved=$(awk -v a="$after" -v b="$before" -v n="$trips" -v own="$4" 'BEGIN { printf "%.1f", (a - b - own - n) / n }')
  echo "$still $moved"
}

pg_change() { pg -d "$pg_db" -c "UPDATE sites SET updated_at = updated_at" >/dev/null; }
my_change() { my "$my_db" -e "UPDATE sites SET updated_at = updated_at" >/dev/null; }

targets=(
  "list page of 25|/v1/article/?page=3&size=25"
  "one article|/v1/article/1"
  "public read|/v1/public/site/default/lang/en/article/benchmark-article-0"
)

# bench NAME DRIVER DSN COUNTER CHANGE OWN ENV...: the runs on one database.
bench() {
  local name=$1 driver=$2 dsn=$3 counter=$4 change=$5 own=$6
  shift 6
  start_server "$@"
  register_owner
  stop_server
  "$build/bench/articles/bench_articles_seed" "$driver" "$dsn" "$count" "$body_bytes" >/dev/null
  for t in "${targets[@]}"; do
    IFS='|' read -r what path <<<"$t"
    # Counted first, on a server started anew: PostgreSQL hands on the
    # counts of a busy backend when it can, which after a load can be long
    # after the load; a backend that ends hands them on at once.
    [ -n "${server_pid:-}" ] && stop_server
    start_server "$@"
    read -r still moved <<<"$(round_trips "$base$path" "$counter" "$change" "$own")"
    duration=$warmup measure "$base$path" >/dev/null
    read -r rps p99 bad <<<"$(measure "$base$path")"
    [ "$bad" = 0 ] || echo "$bad answers of $path were not 2xx" >&2
    printf '| %s | GET %s (%s) | %s | %s ms | %s | %s |\n' "$name" "$path" "$what" "$rps" "$p99" "$still" "$moved"
  done
  stop_server
}

echo "uptime at the start: $(uptime)"
echo
echo "| database | target | requests/s | p99 | round trips, nothing changed | round trips after a change |"
echo "|---|---|---|---|---|---|"
start_mail_sink
if [ -n "${KESTRUNE_TEST_POSTGRES_HOST:-}" ]; then
  pg_db=kt_bench_articles_$$
  pg -d postgres -c "CREATE DATABASE $pg_db" >/dev/null
  dsn="postgres://$KESTRUNE_TEST_POSTGRES_USER:$KESTRUNE_TEST_POSTGRES_PASSWORD@$KESTRUNE_TEST_POSTGRES_HOST:$KESTRUNE_TEST_POSTGRES_PORT/$pg_db?connect_timeout=5&sslmode=disable&timezone=UTC"
  bench "PostgreSQL 15" postgres "$dsn" pg_count pg_change 0 DB_DRIVER=postgres \
    DB_HOST="$KESTRUNE_TEST_POSTGRES_HOST" DB_PORT="$KESTRUNE_TEST_POSTGRES_PORT" \
    DB_USER="$KESTRUNE_TEST_POSTGRES_USER" DB_PASSWORD="$KESTRUNE_TEST_POSTGRES_PASSWORD" DB_NAME="$pg_db" \
    DB_SSLMODE=disable
fi
if [ -n "${KESTRUNE_TEST_MYSQL_HOST:-}" ]; then
  my_db=kt_bench_articles_$$
  my -e "CREATE DATABASE $my_db CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"
  dsn="$KESTRUNE_TEST_MYSQL_USER:$KESTRUNE_TEST_MYSQL_PASSWORD@tcp($KESTRUNE_TEST_MYSQL_HOST:$KESTRUNE_TEST_MYSQL_PORT)/$my_db?tls=false&loc=UTC&clientFoundRows=true&collation=utf8mb4_bin&charset=utf8mb4"
  # The count's own SHOW is one question of the run.
  bench "MariaDB 10.11" mysql "$dsn" my_count my_change 1 DB_DRIVER=mysql \
    DB_HOST="$KESTRUNE_TEST_MYSQL_HOST" DB_PORT="$KESTRUNE_TEST_MYSQL_PORT" \
    DB_USER="$KESTRUNE_TEST_MYSQL_USER" DB_PASSWORD="$KESTRUNE_TEST_MYSQL_PASSWORD" DB_NAME="$my_db"
fi
echo
echo "uptime at the end: $(uptime)"
