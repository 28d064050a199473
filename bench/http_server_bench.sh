#!/bin/sh
# Requests per second and throughput of the HTTP server beside nginx (one
# worker, access log off), both serving the same 13-byte body at "/" and
# the same 1 MiB file, measured in turn with wrk (1 thread, 50 keep-alive
# connections). Usage: bench/http_server_bench.sh [BUILD_DIR] [SECONDS]
# [ROUNDS]; the median round counts. One line per figure, with its unit.
set -eu
build=${1:-build}
seconds=${2:-10}
rounds=${3:-1}
server="$build/bench/http-server-bench"
. "$(dirname "$0")/http_server_common.sh"
printf 'Hello, World!' >"$tmp/html/index.html"
start_nginx 'location = / { try_files /index.html =404; }'
start_server

# requests/s and transfer MiB/s of one wrk run
measure() {
  wrk -t1 -c50 -d"${seconds}s" "http://127.0.0.1:$1$2" |
    awk '/Requests\/sec/ { r = $2 }
         /Transfer\/sec/ { v = $2; u = substr(v, length(v) - 1); v = substr(v, 1, length(v) - 2);
                           if (u == "GB") v *= 1024; else if (u == "KB") v /= 1024; t = v }
         END { print r, t }'
}

for path in / /file; do
  ours=""; theirs=""; ours_mb=""; theirs_mb=""
  for _ in $(seq "$rounds"); do
    set -- $(measure "$nginx_port" "$path"); theirs="$theirs $1"; theirs_mb="$theirs_mb $2"
    set -- $(measure "$our_port" "$path"); ours="$ours $1"; ours_mb="$ours_mb $2"
  done
  ours=$(echo "$ours" | tr ' ' '\n' | grep . | median)
  theirs=$(echo "$theirs" | tr ' ' '\n' | grep . | median)
  ours_mb=$(echo "$ours_mb" | tr ' ' '\n' | grep . | median)
  theirs_mb=$(echo "$theirs_mb" | tr ' ' '\n' | grep . | median)
  what=$([ "$path" = / ] && echo "GET / 13 bytes" || echo "GET 1 MiB file")
  echo "server $what, wrk -t1 -c50 keep-alive, nginx 1 worker, $theirs, requests/s"
  echo "server $what, wrk -t1 -c50 keep-alive, qvhttp server, $ours, requests/s, $(awk "BEGIN { printf \"%.2f\", $ours / $theirs }")x nginx"
  if [ "$path" = /file ]; then
    echo "server $what, wrk -t1 -c50 keep-alive, nginx 1 worker, $theirs_mb, MiB/s"
    echo "server $what, wrk -t1 -c50 keep-alive, qvhttp server, $ours_mb, MiB/s"
  fi
done
