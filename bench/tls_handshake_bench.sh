#!/bin/sh
# Full TLS handshakes per second that openssl s_time makes against
# openssl s_server and against tls-handshake-server (socket-based TLS
# streams of ours), both on loopback TCP with the same P-256 certificate
# and key, made here for the run. s_time opens a new connection for each
# handshake (-new) and fetches nothing; its count over the wall time of
# its run is the figure.
# Usage: bench/tls_handshake_bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
# The two servers are measured in turn, ROUNDS times each, and the median
# round counts. One line per figure in the format of bench_util.h.
set -eu
build=${1:-build}
seconds=${2:-5}
rounds=${3:-3}
server="$build/bench/tls-handshake-server"
[ -x "$server" ] || { echo "no $server: build first" >&2; exit 1; }
command -v openssl >/dev/null || { echo "missing openssl" >&2; exit 1; }

tmp=$(mktemp -d)
qv_pid=""
ossl_pid=""
cleanup() {
  [ -n "$qv_pid" ] && kill "$qv_pid" 2>/dev/null && wait "$qv_pid" 2>/dev/null
  [ -n "$ossl_pid" ] && kill "$ossl_pid" 2>/dev/null && wait "$ossl_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
qv_port=$(free_port)
ossl_port=$(free_port)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

"$server" "$qv_port" "$tmp/cert.pem" "$tmp/key.pem" &
qv_pid=$!
openssl s_server -quiet -accept "127.0.0.1:$ossl_port" -cert "$tmp/cert.pem" -key "$tmp/key.pem" \
  </dev/null >/dev/null 2>&1 &
ossl_pid=$!

# Both accept a TCP connection before they are measured.
ready() {
  for _ in $(seq 50); do
    python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()' "$1" \
      2>/dev/null && return 0
    sleep 0.1
  done
  echo "server on port $1 does not accept" >&2
  exit 1
}
ready "$qv_port"
ready "$ossl_port"

# Handshakes per wall second of one s_time run.
rate() {
  t0=$(date +%s.%N)
  n=$(openssl s_time -connect "127.0.0.1:$1" -new -time "$seconds" 2>/dev/null |
    awk '/connections in .* real seconds/ { print $1; exit }')
  t1=$(date +%s.%N)
  [ -n "$n" ] || { echo "s_time against port $1 made no connection" >&2; exit 1; }
  awk -v n="$n" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", n / (b - a) }'
}
median() {
  sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
: >"$tmp/ossl"
: >"$tmp/qv"
for _ in $(seq "$rounds"); do
  rate "$ossl_port" >>"$tmp/ossl"
  rate "$qv_port" >>"$tmp/qv"
done
ossl=$(median <"$tmp/ossl")
qv=$(median <"$tmp/qv")
params="openssl s_time -new; $seconds s per round; median of $rounds; P-256 certificate; loopback TCP"
echo "tls handshakes, $params, openssl s_server, $ossl, handshakes/s"
awk -v q="$qv" -v o="$ossl" -v p="$params" \
  'BEGIN { printf "tls handshakes, %s, TLS stream server, %s, handshakes/s, %.2fx s_server\n", p, q, q / o }'
