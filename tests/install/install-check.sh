#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and checks the package from the
# outside, as a user of it would. Run by ctest (see CMakeLists.txt beside it),
# one mode per test case:
#
#   install    cmake --install the build tree into a fresh prefix
#   cmake      build consumer/ with find_package() against the prefix, run it
#   pkgconfig  check the .pc files, build consumer/main.cpp with their flags
#              alone and run it with only the prefix's lib dir to load from
#   library    file names, SONAME and RUNPATH of the installed libraries, and
#              that the RUNPATH $ORIGIN finds the core library in a moved copy
#
# Options: --build=DIR --prefix=DIR --work=DIR --libdir=NAME --config=TYPE
#          --version=X.Y.Z --generator=NAME --make-program=PATH --cxx=PATH
#          --flags="EXTRA COMPILE AND LINK FLAGS" (the sanitizer flags of the
#          build, without which its libraries cannot be loaded)
#
# Exit status 77 means a tool the mode needs is missing: ctest reports the
# case as skipped, not failed.
set -euo pipefail

mode=${1:?mode}
shift
build= prefix= work= libdir=lib config= version= generator= makeprogram= cxx= flags=
# --key=value, so that an empty value (no sanitizer flags) survives ctest,
# which drops empty arguments.
for option in "$@"; do
    value=${option#*=}
    case $option in
        --build=*) build=$value ;;
        --prefix=*) prefix=$value ;;
        --work=*) work=$value ;;
        --libdir=*) libdir=$value ;;
        --config=*) config=$value ;;
        --version=*) version=$value ;;
        --generator=*) generator=$value ;;
        --make-program=*) makeprogram=$value ;;
        --cxx=*) cxx=$value ;;
        --flags=*) flags=$value ;;
        *) echo "unknown option $option" >&2; exit 2 ;;
    esac
done
here=$(cd "$(dirname "$0")" && pwd)
lib=$prefix/$libdir

fail() { echo "FAIL: $*" >&2; exit 1; }
need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
    done
}
# The libTrelm6 libraries that `ldd` resolves for $1, one "name => path" a line.
trelmDeps() { env -u LD_LIBRARY_PATH ldd "$1" | awk '/libTrelm6/ { print $1, $2, $3 }'; }
# Fails unless every libTrelm6 library of binary $1 resolves into directory $2.
expectDepsIn() {
    local binary=$1 dir deps
    dir=$(realpath "$2")
    deps=$(trelmDeps "$binary")
    [ -n "$deps" ] || fail "$binary needs no libTrelm6 library"
    while read -r name arrow path; do
        [ "$arrow" = "=>" ] && [ "$path" != "not" ] || fail "$binary: $name not found"
        [ "$(dirname "$(realpath "$path")")" = "$dir" ] || fail "$binary: $name resolves to $path, not into $dir"
    done <<<"$deps"
}

case $mode in
install)
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" ${config:+--config "$config"}
    ;;

cmake)
    need ldd
    out=$work/cmake-consumer
    rm -rf "$out"
    # $flags is a list of compiler flags: split it on purpose.
    cmake -S "$here/consumer" -B "$out" -G "$generator" \
        ${makeprogram:+-DCMAKE_MAKE_PROGRAM="$makeprogram"} \
        -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_BUILD_TYPE="$config" \
        -DCMAKE_PREFIX_PATH="$prefix" \
        -DTRELM_EXPECTED_PREFIX="$prefix" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
        -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags"
    cmake --build "$out"
    expectDepsIn "$out/consumer" "$lib"
    env -u LD_LIBRARY_PATH "$out/consumer"
    ;;

pkgconfig)
    need pkg-config ldd
    export PKG_CONFIG_PATH=$lib/pkgconfig
    unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
    for pc in Trelm6Core Trelm6Concurrent; do
        pkg-config --exists "$pc" || fail "pkg-config finds no $pc in $PKG_CONFIG_PATH"
        [ "$(pkg-config --modversion "$pc")" = "$version" ] || fail "$pc has version $(pkg-config --modversion "$pc")"
        # The paths are relative to the .pc file: they must land in the prefix.
        [ "$(realpath "$(pkg-config --variable=includedir "$pc")")" = "$(realpath "$prefix/include")" ] \
            || fail "$pc: includedir $(pkg-config --variable=includedir "$pc") is not $prefix/include"
        [ "$(realpath "$(pkg-config --variable=libdir "$pc")")" = "$(realpath "$lib")" ] \
            || fail "$pc: libdir $(pkg-config --variable=libdir "$pc") is not $lib"
    done
    pcflags=$(pkg-config --cflags --libs Trelm6Concurrent)
    echo "pkg-config --cflags --libs Trelm6Concurrent: $pcflags"
    for want in -lTrelm6Concurrent -lTrelm6Core; do
        [[ " $pcflags " == *" $want "* ]] || fail "the flags lack $want"
    done
    mkdir -p "$work"
    binary=$work/pkgconfig-consumer
    # Nothing but the .pc flags (and the build's sanitizer flags): no rpath,
    # so the run below loads from LD_LIBRARY_PATH alone.
    # shellcheck disable=SC2086
    "$cxx" $flags "$here/consumer/main.cpp" $pcflags -o "$binary"
    LD_LIBRARY_PATH=$lib "$binary"
    ;;

library)
    need readelf ldd
    for name in Core Concurrent; do
        base=libTrelm6$name.so
        real=$lib/$base.$version
        [ -f "$real" ] && [ ! -L "$real" ] || fail "$real is missing or not a regular file"
        for link in "$base.${version%%.*}" "$base"; do
            [ "$(realpath "$lib/$link")" = "$(realpath "$real")" ] || fail "$lib/$link does not lead to $real"
        done
        soname=$(readelf -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
        [ "$soname" = "$base.${version%%.*}" ] || fail "$real has SONAME '$soname'"
    done

    concurrent=$lib/libTrelm6Concurrent.so.$version
    runpath=$(readelf -d "$concurrent" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    # shellcheck disable=SC2016 # a literal $ORIGIN
    [ "$runpath" = '$ORIGIN' ] || fail "libTrelm6Concurrent has RUNPATH '$runpath', expected \$ORIGIN"
    readelf -d "$concurrent" | grep -q '(RPATH)' && fail "libTrelm6Concurrent also has an old-style RPATH"
    readelf -d "$concurrent" | grep -q 'Shared library: \[libTrelm6Core.so.6\]' \
        || fail "libTrelm6Concurrent does not need libTrelm6Core.so.6"

    # $ORIGIN, not an absolute path: a copy of the libraries elsewhere must
    # still find its own core library, with no help from the environment.
    moved=$work/moved-prefix
    rm -rf "$moved"
    mkdir -p "$moved"
    cp -a "$lib" "$moved/lib"
    expectDepsIn "$moved/lib/libTrelm6Concurrent.so.${version%%.*}" "$moved/lib"
    rm -rf "$moved"
    ;;

*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
echo "$mode: ok"
