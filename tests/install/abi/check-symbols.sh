#!/usr/bin/env bash
# Compares the exported symbols of a shared library with the list kept in the
# repository, so that a symbol that leaks out (a standard template, a private
# helper) or one that disappears fails the build instead of reaching users.
#
#   check-symbols.sh LIBRARY LIST            compare; print a diff on mismatch
#   check-symbols.sh --update LIBRARY LIST   rewrite LIST from LIBRARY
#
# The list holds the demangled names of `nm -D --defined-only`, without
# addresses, symbol types or version suffixes (@@TRELM6_CORE), sorted in the
# C locale with duplicates merged (the constructor and destructor variants
# demangle alike). To regenerate both lists after an intended interface
# change, from a configured build directory:
#
#   cmake --build <build> --target trelm_update_symbol_lists
#
# and review the diff of tests/install/abi/*.symbols before committing it.
# Exit status 77 means nm or c++filt is missing: ctest reports a skip.
set -euo pipefail

update=false
if [ "${1:-}" = --update ]; then
    update=true
    shift
fi
library=${1:?library}
list=${2:?symbol list}

for tool in nm c++filt; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done

exported() {
    nm -D --defined-only "$library" | awk '{ print $NF }' | sed 's/@.*$//' | c++filt \
        | LC_ALL=C sort -u
}

if $update; then
    exported >"$list"
    echo "wrote $(wc -l <"$list") symbols of $(basename "$library") to $list"
    exit 0
fi

actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
exported >"$actual"
if ! diff -u --label "expected ($list)" --label "exported by $library" "$list" "$actual"; then
    echo
    echo "The exported symbols of $(basename "$library") changed: '+' lines leaked out or"
    echo "are new, '-' lines disappeared. If the change is intended, regenerate the list"
    echo "(see the top of $0)."
    exit 1
fi
echo "$(wc -l <"$actual") exported symbols, as listed"
