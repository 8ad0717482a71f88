#!/usr/bin/env bash
# Formats every C++ source in place with .clang-format (see
# tools/list-cxx-sources.sh for which files), or only the files given.
#   tools/format.sh [file...]
set -euo pipefail
cd "$(dirname "$0")/.."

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
"$clang_format" --style=file -i "${files[@]}"
