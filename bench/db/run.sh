#!/usr/bin/env bash
# Editors and readers at once: a production server on a database with 500
# published articles and the owner's session; READERS connections (64) read
# GET /v1/article/?page=1&size=25 while WRITERS connections (16) create and
# edit articles; reads alone, writes alone, both at once, and reads alone
# again on the table the writers grew, SECONDS (15) each.
# On SQLite, then on PostgreSQL and MariaDB when the test servers' variables
# are loaded (scripts/test-services start build/test-services.env; set -a;
# . build/test-services.env; set +a): a fresh database on each server.
# DATABASES (sqlite postgres mysql) picks some of them.
# SLOW_MS names each request at least that slow (bench_db_load); SERVER_LOG
# keeps the server's log as SERVER_LOG.sqlite and SERVER_LOG.postgres.
# Build first: cmake --preset bench && cmake --build --preset bench
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${BUILD:-build/bench}")
seconds=${SECONDS_PER_PHASE:-15}
readers=${READERS:-64}
writers=${WRITERS:-16}
articles=${ARTICLES:-500}
port=18193
databases=" ${DATABASES:-sqlite postgres mysql} "
secret=bench-secret-0123456789abcdefghijklmnopqrstuvwxyz

work=$(mktemp -d)
cleanup() {
  kill "${server_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "${pg_db:-}" ]; then
    PGPASSWORD=$KESTRUNE_TEST_POSTGRES_PASSWORD psql -q -h "$KESTRUNE_TEST_POSTGRES_HOST" \
      -p "$KESTRUNE_TEST_POSTGRES_PORT" -U "$KESTRUNE_TEST_POSTGRES_USER" -d postgres \
      -c "DROP DATABASE IF EXISTS $pg_db WITH (FORCE)" >/dev/null 2>&1 || true
  fi
  if [ -n "${my_db:-}" ]; then my -e "DROP DATABASE IF EXISTS $my_db" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

my() {
  mariadb --no-defaults -N -B -h "$KESTRUNE_TEST_MYSQL_HOST" -P "$KESTRUNE_TEST_MYSQL_PORT" \
    -u "$KESTRUNE_TEST_MYSQL_USER" -p"$KESTRUNE_TEST_MYSQL_PASSWORD" "$@"
}

# The server with the database settings in the named variables.
start() {
  local log=$work/server.log
  : >"$log"
  (
    cd "$work"
    exec env PORT=$port ENVIRONMENT=production PUBLIC_URL=http://localhost:$port JWT_SECRET=$secret \
      SMTP_LOGIN=x SMTP_SENDER=x@example.com SMTP_PASSWORD=x SMTP_HOST=localhost SMTP_PORT=2525 \
      UPLOAD_DIR="$work/uploads" DATA_DIR="$work/data" "$@" \
      "$build/kestrune" 2>>"$log"
  ) &
  server_pid=$!
  for _ in $(seq 300); do
    grep -q "listening on" "$log" 2>/dev/null && return
    sleep 0.1
  done
  echo "server did not start" >&2
  cat "$log" >&2
  exit 1
}

stop() {
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=
}

# The first start migrates; the articles and the owner go in while it is down.
measure() {
  local name=$1 driver=$2 dsn=$3
  shift 3
  start "$@"
  stop
  cookie=$("$build/bench/db/bench_db_prepare" "$driver" "$dsn" "$articles" "$secret")
  start "$@"
  echo "### $name ($articles articles, $readers readers, $writers writers, ${seconds} s per phase)"
  echo
  "$build/bench/db/bench_db_load" "$port" "$cookie" "$seconds" "$readers" "$writers"
  echo
  grep -E "context canceled|database is locked|ERROR" "$work/server.log" | sort | uniq -c | sort -rn | head -5 || true
  stop
  if [ -n "${SERVER_LOG:-}" ]; then cp "$work/server.log" "$SERVER_LOG.$driver"; fi
}

echo "uptime at the start: $(uptime)"
echo
if [[ $databases == *" sqlite "* ]]; then
  measure SQLite sqlite "$work/kestrune.db" DB_FILE="$work/kestrune.db"
fi

if [ -n "${KESTRUNE_TEST_POSTGRES_HOST:-}" ] && [[ $databases == *" postgres "* ]]; then
  pg_db=kt_bench_db_$$
  PGPASSWORD=$KESTRUNE_TEST_POSTGRES_PASSWORD psql -q -h "$KESTRUNE_TEST_POSTGRES_HOST" \
    -p "$KESTRUNE_TEST_POSTGRES_PORT" -U "$KESTRUNE_TEST_POSTGRES_USER" -d postgres \
    -c "CREATE DATABASE $pg_db" >/dev/null
  dsn="postgres://$KESTRUNE_TEST_POSTGRES_USER:$KESTRUNE_TEST_POSTGRES_PASSWORD@$KESTRUNE_TEST_POSTGRES_HOST:$KESTRUNE_TEST_POSTGRES_PORT/$pg_db?connect_timeout=5&sslmode=disable&timezone=UTC"
  measure "PostgreSQL (pool of ${DB_MAX_OPEN_CONNS:-10})" postgres "$dsn" DB_DRIVER=postgres \
    DB_HOST="$KESTRUNE_TEST_POSTGRES_HOST" DB_PORT="$KESTRUNE_TEST_POSTGRES_PORT" \
    DB_USER="$KESTRUNE_TEST_POSTGRES_USER" DB_PASSWORD="$KESTRUNE_TEST_POSTGRES_PASSWORD" DB_NAME="$pg_db" \
    DB_SSLMODE=disable DB_MAX_OPEN_CONNS="${DB_MAX_OPEN_CONNS:-10}"
fi

if [ -n "${KESTRUNE_TEST_MYSQL_HOST:-}" ] && [[ $databases == *" mysql "* ]]; then
  my_db=kt_bench_db_$$
  my -e "CREATE DATABASE $my_db CHARACTER SET utf8mb4 COLLATE utf8mb4_bin"
  dsn="$KESTRUNE_TEST_MYSQL_USER:$KESTRUNE_TEST_MYSQL_PASSWORD@tcp($KESTRUNE_TEST_MYSQL_HOST:$KESTRUNE_TEST_MYSQL_PORT)/$my_db?tls=false&loc=UTC&clientFoundRows=true&collation=utf8mb4_bin&charset=utf8mb4"
  measure "MariaDB (pool of ${DB_MAX_OPEN_CONNS:-10})" mysql "$dsn" DB_DRIVER=mysql \
    DB_HOST="$KESTRUNE_TEST_MYSQL_HOST" DB_PORT="$KESTRUNE_TEST_MYSQL_PORT" \
    DB_USER="$KESTRUNE_TEST_MYSQL_USER" DB_PASSWORD="$KESTRUNE_TEST_MYSQL_PASSWORD" DB_NAME="$my_db" \
    DB_MAX_OPEN_CONNS="${DB_MAX_OPEN_CONNS:-10}"
fi
echo "uptime at the end: $(uptime)"
