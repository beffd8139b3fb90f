# A mail server for the mail tests: Debian's aiosmtpd (run with the system
# Python, which has Debian's modules) with three listeners on loopback:
#   starttls  STARTTLS required, AUTH PLAIN/LOGIN only after it
#   implicit  TLS from the first byte on port 465 of a free 127.x.y.z address
#             (implicit TLS is chosen by the port number alone)
#   plain     no TLS at all, AUTH allowed (a local relay)
# The certificate is self-signed, made by openssl at every start, and valid
# for localhost, 127.0.0.1, ::1 and the implicit listener's address. Every
# accepted message is written to $smtp_dir/mail as NAME.eml with NAME.json
# beside it (listener, envelope, TLS, authenticated user) before the server
# answers 250, so a test reads it as soon as its send returns.
# Sourced by scripts/test-services, which provides $root.

services+=(smtp)

smtp_dir="$root/smtp"
smtp_python=/usr/bin/python3

start_smtp() {
  local env_file=$1
  stop_smtp || true
  rm -rf "$smtp_dir"
  mkdir -p "$smtp_dir/mail"
  chmod 700 "$smtp_dir"
  head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$smtp_dir/password"
  write_smtp_server "$smtp_dir/server.py"

  # The implicit listener's address is chosen here so the certificate can
  # name it; the server tries others if it is taken.
  local implicit_ip="127.$((1 + RANDOM % 250)).$((1 + RANDOM % 250)).$((2 + RANDOM % 250))"
  echo "$implicit_ip" >"$smtp_dir/implicit-ip"
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj "/CN=localhost" \
    -keyout "$smtp_dir/key.pem" -out "$smtp_dir/cert.pem" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1,IP:$implicit_ip" \
    -addext "basicConstraints=critical,CA:TRUE" >"$smtp_dir/openssl.log" 2>&1 ||
    { cat "$smtp_dir/openssl.log" >&2; return 1; }

  "$smtp_python" "$smtp_dir/server.py" "$smtp_dir" >"$smtp_dir/server.log" 2>&1 &
  echo $! >"$smtp_dir/pid"
  local i
  for i in $(seq 1 300); do
    [ -f "$smtp_dir/ready.env" ] && break
    if ! kill -0 "$(cat "$smtp_dir/pid")" 2>/dev/null; then
      cat "$smtp_dir/server.log" >&2
      return 1
    fi
    sleep 0.1
  done
  [ -f "$smtp_dir/ready.env" ] || { echo "smtp: server did not start" >&2; cat "$smtp_dir/server.log" >&2; return 1; }
  {
    cat "$smtp_dir/ready.env"
    echo "KESTRUNE_TEST_SMTP_USER=kestrune"
    echo "KESTRUNE_TEST_SMTP_PASSWORD=$(cat "$smtp_dir/password")"
    echo "KESTRUNE_TEST_SMTP_CA=$smtp_dir/cert.pem"
    echo "KESTRUNE_TEST_SMTP_MAILDIR=$smtp_dir/mail"
  } >>"$env_file"
}

stop_smtp() {
  stop_pid_file "$smtp_dir/pid"
}

write_smtp_server() {
  cat >"$1" <<'PY'
import asyncio, itertools, json, os, random, signal, ssl, sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

root = sys.argv[1]
maildir = os.path.join(root, "mail")
user = "kestrune"
with open(os.path.join(root, "password")) as f:
    password = f.read().strip()
counter = itertools.count(1)


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
          and auth_data.password == password.encode())
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


class Handler:
    def __init__(self, listener):
        self.listener = listener

    async def handle_DATA(self, server, session, envelope):
        name = "%s-%d" % (self.listener, next(counter))
        auth = getattr(session, "auth_data", None)
        transport = server.transport
        record = {
            "listener": self.listener,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "tls": transport is not None and transport.get_extra_info("ssl_object") is not None,
            "authenticated": bool(session.authenticated),
            "auth_user": auth.login.decode() if isinstance(auth, LoginPassword) else None,
        }
        for ext, data in ((".eml", envelope.original_content), (".json", json.dumps(record).encode())):
            path = os.path.join(maildir, name + ext)
            with open(path + ".tmp", "wb") as f:
                f.write(data)
            os.rename(path + ".tmp", path)
        return "250 Message accepted for delivery"


def smtp(listener, **kw):
    return lambda: SMTP(Handler(listener), hostname="kestrune-test", authenticator=authenticator, **kw)


async def main():
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.path.join(root, "cert.pem"), os.path.join(root, "key.pem"))
    loop = asyncio.get_running_loop()
    starttls = await loop.create_server(
        smtp("starttls", tls_context=ctx, require_starttls=True, auth_require_tls=True), "127.0.0.1", 0)
    plain = await loop.create_server(smtp("plain", auth_require_tls=False), "127.0.0.1", 0)
    with open(os.path.join(root, "implicit-ip")) as f:
        ip = f.read().strip()
    implicit = None
    for attempt in range(50):
        try:
            implicit = await loop.create_server(smtp("implicit", auth_require_tls=False), ip, 465, ssl=ctx)
            break
        except OSError:
            ip = "127.%d.%d.%d" % (random.randint(1, 250), random.randint(1, 250), random.randint(2, 250))
    if implicit is None:
        raise SystemExit("no free address for port 465")
    ready = {
        "KESTRUNE_TEST_SMTP_HOST": "127.0.0.1",
        "KESTRUNE_TEST_SMTP_STARTTLS_PORT": starttls.sockets[0].getsockname()[1],
        "KESTRUNE_TEST_SMTP_PLAIN_PORT": plain.sockets[0].getsockname()[1],
        "KESTRUNE_TEST_SMTP_IMPLICIT_HOST": ip,
    }
    with open(os.path.join(root, "ready.env.tmp"), "w") as f:
        for k, v in ready.items():
            f.write("%s=%s\n" % (k, v))
    os.rename(os.path.join(root, "ready.env.tmp"), os.path.join(root, "ready.env"))
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()


asyncio.run(main())
PY
}
