# Shared by the HTTP bench scripts (sourced, with $server set to the
# program under measurement): the common bench set-up, wrk, a 1 MiB file
# to serve, nginx, and the program started on a free port.
tools="wrk ${tools:-}"
. "$(dirname "$0")/bench_common.sh"

mkdir -p "$tmp/html"
head -c 1048576 /dev/urandom >"$tmp/html/file"

# Starts nginx (one worker, access log off, sendfile) serving $tmp/html on
# a free port: sets nginx_port. $1: more lines for its server block.
start_nginx() {
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx_bin" ] || { echo "missing nginx" >&2; exit 1; }
  nginx_port=$(free_port)
  mkdir -p "$tmp/logs"
  # Its worker runs as an unprivileged user: it must be able to read the files.
  chmod -R a+rX "$tmp"
  cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $tmp/body;
    proxy_temp_path $tmp/proxy;
    fastcgi_temp_path $tmp/fastcgi;
    uwsgi_temp_path $tmp/uwsgi;
    scgi_temp_path $tmp/scgi;
    keepalive_requests 100000000;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$nginx_port;
        root $tmp/html;
        ${1:-}
    }
}
CONF
  "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off; master_process off;' &
  pids="$pids $!"
  wait_port "$nginx_port"
}

# Starts the server on a free port: sets our_port and server_pid.
start_server() {
  our_port=$(free_port)
  "$server" "$our_port" "$tmp/html/file" &
  server_pid=$!
  pids="$pids $server_pid"
  wait_port "$our_port"
}
