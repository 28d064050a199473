#!/bin/bash
# tlsping against openssl s_server in a private network and mount
# namespace: there the hosts file maps tlsping's fixed server name to
# 127.0.0.1, s_server listens on its fixed port 443, and the system CA
# bundle is a test CA. With that CA trusted, tlsping verifies the server,
# sends its request, echoes the answer and ends when the server closes;
# with another CA in the bundle the handshake fails and it ends as well.
# Before the server starts, the refused connect is reported. Every run is
# bounded in time, and s_server is stopped by its pid.
# Usage: tlsping_namespace.sh TLSPING
# Exits with 77 (skipped) when namespaces cannot be made here.
set -euo pipefail
tlsping=$1
host=example.com

if [ "${TLSPING_IN_NAMESPACE:-}" != 1 ]; then
    unshare --map-root-user --net --mount true 2>/dev/null || { echo "SKIP: no namespaces" >&2; exit 77; }
    TLSPING_IN_NAMESPACE=1 exec unshare --map-root-user --net --mount "$0" "$@"
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

ip link set lo up

# A test CA, a server certificate for the fixed name signed by it, and an
# unrelated CA.
cd "$work"
make_ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -keyout "$1.key" -out "$1.pem" -subj "/CN=$1" 2>/dev/null; }
make_ca ping-test-ca
make_ca other-ca
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
    -subj "/CN=$host" 2>/dev/null
printf 'subjectAltName=DNS:%s\n' "$host" >server.ext
openssl x509 -req -in server.csr -CA ping-test-ca.pem -CAkey ping-test-ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null

printf '127.0.0.1 %s\n' "$host" >hosts
# A resolver configuration, so that tlsping's DNS base has a nameserver.
printf 'nameserver 127.0.0.1\n' >resolv.conf
cp ping-test-ca.pem bundle.pem
mount --bind hosts /etc/hosts
mount --bind resolv.conf /etc/resolv.conf
mount --bind bundle.pem /etc/ssl/certs/ca-certificates.crt

# Starts s_server for one connection on port 443, answering a GET with its
# status page, and waits until it listens (port 01BB in state 0A in the
# kernel's socket table: a probing connect would use up that connection).
start_server() {
    openssl s_server -quiet -www -naccept 1 -accept 443 -cert server.pem -key server.key \
        >server.out 2>&1 &
    server_pid=$!
    for ((i = 0; i < 100; i++)); do
        awk '$2 ~ /:01BB$/ && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp /proc/net/tcp6 &&
            return 0
        kill -0 "$server_pid" 2>/dev/null || fail "s_server exited: $(cat server.out)"
        sleep 0.1
    done
    fail "s_server does not listen"
}

stop_server() {
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}

# Runs tlsping for at most 30 seconds; its status is in $status.
run_tlsping() {
    status=0
    timeout 30 "$tlsping" >ping.out 2>ping.err || status=$?
    [ "$status" -ne 124 ] || fail "tlsping did not end: $(tail -5 ping.err)"
}

# Runs tlsping against a fresh s_server; once the loop has run it ends
# with 0, whatever became of the session.
ping_server() {
    start_server
    run_tlsping
    stop_server
    [ "$status" -eq 0 ] || fail "tlsping ended with $status: $(cat ping.out)"
}

# Nothing listens yet: the connect fails (MBEDTLS_ERR_NET_CONNECT_FAILED,
# -0x44), is reported with mbed TLS's texts, and no loop runs.
run_tlsping
[ "$status" -ne 0 ] || fail "a failed connect ended with status 0"
grep -q '^  . Connecting to tcp/example.com/443... failed$' ping.out || fail "no failed connect: $(cat ping.out)"
grep -q '^  ! mbedtls_net_connect returned -68$' ping.out || fail "no connect result: $(cat ping.out)"
grep -q '^Last error was: -68 - ' ping.out || fail "no last error line: $(cat ping.out)"
[ ! -s ping.err ] || fail "the loop ran after a failed connect: $(cat ping.err)"

ping_server
grep -q '^  . Connecting to tcp/example.com/443... ok$' ping.out || fail "no connect line: $(cat ping.out)"
grep -q 'write request completely' ping.err || fail "no request sent: $(cat ping.err)"
grep -q "HTTP/1.0 200 ok" ping.out || fail "no response echoed: $(cat ping.out) $(cat ping.err)"
grep -q '^closed$' ping.err || fail "the session did not close: $(cat ping.err)"
# The status page is longer than one read block: it comes in blocks of at
# most 800 bytes.
grep -q '^readcb 800$' ping.err || fail "no full read block: $(cat ping.err)"
awk '/^readcb / && $2 > 800 { exit 1 }' ping.err || fail "a read block over 800 bytes"

# The same server, with only an unrelated CA trusted.
cp other-ca.pem bundle.pem
ping_server
grep -q 'write request completely' ping.err && fail "a request went to an unverified peer"
grep -q '^closed$' ping.err || fail "the failed handshake did not close: $(cat ping.err)"
grep -q 'HTTP/' ping.out && fail "a response came from an unverified peer"
exit 0
