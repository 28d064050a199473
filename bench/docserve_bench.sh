#!/bin/sh
# Requests per second of docserve serving a 1 KiB and a 1 MiB file, beside
# nginx (one worker, access log off) serving the same directory, both
# measured by wrk (1 thread, 50 keep-alive connections) on loopback in the
# same run.
# Usage: bench/docserve_bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
# The two servers are measured in turn, ROUNDS times each, and the median
# round counts: the machine may be shared, and one disturbed round must
# not decide. One line per figure: name, parameters, value, unit.
set -eu
build=${1:-build}
seconds=${2:-10}
rounds=${3:-3}
docserve="$build/tools/docserve"
[ -x "$docserve" ] || { echo "no $docserve: build first" >&2; exit 1; }
for tool in nginx wrk python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

tmp=$(mktemp -d)
qv_pid=""
nginx_pid=""
cleanup() {
  [ -n "$qv_pid" ] && kill -INT "$qv_pid" 2>/dev/null && wait "$qv_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_accepting() {
  python3 - "$1" <<'EOF'
import socket, sys, time
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
EOF
}

mkdir -p "$tmp/root" "$tmp/nginx/logs"
head -c 1024 /dev/urandom >"$tmp/root/1k.bin"
head -c 1048576 /dev/urandom >"$tmp/root/1m.bin"
# nginx workers run as an unprivileged user: they must be able to read it.
chmod -R a+rX "$tmp"

qv_port=$(free_port)
"$docserve" -H 127.0.0.1 -p "$qv_port" "$tmp/root" >/dev/null 2>&1 &
qv_pid=$!
wait_accepting "$qv_port" || { echo "docserve did not start" >&2; exit 1; }

nginx_port=$(free_port)
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log error;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $tmp/root;
    }
}
EOF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
wait_accepting "$nginx_port" || { echo "nginx did not start" >&2; exit 1; }

# Requests per second of one wrk round against port and path.
measure() {
  wrk -t1 -c50 -d"${seconds}s" "http://127.0.0.1:$1$2" | awk '/Non-2xx/ { bad = 1 } /^Requests\/sec:/ { rps = $2 } END { print bad ? 0 : rps }'
}
median() {
  sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

for file in 1k.bin 1m.bin; do
  : >"$tmp/qv" && : >"$tmp/ng"
  i=0
  while [ "$i" -lt "$rounds" ]; do
    measure "$qv_port" "/$file" >>"$tmp/qv"
    measure "$nginx_port" "/$file" >>"$tmp/ng"
    i=$((i + 1))
  done
  qv=$(median <"$tmp/qv")
  ng=$(median <"$tmp/ng")
  echo "docserve GET /$file (wrk 1 thread, 50 connections, ${seconds} s): $qv requests/s"
  echo "nginx GET /$file (1 worker, same load): $ng requests/s"
  echo "docserve/nginx GET /$file: $(awk -v a="$qv" -v b="$ng" 'BEGIN { printf "%.2f", a / b }') x"
done
