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
printf 'hello\n' >"$tmp/html/index.html"
start_nginx
port=$nginx_port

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
