#!/bin/sh
# Installs the build into a temporary prefix, then builds and runs a C
# program against it through pkg-config alone.
set -eu
cmake=$1 build=$2 cc=$3 src=$4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
pcdir=$(dirname "$(find "$prefix" -name corvane.pc | head -n1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs corvane)
# A sanitizer build needs its runtime at link time as well.
extra=""
case "${CORVANE_SANITIZE_FLAGS:-}" in ?*) extra=$CORVANE_SANITIZE_FLAGS ;; esac
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic $extra -o "$prefix/hello" "$src" $flags
out=$("$prefix/hello")
[ "$out" = "2-ok" ]
