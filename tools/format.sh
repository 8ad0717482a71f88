#!/usr/bin/env bash
# Formats every C++ source in place with .clang-format (see
# tools/list-cxx-sources.sh for which files), or only the files given.
# With --check, changes nothing and fails, listing each place, where a
# source differs from the format (tools/check-format.sh).
#   tools/format.sh [--check] [file...]
#   CLANG_FORMAT=/path/to/clang-format tools/format.sh
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
if [ "${1:-}" = "--check" ]; then
    check=true
    shift
fi

clang_format=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
if [ -z "$clang_format" ]; then
    echo "format: clang-format not found (Debian package clang-format)" >&2
    exit 2
fi

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(tools/list-cxx-sources.sh)
fi
# --style=file finds the root .clang-format from each file's directory.
if $check; then
    "$clang_format" --style=file --dry-run -Werror "${files[@]}"
    echo "check-format: ${#files[@]} files formatted as .clang-format asks"
else
    "$clang_format" --style=file -i "${files[@]}"
fi
