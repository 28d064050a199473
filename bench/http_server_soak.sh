#!/bin/sh
# Soak of the HTTP server: 200 keep-alive connections from wrk (1 thread)
# for DURATION seconds, every other request for "/" and for the 1 MiB file, with the
# server's resident memory and open descriptors sampled once the
# connections are up, at the end and after the clients have gone.
# Usage: bench/http_server_soak.sh DURATION [BUILD_DIR]. One line per
# figure, with its unit.
set -eu
duration=${1:?usage: $0 DURATION [BUILD_DIR]}
build=${2:-build}
server="$build/bench/http-server-bench"
. "$(dirname "$0")/http_server_common.sh"
start_server

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status"; }
fds() { ls "/proc/$server_pid/fd" | wc -l; }
sample() {
  echo "server soak $duration s, 200 connections, $1, $(rss_kib), KiB resident"
  echo "server soak $duration s, 200 connections, $1, $(fds), open descriptors"
}

# The script wrk runs makes every other request ask for the file.
cat >"$tmp/mix.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", n % 2 == 0 and "/file" or "/")
end
LUA
wrk -t1 -c200 -d"${duration}s" -s "$tmp/mix.lua" "http://127.0.0.1:$our_port/" >"$tmp/wrk.out" &
wrk_pid=$!
pids="$pids $wrk_pid"
sleep 2
sample "start"
sleep $(( duration > 4 ? duration - 4 : 1 ))
sample "end"
wait "$wrk_pid" || true
sleep 1
sample "after the clients left"
awk -v d="$duration" '/Requests\/sec/ { print "server soak " d " s, 200 connections, GET / and 1 MiB file, " $2 ", requests/s" }
     /Socket errors/ { print "server soak " d " s, 200 connections, " $0 }
     /Non-2xx/ { print "server soak " d " s, 200 connections, " $0 }' "$tmp/wrk.out"
