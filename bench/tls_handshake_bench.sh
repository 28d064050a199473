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
tools=openssl
. "$(dirname "$0")/bench_common.sh"
qv_port=$(free_port)
ossl_port=$(free_port)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

"$server" "$qv_port" "$tmp/cert.pem" "$tmp/key.pem" &
pids="$pids $!"
openssl s_server -quiet -accept "127.0.0.1:$ossl_port" -cert "$tmp/cert.pem" -key "$tmp/key.pem" \
  </dev/null >/dev/null 2>&1 &
pids="$pids $!"

wait_port "$qv_port"
wait_port "$ossl_port"

# Handshakes per wall second of one s_time run.
rate() {
  t0=$(date +%s.%N)
  n=$(openssl s_time -connect "127.0.0.1:$1" -new -time "$seconds" 2>/dev/null |
    awk '/connections in .* real seconds/ { print $1; exit }')
  t1=$(date +%s.%N)
  [ -n "$n" ] || { echo "s_time against port $1 made no connection" >&2; exit 1; }
  awk -v n="$n" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", n / (b - a) }'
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
