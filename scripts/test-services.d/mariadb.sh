# MariaDB 10.11 from Debian's package, on a free loopback port. The data
# directory is initialised once; every start makes a fresh utf8mb4 database
# with a binary collation for the run. Sourced by scripts/test-services,
# which provides $root; free_port comes from postgres.sh when that is loaded.

services+=(mariadb)

my_dir="$root/mariadb"

my_free_port() {
  if declare -F free_port >/dev/null; then
    free_port
    return
  fi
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

my_client() { mariadb --no-defaults --protocol=socket -S "$my_dir/run/mysqld.sock" -u root "$@"; }

my_running() {
  [ -f "$my_dir/run/mysqld.pid" ] && kill -0 "$(cat "$my_dir/run/mysqld.pid")" 2>/dev/null &&
    my_client -e "SELECT 1" >/dev/null 2>&1
}

start_mariadb() {
  local env_file=$1
  mkdir -p "$my_dir/run"
  chmod 700 "$my_dir"
  if [ ! -d "$my_dir/data/mysql" ]; then
    rm -rf "$my_dir/data"
    head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$my_dir/password"
    chmod 600 "$my_dir/password"
    mariadb-install-db --no-defaults --datadir="$my_dir/data" --user=root --auth-root-authentication-method=socket \
      --skip-test-db >"$my_dir/install.log" 2>&1 || { cat "$my_dir/install.log" >&2; return 1; }
  fi
  if ! my_running; then
    local attempt port pid
    for attempt in 1 2 3; do
      port=$(my_free_port)
      echo "$port" >"$my_dir/port"
      rm -f "$my_dir/run/mysqld.sock" "$my_dir/run/mysqld.pid"
      mariadbd --no-defaults --user=root --datadir="$my_dir/data" --socket="$my_dir/run/mysqld.sock" \
        --pid-file="$my_dir/run/mysqld.pid" --log-error="$my_dir/server.log" --port="$port" \
        --bind-address=127.0.0.1 --skip-name-resolve --skip-log-bin --max-connections=400 \
        --character-set-server=utf8mb4 --collation-server=utf8mb4_bin \
        --innodb-buffer-pool-size=64M --innodb-log-file-size=32M --innodb-flush-log-at-trx-commit=0 \
        --innodb-doublewrite=0 --sync-binlog=0 --innodb-lock-wait-timeout=5 </dev/null >/dev/null 2>&1 &
      pid=$!
      disown "$pid" 2>/dev/null || true
      # Ready once it answers on its socket; gone when it could not bind.
      for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || break
        my_client -e "SELECT 1" >/dev/null 2>&1 && break
        sleep 0.1
      done
      if kill -0 "$pid" 2>/dev/null && my_client -e "SELECT 1" >/dev/null 2>&1; then
        echo "$pid" >"$my_dir/run/mysqld.pid"
        break
      fi
      kill "$pid" 2>/dev/null || true
      [ "$attempt" = 3 ] && { tail -n 20 "$my_dir/server.log" >&2; return 1; }
    done
  fi
  local port password db
  port=$(cat "$my_dir/port")
  password=$(cat "$my_dir/password")
  # A fresh run database; per-test databases (kt_*) of earlier runs go too.
  for db in $(my_client -N -e "SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE 'kt\\_%'"); do
    # A server killed while it created triggers can leave the server's own
    # backup of a trigger file (table.TRG-) behind, which DROP DATABASE
    # refuses to remove: the directory is this instance's alone.
    my_client -e "DROP DATABASE IF EXISTS \`$db\`" 2>/dev/null || {
      rm -f "$my_dir/data/$db"/*.TRG- "$my_dir/data/$db"/*.TRN-
      my_client -e "DROP DATABASE IF EXISTS \`$db\`"
    }
  done
  my_client <<SQL
CREATE USER IF NOT EXISTS 'kestrune'@'127.0.0.1' IDENTIFIED BY '$password';
ALTER USER 'kestrune'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'kestrune'@'127.0.0.1';
DROP DATABASE IF EXISTS kestrune_test;
CREATE DATABASE kestrune_test CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
SQL
  local mode="%27ONLY_FULL_GROUP_BY%2CSTRICT_TRANS_TABLES%2CNO_ZERO_IN_DATE%2CERROR_FOR_DIVISION_BY_ZERO%2CNO_ENGINE_SUBSTITUTION%27"
  {
    echo "KESTRUNE_TEST_MYSQL_HOST=127.0.0.1"
    echo "KESTRUNE_TEST_MYSQL_PORT=$port"
    echo "KESTRUNE_TEST_MYSQL_USER=kestrune"
    echo "KESTRUNE_TEST_MYSQL_PASSWORD=$password"
    echo "KESTRUNE_TEST_MYSQL_NAME=kestrune_test"
    echo "KESTRUNE_TEST_MYSQL_DSN='kestrune:$password@tcp(127.0.0.1:$port)/kestrune_test?tls=false&loc=UTC&clientFoundRows=true&collation=utf8mb4_bin&charset=utf8mb4&timeout=5s&sql_mode=$mode'"
  } >>"$env_file"
}

stop_mariadb() {
  [ -f "$my_dir/run/mysqld.pid" ] || return 0
  local pid
  pid=$(cat "$my_dir/run/mysqld.pid")
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  # mariadbd finishes its shutdown on SIGTERM; wait for the process to go.
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$my_dir/run/mysqld.pid"
}
