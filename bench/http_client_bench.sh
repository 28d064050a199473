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
server="$build/bench/http-client-bench"  # checked by the shared set-up
. "$(dirname "$0")/http_server_common.sh"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "missing nginx" >&2; exit 1; }

port=$(free_port)
mkdir -p "$tmp/logs"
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
pids="$pids $!"
wait_port "$port"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ours=""
theirs=""
for _ in $(seq "$rounds"); do
  ours="$ours $("$server" "$port" "$seconds" /index.html | cut -d' ' -f1)"
  theirs="$theirs $(wrk -t1 -c1 -d"${seconds}s" "http://127.0.0.1:$port/index.html" | awk '/Requests\/sec/ { print $2 }')"
done
ours=$(echo "$ours" | tr ' ' '\n' | grep . | median)
theirs=$(echo "$theirs" | tr ' ' '\n' | grep . | median)
params="1 connection GET 6 bytes"
echo "client keep-alive, $params, wrk -t1 -c1, $theirs, requests/s"
echo "client keep-alive, $params, qvhttp client, $ours, requests/s, $(awk "BEGIN { printf \"%.2f\", $ours / $theirs }")x wrk -t1 -c1"
