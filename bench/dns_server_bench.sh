#!/bin/sh
# Queries per second of a UDP DNS server port answering one fixed A
# record, beside knotd serving the same name with one UDP worker, both
# measured by dnsperf on loopback with the same query file and time.
# Usage: bench/dns_server_bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
# The two servers are measured in turn, ROUNDS times each, and the median
# round counts: the machine may be shared, and one disturbed round must
# not decide. One line per figure: name, parameters, value, unit.
set -eu
build=${1:-build}
seconds=${2:-10}
rounds=${3:-3}
server="$build/bench/dns-server-bench"
tools="knotd dnsperf"
. "$(dirname "$0")/bench_common.sh"

qv_port=$(free_port udp)
knot_port=$(free_port udp)

echo "www.example.com A" >"$tmp/queries"
mkdir -p "$tmp/run" "$tmp/db"
cat >"$tmp/example.com.zone" <<EOF
\$ORIGIN example.com.
\$TTL 300
@   SOA ns.example.com. admin.example.com. 1 3600 600 86400 300
@   NS  ns.example.com.
ns  A   192.0.2.53
www A   192.0.2.1
EOF
cat >"$tmp/knot.conf" <<EOF
server:
    rundir: "$tmp/run"
    listen: 127.0.0.1@$knot_port
    udp-workers: 1
    tcp-workers: 1
    background-workers: 1
log:
  - target: stderr
    any: error
database:
    storage: "$tmp/db"
zone:
  - domain: example.com
    storage: "$tmp"
    file: "example.com.zone"
EOF

"$server" "$qv_port" &
pids="$pids $!"
knotd -c "$tmp/knot.conf" &
pids="$pids $!"

# Both answer before they are measured.
ready() {
  for _ in $(seq 50); do
    python3 - "$1" <<'EOF' && return 0
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.1)
q = struct.pack(">HHHHHH", 1, 0x0100, 1, 0, 0, 0) + b"\x03www\x07example\x03com\x00\x00\x01\x00\x01"
s.sendto(q, ("127.0.0.1", int(sys.argv[1])))
try:
    sys.exit(0 if len(s.recv(512)) > 12 else 1)
except OSError:
    sys.exit(1)
EOF
    sleep 0.1
  done
  echo "server on port $1 does not answer" >&2
  exit 1
}
ready "$qv_port"
ready "$knot_port"

# Four dnsperf clients in four threads: one alone is the bottleneck
# before either single-threaded server is.
qps() {
  dnsperf -s 127.0.0.1 -p "$1" -d "$tmp/queries" -l "$seconds" -c 4 -T 4 -q 400 2>/dev/null |
    awk '/Queries per second/ { print $4 }'
}
# One server at a time, so neither takes CPU from the other.
: >"$tmp/knot.qps"
: >"$tmp/corvane.qps"
for _ in $(seq "$rounds"); do
  qps "$knot_port" >>"$tmp/knot.qps"
  qps "$qv_port" >>"$tmp/corvane.qps"
done
knot=$(median <"$tmp/knot.qps")
corvane=$(median <"$tmp/corvane.qps")
echo "dns udp knotd udp-workers=1 seconds=$seconds rounds=$rounds $knot queries/s"
echo "dns udp corvane seconds=$seconds rounds=$rounds $corvane queries/s"
awk -v c="$corvane" -v k="$knot" 'BEGIN { printf "dns udp ratio corvane/knotd %.2f x\n", c / k }'
