#!/usr/bin/env bash
# Runs clang-tidy with the root .clang-tidy over every source file of src/ and,
# through them, the headers of include/ and src/; fails on any finding.
#   tools/run-clang-tidy.sh [build-dir]
# The build directory must hold a compile_commands.json made with clang; by
# default build/tidy, configured here when it does not exist yet (configuring
# is enough: clang-tidy needs no build output beyond the generated headers).
#   CLANG_TIDY=/path/to/clang-tidy  overrides the clang-tidy binary.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=${1:-build/tidy}
clang_tidy=${CLANG_TIDY:-$(command -v clang-tidy-14 || command -v clang-tidy || true)}
if [ -z "$clang_tidy" ]; then
    echo "run-clang-tidy: clang-tidy not found (Debian package clang-tidy)" >&2
    exit 2
fi

if [ ! -f "$build/compile_commands.json" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DTRELM_BUILD_TESTS=OFF -DTRELM_BUILD_EXAMPLES=OFF \
        >/dev/null
fi

mapfile -t files < <(git ls-files --cached --others --exclude-standard -- 'src/*.cpp')
# Headers are checked where they are included; the filter keeps out the
# standard library and the export headers generated in the build tree.
# One process per file, in parallel; each prints its report in one piece.
export clang_tidy build root
printf '%s\n' "${files[@]}" |
    xargs -P "$(nproc)" -I{} bash -c '
        out=$("$clang_tidy" -p "$build" --quiet --header-filter="^$root/(include|src)/" \
              --warnings-as-errors="*" "$1" 2>&1) && rc=0 || rc=$?
        # Drop the per-file count of (mostly suppressed) diagnostics.
        out=$(printf "%s\n" "$out" | grep -Ev "^[0-9]+ (warning|error)s? (and [0-9]+ errors? )?generated\.$" || true)
        [ -n "$out" ] && printf "%s\n" "$out"
        exit $(( rc ? 1 : 0 ))' _ {} \
    || { echo "run-clang-tidy: findings above" >&2; exit 1; }
echo "run-clang-tidy: ${#files[@]} files, no findings"
