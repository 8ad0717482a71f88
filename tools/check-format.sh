#!/usr/bin/env bash
# Fails, listing each place, when a C++ source differs from what
# .clang-format asks for. Changes nothing; tools/format.sh applies the format.
#   CLANG_FORMAT=/path/to/clang-format tools/check-format.sh
exec "$(dirname "$0")/format.sh" --check "$@"
