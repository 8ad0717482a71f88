#!/usr/bin/env bash
# Installs a build tree into a scratch prefix and checks the package from the
# outside, as a user of it would. Run by ctest (see CMakeLists.txt beside it),
# one mode per test case, and by .ci/packages.sh against the Debian packages
# installed in /usr:
#
#   build      configure and build the libraries alone from --source into
#              --build, for a layout the main build does not have (--libdir,
#              --includedir)
#   install    cmake --install the build tree into a fresh prefix; with
#              --move-to, then move the whole tree there and check that no
#              installed file still names the place it was installed to
#   cmake      build consumer/ with find_package() against the prefix, run it
#   pkgconfig  check the .pc files, build consumer/main.cpp with their flags
#              alone and run it with only the prefix's lib dir to load from
#   library    file names, SONAME and RUNPATH of the installed libraries, and
#              that the RUNPATH $ORIGIN finds the core library in a moved copy
#   readme     run the README's commands of --snippet, with --readme-prefix
#              in them replaced by --prefix, in a scratch directory holding
#              consumer/main.cpp; the program they build must run
#
# Options: --build=DIR --prefix=DIR --work=DIR --libdir=PATH --includedir=PATH
#          --config=TYPE --version=X.Y.Z --generator=NAME --make-program=PATH
#          --cxx=PATH --flags="EXTRA COMPILE AND LINK FLAGS" (the sanitizer
#          flags of the build, without which its libraries cannot be loaded)
#          --source=DIR --sanitize=LIST --configured-prefix=DIR (build: the
#          project, TRELM_SANITIZE, CMAKE_INSTALL_PREFIX)
#          --relocatable-pkgconfig (build: TRELM_RELOCATABLE_PKGCONFIG)
#          --move-to=DIR (install)
#          --snippet=FILE --readme-prefix=DIR (readme)
#          --system (cmake, pkgconfig: the package is in the system's default
#          search paths; set no CMAKE_PREFIX_PATH, PKG_CONFIG_PATH or
#          LD_LIBRARY_PATH)
# --libdir and --includedir are relative to the prefix, or absolute.
#
# Exit status 77 means a tool the mode needs is missing: ctest reports the
# case as skipped, not failed.
set -euo pipefail

mode=${1:?mode}
shift
build= prefix= work= libdir=lib includedir=include config= version= generator= makeprogram=
cxx= flags= source= sanitize= configuredprefix= moveto= snippet= readmeprefix= system=false
relocatablepc=OFF
# --key=value, so that an empty value (no sanitizer flags) survives ctest,
# which drops empty arguments.
for option in "$@"; do
    value=${option#*=}
    case $option in
        --build=*) build=$value ;;
        --prefix=*) prefix=$value ;;
        --work=*) work=$value ;;
        --libdir=*) libdir=$value ;;
        --includedir=*) includedir=$value ;;
        --config=*) config=$value ;;
        --version=*) version=$value ;;
        --generator=*) generator=$value ;;
        --make-program=*) makeprogram=$value ;;
        --cxx=*) cxx=$value ;;
        --flags=*) flags=$value ;;
        --source=*) source=$value ;;
        --sanitize=*) sanitize=$value ;;
        --configured-prefix=*) configuredprefix=$value ;;
        --move-to=*) moveto=$value ;;
        --snippet=*) snippet=$value ;;
        --readme-prefix=*) readmeprefix=$value ;;
        --system) system=true ;;
        --relocatable-pkgconfig) relocatablepc=ON ;;
        *) echo "unknown option $option" >&2; exit 2 ;;
    esac
done
here=$(cd "$(dirname "$0")" && pwd)
# Where the libraries and the headers are, as GNUInstallDirs places them.
underPrefix() { case $1 in /*) echo "$1" ;; *) echo "$prefix/$1" ;; esac; }
lib=$(underPrefix "$libdir")
inc=$(underPrefix "$includedir")

fail() { echo "FAIL: $*" >&2; exit 1; }
need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
    done
}
# The libTrelm6 libraries that `ldd` resolves for $1, one "name<TAB>path" a
# line (the path is "not found" for one it cannot find), loading from the
# directory $2 first if given. Paths may hold blanks.
trelmDeps() {
    LD_LIBRARY_PATH=${2:-} ldd "$1" |
        sed -n 's/^[[:space:]]*\(libTrelm6[^ ]*\) => \(.*\) (0x[0-9a-f]*)$/\1\t\2/p
                s/^[[:space:]]*\(libTrelm6[^ ]*\) => not found$/\1\tnot found/p'
}
# Fails unless every libTrelm6 library of binary $1 resolves into directory $2
# (with $3 as LD_LIBRARY_PATH, if given).
expectDepsIn() {
    local binary=$1 dir deps
    dir=$(realpath "$2")
    deps=$(trelmDeps "$binary" "${3:-}")
    [ -n "$deps" ] || fail "$binary needs no libTrelm6 library"
    while IFS=$'\t' read -r name path; do
        [ "$path" != "not found" ] || fail "$binary: $name not found"
        [ "$(dirname "$(realpath "$path")")" = "$dir" ] || fail "$binary: $name resolves to $path, not into $dir"
    done <<<"$deps"
}
# pkg-config output split into words the way a shell reading it as a command
# line does: pkg-config escapes a blank within a path as "\ ".
words=()
pcWords() {
    local text
    text=$(pkg-config "$@")
    eval "words=($text)"
}
# The consumer's version check: the numbers the installed headers must carry.
IFS=. read -r vmajor vminor vpatch <<<"$version"
versionDefines=(-DTRELM_EXPECTED_VERSION_MAJOR="$vmajor" -DTRELM_EXPECTED_VERSION_MINOR="$vminor"
                -DTRELM_EXPECTED_VERSION_PATCH="$vpatch")

case $mode in
build)
    [ -n "$source" ] || fail "build needs --source"
    cmake -S "$source" -B "$build" -G "$generator" \
        ${makeprogram:+-DCMAKE_MAKE_PROGRAM="$makeprogram"} \
        -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_BUILD_TYPE="$config" \
        ${configuredprefix:+-DCMAKE_INSTALL_PREFIX="$configuredprefix"} \
        -DCMAKE_INSTALL_LIBDIR="$libdir" \
        -DCMAKE_INSTALL_INCLUDEDIR="$includedir" \
        -DTRELM_SANITIZE="$sanitize" \
        -DTRELM_RELOCATABLE_PKGCONFIG="$relocatablepc" \
        -DTRELM_BUILD_TESTS=OFF -DTRELM_BUILD_EXAMPLES=OFF -DTRELM_BUILD_BENCHMARKS=OFF
    cmake --build "$build"
    ;;

install)
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" ${config:+--config "$config"}
    if [ -n "$moveto" ]; then
        rm -rf "$moveto"
        mkdir -p "$(dirname "$moveto")"
        mv "$prefix" "$moveto"
        # Nothing may lead back to where the tree was installed: not the .pc
        # files, not the CMake files, not a RUNPATH.
        if stale=$(grep -rlF -- "$prefix" "$moveto"); then
            fail "the moved tree still names $prefix in: $stale"
        fi
    fi
    ;;

cmake)
    need ldd
    out=$work/cmake-consumer
    rm -rf "$out"
    search=()
    if ! $system; then
        # An absolute libdir lies outside the prefix: point at the package itself.
        case $libdir in
            /*) search=(-DCMAKE_PREFIX_PATH="$lib/cmake/Trelm6Concurrent") ;;
            *) search=(-DCMAKE_PREFIX_PATH="$prefix") ;;
        esac
    fi
    # $flags is a list of compiler flags: split it on purpose.
    cmake -S "$here/consumer" -B "$out" -G "$generator" \
        ${makeprogram:+-DCMAKE_MAKE_PROGRAM="$makeprogram"} \
        -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_BUILD_TYPE="$config" \
        "${search[@]}" \
        -DTRELM_EXPECTED_LIBDIR="$lib" \
        -DTRELM_EXPECTED_INCLUDEDIR="$inc" \
        -DTRELM_EXPECTED_VERSION="$version" \
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
        -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags"
    cmake --build "$out"
    expectDepsIn "$out/consumer" "$lib"
    env -u LD_LIBRARY_PATH "$out/consumer"
    ;;

pkgconfig)
    need pkg-config ldd
    if $system; then
        unset PKG_CONFIG_PATH
    else
        export PKG_CONFIG_PATH=$lib/pkgconfig
    fi
    unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
    for pc in Trelm6Core Trelm6Concurrent; do
        pkg-config --exists "$pc" || fail "pkg-config finds no $pc in ${PKG_CONFIG_PATH:-its default path}"
        relocatable=false
        if grep -q '^prefix=${pcfiledir}' "$lib/pkgconfig/$pc.pc"; then
            relocatable=true
        fi
        [ "$(pkg-config --modversion "$pc")" = "$version" ] || fail "$pc has version $(pkg-config --modversion "$pc")"
        # Relative to the .pc file or not, the paths must land in the prefix.
        pcWords --variable=includedir "$pc"
        [ "$(realpath "${words[*]}")" = "$(realpath "$inc")" ] \
            || fail "$pc: includedir ${words[*]} is not $inc"
        pcWords --variable=libdir "$pc"
        [ "$(realpath "${words[*]}")" = "$(realpath "$lib")" ] \
            || fail "$pc: libdir ${words[*]} is not $lib"

        pcWords --cflags "$pc"
        cflags=("${words[@]}")
        echo "pkg-config --cflags $pc: ${cflags[*]}"
        headers=
        for flag in "${cflags[@]}"; do
            case $flag in
                # The program chooses the standard: a -std= here would
                # silently override a later one of the program's own.
                -std=*) fail "$pc: Cflags choose a language standard: $flag" ;;
                -I*) [ "$(realpath "${flag#-I}")" = "$(realpath "$inc/Trelm6")" ] && headers=yes ;;
            esac
            # Unless the .pc files were made relocatable: plain, normalised
            # paths, which pkg-config recognises and leaves out where they
            # are the system's own (a system package is never moved).
            if ! $relocatable && [[ $flag == -[IL]* ]] &&
                [ "$(realpath -m -s "${flag#-?}")" != "${flag#-?}" ]; then
                fail "$pc: $flag is not a plain path"
            fi
        done
        [ -n "$headers" ] || fail "$pc: Cflags lack -I$inc/Trelm6"
    done
    [[ " $(pkg-config --cflags Trelm6Core) " == *" -pthread "* ]] || fail "Trelm6Core: Cflags lack -pthread"

    pcWords --cflags --libs Trelm6Concurrent
    pcflags=("${words[@]}")
    echo "pkg-config --cflags --libs Trelm6Concurrent: ${pcflags[*]}"
    for want in -lTrelm6Concurrent -lTrelm6Core -pthread; do
        [[ " ${pcflags[*]} " == *" $want "* ]] || fail "the flags lack $want"
    done
    mkdir -p "$work"
    # A program that asks for a later standard before the package's flags
    # keeps it.
    # shellcheck disable=SC2086
    printf '#include <concurrent/version>\nstatic_assert(__cplusplus > 202002L);\n' |
        "$cxx" $flags -std=c++2b -x c++ - "${pcflags[@]}" -fsyntax-only \
        || fail "the package's flags undo the program's -std=c++2b"
    binary=$work/pkgconfig-consumer
    # Nothing but the .pc flags, the standard every user must choose, and the
    # build's sanitizer flags: no rpath, so the run below loads from
    # LD_LIBRARY_PATH alone (or, for the system's package, from its libdir).
    # shellcheck disable=SC2086
    "$cxx" $flags -std=c++20 "${versionDefines[@]}" "$here/consumer/main.cpp" "${pcflags[@]}" -o "$binary"
    if $system; then
        expectDepsIn "$binary" "$lib"
        env -u LD_LIBRARY_PATH "$binary"
    else
        expectDepsIn "$binary" "$lib" "$lib"
        LD_LIBRARY_PATH=$lib "$binary"
    fi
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
    # Only our libraries: the libdir may be the system's.
    moved=$work/moved-prefix
    rm -rf "$moved"
    mkdir -p "$moved/lib"
    cp -a "$lib"/libTrelm6* "$moved/lib/"
    expectDepsIn "$moved/lib/libTrelm6Concurrent.so.${version%%.*}" "$moved/lib"
    rm -rf "$moved"
    ;;

readme)
    need pkg-config ldd
    [ -f "$snippet" ] && [ -n "$readmeprefix" ] || fail "readme needs --snippet and --readme-prefix"
    dir=$work/readme-$(basename "$snippet" .sh)
    rm -rf "$dir"
    mkdir -p "$dir/bin"
    cp "$here/consumer/main.cpp" "$dir/"
    # The README says g++: here that is the build's compiler with the build's
    # sanitizer flags, without which its libraries cannot be loaded.
    printf '#!/bin/sh\nexec %q %s "$@"\n' "$cxx" "$flags" >"$dir/bin/g++"
    chmod +x "$dir/bin/g++"
    commands=$(<"$snippet")
    # The snippet must stand in the README word for word, or this test would
    # prove commands that no user reads.
    readme=$here/../../README.md
    if [ -f "$readme" ]; then
        body=$(grep -v '^#' "$snippet")
        [[ $(<"$readme") == *"$body"* ]] || fail "README.md does not hold the commands of $snippet as they stand"
    fi
    [[ $commands == *"$readmeprefix"* ]] || fail "$snippet never names $readmeprefix"
    commands=${commands//"$readmeprefix"/"$prefix"}
    printf '%s\n' "$commands"
    (
        cd "$dir"
        env -u LD_LIBRARY_PATH -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR PATH="$dir/bin:$PATH" \
            bash -euo pipefail -c "$commands"
    )
    # The program found the libraries through the rpath the commands gave it.
    expectDepsIn "$dir/myapp" "$lib"
    ;;

*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
echo "$mode: ok"
