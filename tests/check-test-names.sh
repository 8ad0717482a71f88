#!/usr/bin/env bash
# Fails when a GoogleTest executable lists a parametrised case that nobody can
# tell from its neighbours: one numbered /0, /1, ... instead of named after
# what it varies, or one whose parameter prints as a dump of its bytes because
# its type has no printer. ctest takes its test names from these listings, so
# such a case would also reach ctest's output and failure reports.
#
#   check-test-names.sh EXECUTABLE...
#
# Typed suites stay numbered (IndexTypes/0.): GoogleTest lists the type beside
# the number, and ctest names those cases after the type.
set -euo pipefail

status=0
for exe in "$@"; do
    if ! listing=$("$exe" --gtest_list_tests); then
        echo "FAIL: $exe --gtest_list_tests failed" >&2
        status=1
        continue
    fi
    bad=$(grep -E -e '-byte object <' -e '^  [^ ]+/[0-9]+( |$)' <<<"$listing" || true)
    if [ -n "$bad" ]; then
        echo "FAIL: $(basename "$exe") lists cases without a readable name or parameter:" >&2
        echo "$bad" >&2
        status=1
    fi
done
if [ "$status" -eq 0 ]; then
    echo "every parametrised case of $# executables has a name and a printable parameter"
fi
exit "$status"
