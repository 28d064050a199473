#!/bin/bash
# Configures and builds the library alone for an install into /usr with the
# multiarch library folder lib/x86_64-linux-gnu, then runs
# install_and_link.sh on that tree (which installs it into a temporary
# prefix instead).
# Usage: install_multiarch.sh CMAKE SOURCE_DIR CC CXX GENERATOR [CMAKE_OPTION...]
set -euo pipefail
cmake=$1 source=$2 cc=$3 cxx=$4 generator=$5
shift 5
libdir=lib/x86_64-linux-gnu

build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
"$cmake" -S "$source" -B "$build" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="$libdir" \
    -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF "$@" >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
"$cmake" --build "$build" -j 3 >"$build/build.log" 2>&1 || { cat "$build/build.log" >&2; exit 1; }
"$(dirname "$0")/install_and_link.sh" "$cmake" "$build" "$libdir" "$cc" "$source/tests/install"
