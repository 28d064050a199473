# Shared by the bench scripts (sourced, with $server set to the program
# under measurement and $tools to the outside programs the script runs):
# a temporary directory, every process whose pid is added to $pids
# stopped on exit, loopback ports and the median of a column of numbers.
[ -x "$server" ] || { echo "no $server: build first" >&2; exit 1; }
for tool in python3 ${tools:-}; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# A port the kernel just gave out on 127.0.0.1; $1 "udp" for a datagram one.
free_port() {
  python3 -c 'import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1:] == ["udp"] else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$@"
}
# Waits, bounded, until something accepts TCP connections on port $1.
wait_port() {
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2).close()" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  exit 1
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
