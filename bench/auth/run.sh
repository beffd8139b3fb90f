#!/usr/bin/env bash
# What password sign-ins do to every other request: wrk's latency on
# GET /healthz alone, then while 20 sign-ins are kept in flight (each one a
# bcrypt comparison at cost 12), then alone again. The owner account the
# sign-ins use is registered first; its mail goes to the plain listener of the
# test mail server:
#   scripts/test-services start build/test-services.env
#   set -a; . build/test-services.env; set +a
# Build first: cmake --preset bench && cmake --build --preset bench
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build/bench
duration=${DURATION:-10}
threads=${WRK_THREADS:-2}
conns=${WRK_CONNECTIONS:-16}
signins=${SIGNINS:-20}
port=${PORT:-18183}
: "${KESTRUNE_TEST_SMTP_HOST:?load build/test-services.env first (see above)}"

work=$(mktemp -d)
cleanup() {
  kill "${signin_pid:-}" "${server_pid:-}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

(
  cd "$work"
  # The sign-in limit is lifted: refused attempts would cost nothing.
  PORT=$port ENVIRONMENT=production PUBLIC_URL=http://localhost:$port \
    JWT_SECRET=bench-secret-0123456789abcdefghijklmnopqrstuvwxyz \
    SMTP_HOST="$KESTRUNE_TEST_SMTP_HOST" SMTP_PORT="$KESTRUNE_TEST_SMTP_PLAIN_PORT" \
    SMTP_LOGIN="$KESTRUNE_TEST_SMTP_USER" SMTP_PASSWORD="$KESTRUNE_TEST_SMTP_PASSWORD" \
    SMTP_SENDER=bench@example.com AUTH_RATE_LIMIT_MAX_ATTEMPTS=1000000000 \
    DB_FILE="$work/kestrune.db" UPLOAD_DIR="$work/uploads" \
    exec "$OLDPWD/$build/kestrune" 2>"$work/server.log"
) &
server_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/server.log" 2>/dev/null && break
  sleep 0.1
done

password=bench-password-1
curl -sSf -o /dev/null -X POST -H 'Content-Type: application/json' \
  -d "{\"username\":\"bench\",\"password\":\"$password\",\"email\":\"bench-$$@example.com\"}" \
  "http://127.0.0.1:$port/v1/auth/register"

# p50 and p99 of wrk's latency distribution, in milliseconds.
healthz() {
  wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "http://127.0.0.1:$port/healthz" |
    awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
         /Requests\/sec/ { rps = $2 } $1 == "50%" { p50 = ms($2) } $1 == "99%" { p99 = ms($2) }
         END { printf "%s %.2f %.2f\n", rps, p50, p99 }'
}

read -r rps1 p50_1 p99_1 <<<"$(healthz)"
"$build/bench/auth/bench_auth_signins" "$port" "$signins" $((duration + 2)) bench "$password" >"$work/signins.out" &
signin_pid=$!
sleep 1
read -r rps2 p50_2 p99_2 <<<"$(healthz)"
wait "$signin_pid"
signin_pid=
read -r rps3 p50_3 p99_3 <<<"$(healthz)"

echo "| GET /healthz | requests/s | p50 | p99 |"
echo "|---|---|---|---|"
printf '| alone | %s | %s ms | %s ms |\n' "$rps1" "$p50_1" "$p99_1"
printf '| with %s sign-ins in flight | %s | %s ms | %s ms |\n' "$signins" "$rps2" "$p50_2" "$p99_2"
printf '| alone again | %s | %s ms | %s ms |\n' "$rps3" "$p50_3" "$p99_3"
echo
awk -v a="$p99_1" -v b="$p99_3" -v l="$p99_2" 'BEGIN { u = (a + b) / 2; printf "p99 with sign-ins / p99 alone: %.2f\n", l / u }'
echo "sign-ins: $(cat "$work/signins.out")"
