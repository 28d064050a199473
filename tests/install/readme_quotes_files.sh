#!/bin/bash
# Every code block in the README that follows a "<!-- file: PATH -->" line
# must be that file, word for word, so the README shows code that the
# install tests really build.
# Usage: readme_quotes_files.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk -v out="$work" '
    /^<!-- file: .* -->$/ { path = $3; next }
    path != "" && /^```/ && !inblock { inblock = 1; n++; print path > (out "/paths"); next }
    inblock && /^```$/ { inblock = 0; path = ""; next }
    inblock { print > (out "/" n) }
' "$src/README.md"

[ -s "$work/paths" ] || { echo "FAIL: the README quotes no file" >&2; exit 1; }
n=0
while read -r path; do
    n=$((n + 1))
    diff -u "$src/$path" "$work/$n" || { echo "FAIL: the README's copy of $path differs" >&2; exit 1; }
done <"$work/paths"
