#!/usr/bin/env bash
# Prints the project's C++ sources, one a line, relative to the repository
# root: the headers of include/ (extensionless, as installed), and the .cpp
# and .h files of src/, tests/, bench/ and examples/. Files that git ignores
# (build trees) are left out; new files not yet added are listed.
set -euo pipefail
cd "$(dirname "$0")/.."

git ls-files --cached --others --exclude-standard -- include src tests bench examples |
    while IFS= read -r f; do
        [ -f "$f" ] || continue # deleted in the work tree
        case "$f" in
        include/*.*) [[ "$f" == *.h ]] && echo "$f" ;;
        include/*) echo "$f" ;;
        *.cpp | *.h) echo "$f" ;;
        esac
    done | sort -u
