#!/usr/bin/env bash
# Fails, listing each place, when a C++ source differs from what
# .clang-format asks for. Changes nothing; tools/format.sh applies the format.
#   CLANG_FORMAT=/path/to/clang-format tools/check-format.sh
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}
if [ -z "$clang_format" ]; then
    echo "check-format: clang-format not found (Debian package clang-format)" >&2
    exit 2
fi

mapfile -t files < <(tools/list-cxx-sources.sh)
# --style=file finds the root .clang-format from each file's directory.
"$clang_format" --style=file --dry-run -Werror "${files[@]}"
echo "check-format: ${#files[@]} files formatted as .clang-format asks"
