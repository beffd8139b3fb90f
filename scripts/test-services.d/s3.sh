# An S3-compatible server for the image storage tests: s3rver from npm
# (tools/s3, installed by scripts/install-deps --test-tools), on a free loopback port,
# with one bucket. It knows one access key and refuses others; it does not
# check V4 signatures (the signer has tests of its own).
# Its objects live below $s3_dir and are dropped at every start.
# Sourced by scripts/test-services, which provides $root.

services+=(s3)

s3_dir="$root/s3"

start_s3() {
  local env_file=$1
  stop_s3 || true
  rm -rf "$s3_dir"
  mkdir -p "$s3_dir"
  if [ ! -d tools/s3/node_modules/s3rver ]; then
    echo "s3: tools/s3/node_modules is missing; run scripts/install-deps --test-tools" >&2
    return 1
  fi
  # Its listing tokens use DES, which OpenSSL 3 keeps in its legacy provider.
  node --openssl-legacy-provider tools/s3/server.js "$s3_dir" kestrune-test >"$s3_dir/server.log" 2>&1 &
  echo $! >"$s3_dir/pid"
  local i
  for i in $(seq 1 300); do
    [ -f "$s3_dir/ready.env" ] && break
    if ! kill -0 "$(cat "$s3_dir/pid")" 2>/dev/null; then
      cat "$s3_dir/server.log" >&2
      return 1
    fi
    sleep 0.1
  done
  [ -f "$s3_dir/ready.env" ] || { echo "s3: server did not start" >&2; cat "$s3_dir/server.log" >&2; return 1; }
  cat "$s3_dir/ready.env" >>"$env_file"
}

stop_s3() {
  stop_pid_file "$s3_dir/pid"
}
