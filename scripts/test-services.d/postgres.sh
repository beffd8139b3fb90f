# PostgreSQL 15 from Debian's package, on a free loopback port. The cluster is
# created once per data directory; every start makes a fresh UTF-8 database
# (C.UTF-8 ctype, so lower() folds more than ASCII) for the run.
# Sourced by scripts/test-services, which provides $root.

services+=(postgres)

pg_bin=/usr/lib/postgresql/15/bin
pg_dir="$root/postgres"

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if [ -z "$(ss -Hltn "sport = :$p" 2>/dev/null)" ]; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

pg_as() { (cd / && runuser -u postgres -- "$@"); }

pg_psql() {
  PGOPTIONS="-c client_min_messages=warning" pg_as "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_dir/sock" -p "$(cat "$pg_dir/port")" -U postgres -d postgres "$@"
}

pg_running() {
  [ -f "$pg_dir/data/postmaster.pid" ] && pg_as "$pg_bin/pg_ctl" -D "$pg_dir/data" status >/dev/null 2>&1
}

# The cluster lives in build/test-services/postgres, unless the postgres user
# cannot reach that path (a checkout inside a private home directory); then in
# a directory of its own under /tmp, named after the checkout.
pg_locate() {
  mkdir -p "$pg_dir"
  chown postgres: "$pg_dir"
  if ! pg_as test -w "$pg_dir" 2>/dev/null; then
    pg_dir="/tmp/kestrune-test-postgres-$(printf '%s' "$root" | md5sum | cut -c1-12)"
    mkdir -p "$pg_dir"
    chown postgres: "$pg_dir"
  fi
}

start_postgres() {
  local env_file=$1
  pg_locate
  mkdir -p "$pg_dir/sock"
  chown postgres: "$pg_dir" "$pg_dir/sock"
  chmod 700 "$pg_dir"
  if [ ! -f "$pg_dir/data/PG_VERSION" ]; then
    rm -rf "$pg_dir/data"
    head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$pg_dir/password"
    chown postgres: "$pg_dir/password"
    chmod 600 "$pg_dir/password"
    pg_as "$pg_bin/initdb" -D "$pg_dir/data" -U postgres --encoding=UTF8 --locale=C.UTF-8 \
      --auth-local=trust --auth-host=scram-sha-256 --no-sync >"$pg_dir/initdb.log" 2>&1 ||
      { cat "$pg_dir/initdb.log" >&2; return 1; }
  fi
  if ! pg_running; then
    local attempt port
    for attempt in 1 2 3; do
      port=$(free_port)
      echo "$port" >"$pg_dir/port"
      if pg_as "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 30 \
        -o "-p $port -k $pg_dir/sock -c listen_addresses=127.0.0.1 -c max_connections=400 -c deadlock_timeout=100ms -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
        start >/dev/null; then
        break
      fi
      [ "$attempt" = 3 ] && { tail -n 20 "$pg_dir/server.log" >&2; return 1; }
    done
  fi
  local port password
  port=$(cat "$pg_dir/port")
  password=$(cat "$pg_dir/password")
  # A fresh run database; per-test databases (kt_*) of earlier runs go too.
  pg_psql -At -c "SELECT datname FROM pg_database WHERE datname LIKE 'kt\\_%'" | while read -r db; do
    [ -n "$db" ] && pg_psql -c "DROP DATABASE IF EXISTS \"$db\" WITH (FORCE)"
  done
  pg_psql <<SQL
DO \$\$BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kestrune') THEN
    CREATE ROLE kestrune LOGIN CREATEDB;
  END IF;
END\$\$;
ALTER ROLE kestrune WITH LOGIN CREATEDB PASSWORD '$password';
DROP DATABASE IF EXISTS kestrune_test WITH (FORCE);
CREATE DATABASE kestrune_test OWNER kestrune ENCODING 'UTF8' LC_COLLATE 'C.UTF-8' LC_CTYPE 'C.UTF-8' TEMPLATE template0;
SQL
  {
    echo "KESTRUNE_TEST_POSTGRES_HOST=127.0.0.1"
    echo "KESTRUNE_TEST_POSTGRES_PORT=$port"
    echo "KESTRUNE_TEST_POSTGRES_USER=kestrune"
    echo "KESTRUNE_TEST_POSTGRES_PASSWORD=$password"
    echo "KESTRUNE_TEST_POSTGRES_NAME=kestrune_test"
    echo "KESTRUNE_TEST_POSTGRES_DSN='postgres://kestrune:$password@127.0.0.1:$port/kestrune_test?connect_timeout=5&sslmode=disable&timezone=UTC'"
  } >>"$env_file"
}

stop_postgres() {
  pg_locate
  [ -f "$pg_dir/data/postmaster.pid" ] || return 0
  local pid
  pid=$(head -n 1 "$pg_dir/data/postmaster.pid")
  pg_as "$pg_bin/pg_ctl" -D "$pg_dir/data" -m fast -w -t 30 stop >/dev/null 2>&1 || {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  }
}
