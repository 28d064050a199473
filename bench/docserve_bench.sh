#!/bin/sh
# Requests per second of docserve serving a 1 KiB and a 1 MiB file, beside
# nginx (one worker, access log off) serving the same directory, both
# measured in turn by wrk (1 thread, 50 keep-alive connections) on
# loopback. Usage: bench/docserve_bench.sh [BUILD_DIR] [SECONDS] [ROUNDS];
# the median round counts. One line per figure, with its unit.
set -eu
build=${1:-build}
seconds=${2:-10}
rounds=${3:-3}
server="$build/tools/docserve"
. "$(dirname "$0")/http_server_common.sh"

head -c 1024 /dev/urandom >"$tmp/html/1k.bin"
mv "$tmp/html/file" "$tmp/html/1m.bin"
start_nginx
our_port=$(free_port)
"$server" -H 127.0.0.1 -p "$our_port" "$tmp/html" >/dev/null 2>&1 &
pids="$pids $!"
wait_port "$our_port"

# Requests per second of one wrk round (0 when any answer was not 2xx).
measure() {
  wrk -t1 -c50 -d"${seconds}s" "http://127.0.0.1:$1$2" |
    awk '/Non-2xx/ { bad = 1 } /^Requests\/sec:/ { rps = $2 } END { print bad ? 0 : rps }'
}

for file in 1k.bin 1m.bin; do
  ours=""; theirs=""
  for _ in $(seq "$rounds"); do
    theirs="$theirs $(measure "$nginx_port" "/$file")"
    ours="$ours $(measure "$our_port" "/$file")"
  done
  ours=$(echo "$ours" | tr ' ' '\n' | grep . | median)
  theirs=$(echo "$theirs" | tr ' ' '\n' | grep . | median)
  echo "docserve GET /$file, wrk -t1 -c50 keep-alive, nginx 1 worker, $theirs, requests/s"
  echo "docserve GET /$file, wrk -t1 -c50 keep-alive, docserve, $ours, requests/s, $(awk "BEGIN { printf \"%.2f\", $ours / $theirs }")x nginx"
done
