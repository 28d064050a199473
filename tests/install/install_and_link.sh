#!/bin/bash
# Installs a built tree into a temporary prefix, then builds C programs
# against that copy alone, through pkg-config and through find_package in
# an outside CMake project, and runs them; the echo server answers a client.
# Usage: install_and_link.sh CMAKE BUILD_DIR LIBDIR CC SRC_DIR
#   LIBDIR: the library folder the tree was configured with (lib, or
#   lib/x86_64-linux-gnu); corvane.pc and the CMake package must be there.
# CORVANE_SANITIZE_FLAGS, when set, is added to every compile and link.
set -euo pipefail
cmake=$1 build=$2 libdir=$3 cc=$4 src=$5
san=${CORVANE_SANITIZE_FLAGS:-}

work=$(mktemp -d)
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
[ -f "$prefix/$libdir/pkgconfig/corvane.pc" ] || fail "no corvane.pc in $libdir/pkgconfig"
[ -f "$prefix/$libdir/cmake/Corvane/CorvaneConfig.cmake" ] || fail "no CMake package in $libdir/cmake"
[ -f "$prefix/$libdir/libcorvane-hostverify.a" ] || fail "no host-name validation archive in $libdir"
# The fetch tool runs from bin/: without arguments it prints its usage and
# ends with 1.
[ -x "$prefix/bin/pullurl" ] || fail "no pullurl in bin"
status=0
"$prefix/bin/pullurl" 2>"$work/pullurl.err" || status=$?
[ "$status" = 1 ] && grep -qx "Syntax:" "$work/pullurl.err" || fail "the installed pullurl printed no usage"

# Starts an echo server, sends it two lines, reads them back, stops it
# with SIGINT and expects a clean exit.
check_echo_server() {
    local bin=$1 port="" line="" reply i
    : >"$work/echo.out"
    "$bin" >"$work/echo.out" 2>"$work/echo.err" &
    server_pid=$!
    for ((i = 0; i < 100; i++)); do
        read -r line <"$work/echo.out" || true
        port=${line##*:}
        [ -n "$port" ] && break
        kill -0 "$server_pid" 2>/dev/null || fail "$bin exited: $(cat "$work/echo.err")"
        sleep 0.1
    done
    [ -n "$port" ] || fail "$bin printed no port"
    exec 3<>"/dev/tcp/127.0.0.1/$port"
    printf 'ping\nsecond line\n' >&3
    for line in ping "second line"; do
        read -r -t 10 reply <&3 || fail "$bin did not answer"
        [ "$reply" = "$line" ] || fail "$bin echoed '$reply', not '$line'"
    done
    exec 3>&-
    kill -INT "$server_pid"
    wait "$server_pid" || fail "$bin ended with status $?: $(cat "$work/echo.err")"
    server_pid=""
}

# pkg-config alone, with the flags a strict C11 program would use.
flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs corvane)
case "$flags" in *"$prefix"*) ;; *) fail "pkg-config flags miss the prefix: $flags" ;; esac
for prog in hello echo_server; do
    # shellcheck disable=SC2086
    "$cc" -std=c11 -Wall -Wextra -Werror -pedantic $san -o "$work/pc-$prog" "$src/$prog.c" $flags
done
[ "$("$work/pc-hello")" = "2-ok" ] || fail "hello through pkg-config"
check_echo_server "$work/pc-echo_server"

# TLS streams come through their own file, which brings corvane and OpenSSL.
[ -f "$prefix/$libdir/libcorvane-tlsstream-core.a" ] || fail "no libcorvane-tlsstream-core.a in $libdir"
tls_flags=$(PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs corvane-openssl)
case "$tls_flags" in *-lssl*) ;; *) fail "corvane-openssl.pc brings no OpenSSL: $tls_flags" ;; esac
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic $san -o "$work/pc-tls_hello" "$src/tls_hello.c" $tls_flags
[ "$("$work/pc-tls_hello")" = "tls-ok" ] || fail "tls_hello through pkg-config"

# find_package(Corvane) from a project of its own, found through the prefix.
proj=$work/project
mkdir "$proj"
cp "$src/consumer/CMakeLists.txt" "$src/echo_server.c" "$src/hello.c" "$proj/"
"$cmake" -S "$proj" -B "$proj/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $san" -DCMAKE_EXE_LINKER_FLAGS="$san" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; fail "configuring the outside project"; }
grep -q "Corvane_DIR:PATH=$prefix/$libdir/cmake/Corvane" "$proj/build/CMakeCache.txt" ||
    fail "find_package did not take the installed package"
"$cmake" --build "$proj/build" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "building the outside project"; }
[ "$("$proj/build/hello")" = "2-ok" ] || fail "hello through the CMake package"
check_echo_server "$proj/build/echo_server"
