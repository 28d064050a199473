#!/bin/sh
# Requests per second of the HTTP client over one keep-alive connection
# against a local nginx, beside wrk with one connection and one thread on
# the same nginx and path. Usage: bench/http_client_bench.sh [BUILD_DIR]
# [SECONDS] [ROUNDS]; the two are measured in turn ROUNDS times and the
# median round counts. One line per figure, as bench_util.h prints them.
set -eu
build=${1:-build}
seconds=${2:-3}
rounds=${3:-3}
client="$build/bench/http-client-bench"
[ -x "$client" ] || { echo "no $client: build first" >&2; exit 1; }
for tool in nginx wrk python3; do
  command -v "$tool" >/dev/null || [ -x /usr/sbin/$tool ] || { echo "missing $tool" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

tmp=$(mktemp -d)
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$tmp/html" "$tmp/logs"
printf 'hello\n' >"$tmp/html/index.html"
cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $tmp/body;
    proxy_temp_path $tmp/proxy;
    fastcgi_temp_path $tmp/fastcgi;
    uwsgi_temp_path $tmp/uwsgi;
    scgi_temp_path $tmp/scgi;
    keepalive_requests 100000000;
    server {
        listen 127.0.0.1:$port;
        root $tmp/html;
    }
}
CONF
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off; master_process off;' &
nginx_pid=$!
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.1
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ours=""
theirs=""
for _ in $(seq "$rounds"); do
  ours="$ours $("$client" "$port" "$seconds" /index.html | cut -d' ' -f1)"
  theirs="$theirs $(wrk -t1 -c1 -d"${seconds}s" "http://127.0.0.1:$port/index.html" | awk '/Requests\/sec/ { print $2 }')"
done
ours=$(echo "$ours" | tr ' ' '\n' | grep . | median)
theirs=$(echo "$theirs" | tr ' ' '\n' | grep . | median)
echo "client keep-alive, 1 connection GET 6 bytes, wrk -t1 -c1, $theirs, requests/s"
echo "client keep-alive, 1 connection GET 6 bytes, qvhttp client, $ours, requests/s, $(awk "BEGIN { printf \"%.2f\", $ours / $theirs }")x wrk -t1 -c1"
