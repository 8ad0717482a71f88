#!/usr/bin/env bash
# Each public header, included by a program compiled below C++20, stops it
# with its own message first, not with whatever part of C++20 the compiler
# meets first ("'concept' does not name a type").
#   cxx17_refused.sh COMPILER SOURCE_INCLUDE_DIR BINARY_INCLUDE_DIR
set -euo pipefail
compiler=$1 include=$2 generated=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0 count=0
for header in "$include"/core/* "$include"/concurrent/*; do
    # concurrent/detail/ holds what the public headers include, after their
    # own check.
    [ -f "$header" ] || continue
    name=${header#"$include"/}
    printf '#include <%s>\nint main() { return 0; }\n' "$name" >"$work/main.cpp"
    if "$compiler" -std=c++17 -fsyntax-only -I"$include" -I"$generated" "$work/main.cpp" \
        >"$work/out" 2>&1; then
        echo "FAIL: <$name> compiles with -std=c++17" >&2
        status=1
        continue
    fi
    first=$(grep -m1 'error' "$work/out" || true)
    if [[ $first != *"<$name> needs C++20 or later"* ]]; then
        echo "FAIL: <$name> below C++20: the first error is not ours: $first" >&2
        status=1
    fi
    count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "FAIL: no header found in $include" >&2; exit 1; }
[ "$status" -ne 0 ] || echo "each of $count public headers refuses C++17 with its own message first"
exit "$status"
