# Sourced by the benchmark scripts: wait_for, and for those that need a
# signed-in owner, a mail sink that takes the verification mail, a release
# server on SQLite in $work, and the owner registered and verified through
# the API.
# The caller sets build and work, and kills mail_pid and server_pid on exit.

# Waits until the file holds the text, at most ten seconds.
wait_for() {
  for _ in $(seq 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no \"$2\" in $1" >&2
  exit 1
}

start_mail_sink() {
  "$build/bench/soak/bench_mail_sink" 0 >"$work/mail.log" &
  mail_pid=$!
  wait_for "$work/mail.log" "listening on"
  mail_port=$(awk '/listening on/ {print $3; exit}' "$work/mail.log")
}

# start_server [ENV=VALUE...]: the server on a free port of loopback
# (production mode, SQLite in $work), with the extra settings given; sets
# server_pid, port and base.
start_server() {
  : >"$work/server.log"
  (
    cd "$work"
    exec env PORT=0 ENVIRONMENT=production PUBLIC_URL=http://localhost:8080 \
      JWT_SECRET=bench-secret-0123456789abcdefghijklmnopqrstuvwxyz \
      SMTP_LOGIN= SMTP_SENDER=bench@example.com SMTP_PASSWORD=x SMTP_HOST=127.0.0.1 SMTP_PORT="$mail_port" \
      DB_FILE="$work/kestrune.db" UPLOAD_DIR="$work/uploads" "$@" \
      "$OLDPWD/$build/kestrune" 2>"$work/server.log"
  ) &
  server_pid=$!
  wait_for "$work/server.log" "listening on"
  port=$(sed -n 's/.* listening on :\([0-9]*\),.*/\1/p' "$work/server.log")
  base=http://127.0.0.1:$port
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=
}

# Registers the owner (the first account), verifies it with the code the
# mail carried and sets cookie to its session cookie ("jwt=...").
owner_username=bench
owner_password=bench-password-1
register_owner() {
  curl -sSf -o /dev/null -D "$work/register.headers" -X POST -H 'Content-Type: application/json' \
    -d "{\"username\":\"$owner_username\",\"password\":\"$owner_password\",\"email\":\"bench@example.com\"}" \
    "$base/v1/auth/register"
  cookie=$(sed -n 's/^Set-Cookie: \(jwt=[^;]*\);.*/\1/Ip' "$work/register.headers" | tr -d '\r')
  [ -n "$cookie" ] || { echo "no session cookie from the registration" >&2; exit 1; }
  local code=""
  for _ in $(seq 100); do
    # The code is a UUID in the quoted-printable link; soft breaks joined.
    code=$(sed ':a;/=$/{N;s/=\n//;ba}' "$work/mail.log" |
      grep -oE '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}' | tail -1 || true)
    [ -n "$code" ] && break
    sleep 0.05
  done
  curl -sSf -o /dev/null -X POST -H 'Content-Type: application/json' -H "Cookie: $cookie" \
    -d "{\"code\":\"$code\"}" "$base/v1/auth/verify" ||
    { echo "verification with \"$code\" failed; the mail:" >&2; cat "$work/mail.log" >&2; exit 1; }
}

# Resident memory now, its peak, and the thread count of the server.
server_memory() {
  awk '/^VmRSS/ {r = $2} /^VmHWM/ {h = $2} /^Threads/ {t = $2}
       END {printf "VmRSS %.1f MiB, VmHWM %.1f MiB, %d threads\n", r / 1024, h / 1024, t}' "/proc/$server_pid/status"
}
