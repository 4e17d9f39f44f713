# collect_server.sh - a real collection server for the upload tests and the benchmark: Debian's
# nginx with its dav module, on free loopback ports, with its configuration, certificate, files
# and logs in a folder of the caller's. Sourced, not run.
#
#   cs_start DIR TOKEN      nginx on CS_HTTP_PORT (http) and CS_HTTPS_PORT (https, self-signed
#                           certificate CS_CERT); PUT /collect/... with "Authorization: Bearer
#                           TOKEN" is stored under CS_ROOT/collect/...; other tokens get 401.
#                           The access log CS_ACCESS_LOG has one line a request:
#                           method request-uri status x-content-sha256 x-original-path length
#   cs_front MODE PORTVAR   a small server of ours on another port (python3), set in PORTVAR:
#                           MODE "flaky": 500 to the first two PUTs of each path, then passed on
#                           to nginx; MODE "hang": takes connections and never answers;
#                           MODE "hostile": answers as the path's first part says (trickles,
#                           resets: see front_server.py). Each front logs to
#                           CS_DIR/logs/front-MODE.log.
#   cs_free_port            a loopback port nobody listens on (for "server down")
#   cs_stop                 ends everything started here (also run by the caller's EXIT trap)
#
# Every wait has a limit; processes are ended by their own ids only.

CS_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CS_PIDS=()

cs_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# cs_wait_port PORT SECONDS: true once something accepts connections on the port.
cs_wait_port() {
  python3 - "$1" "$2" <<'PY'
import socket, sys, time
port, end = int(sys.argv[1]), time.time() + float(sys.argv[2])
while time.time() < end:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
PY
}

cs_start() {
  local dir=$1 token=$2 user_line=
  CS_DIR=$dir
  CS_ROOT=$dir/root
  CS_ACCESS_LOG=$dir/logs/access.log
  CS_CERT=$dir/cert.pem
  mkdir -p "$CS_ROOT/collect" "$dir/logs" "$dir/tmp"
  : >"$CS_ACCESS_LOG"
  if [ ! -f "$CS_CERT" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$CS_CERT" -days 2 \
      -subj /CN=127.0.0.1 -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" >/dev/null 2>&1 ||
      { echo "collect server: openssl could not make a certificate" >&2; return 1; }
  fi
  # Started by root, nginx would hand its workers to "nobody", who cannot write here.
  [ "$(id -u)" = 0 ] && user_line="user $(id -un) $(id -gn);"
  CS_HTTP_PORT=$(cs_free_port)
  CS_HTTPS_PORT=$(cs_free_port)
  cat >"$dir/nginx.conf" <<EOF
daemon off;
$user_line
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 256; }
http {
  log_format upload '\$request_method \$request_uri \$status \$http_x_content_sha256 \$http_x_original_path \$content_length';
  access_log $CS_ACCESS_LOG upload;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$CS_HTTP_PORT;
    listen 127.0.0.1:$CS_HTTPS_PORT ssl;
    ssl_certificate $CS_CERT;
    ssl_certificate_key $dir/key.pem;
    root $CS_ROOT;
    location /collect/ {
      if (\$http_authorization != "Bearer $token") { return 401; }
      dav_methods PUT;
      create_full_put_path on;
      dav_access user:rw group:r;
      client_max_body_size 200m;
    }
  }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" </dev/null >"$dir/logs/stdout.log" 2>&1 &
  CS_PIDS+=($!)
  cs_wait_port "$CS_HTTP_PORT" 10 && cs_wait_port "$CS_HTTPS_PORT" 5 ||
    { echo "collect server: nginx did not start:" >&2; tail -n 5 "$dir/logs/error.log" >&2; return 1; }
}

cs_front() {
  local mode=$1 var=$2 port
  port=$(cs_free_port)
  python3 "$CS_LIB_DIR/front_server.py" "$mode" "$port" "${CS_HTTP_PORT:-0}" </dev/null >>"$CS_DIR/logs/front-$mode.log" 2>&1 &
  CS_PIDS+=($!)
  cs_wait_port "$port" 10 || { echo "collect server: the $mode front did not start" >&2; return 1; }
  printf -v "$var" %s "$port"
}

cs_stop() {
  local p
  for p in "${CS_PIDS[@]}"; do kill -0 "$p" 2>/dev/null && kill "$p" 2>/dev/null; done
  for p in "${CS_PIDS[@]}"; do
    for _ in $(seq 1 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$p" 2>/dev/null && kill -9 "$p" 2>/dev/null
  done
  CS_PIDS=()
  return 0
}
