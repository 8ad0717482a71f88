#!/usr/bin/env bash
# The Debian packages, checked as a user of them meets them: builds them with
# `cmake --workflow --preset package`, checks their control fields and
# contents, installs them on this machine with dpkg, builds and runs the
# install tests' consumer against /usr with find_package() and with
# pkg-config (no search paths given: the system's defaults must find them),
# and removes them again, also when a step fails.
#
# Needs root (dpkg -i), and the Debian packages dpkg-dev (dpkg-shlibdeps,
# dpkg-architecture), file (CPack runs it), lintian, pkg-config, cmake,
# ninja-build and g++.
#
# Packages of the same names that this script did not install are left
# alone: it refuses to run. Those of an earlier run of it that was killed
# before it could remove them are recognised by its stamp file and removed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

say() { printf '\n---- packages: %s\n' "$*"; }
fail() { echo "packages: FAIL: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "needs root, to install the packages with dpkg -i"
for tool in cmake ninja dpkg-deb dpkg-shlibdeps dpkg-architecture file lintian pkg-config g++; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is not installed (see the apt packages in .ci/run)"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
stamp=/tmp/trelm-packages-check.installed

say "build"
out=$root/build/package/deb
rm -rf "$out"
cmake --workflow --preset package
mapfile -t debs < <(find "$out" -maxdepth 1 -name '*.deb' | sort)
[ ${#debs[@]} -eq 2 ] || fail "expected two packages in $out, found: ${debs[*]:-none}"

field() { dpkg-deb -f "$1" "$2"; }
runtime= dev=
for deb in "${debs[@]}"; do
    case $(field "$deb" Package) in
        *-dev) dev=$deb ;;
        *) runtime=$deb ;;
    esac
done
[ -n "$runtime" ] && [ -n "$dev" ] || fail "expected a runtime and a -dev package: ${debs[*]}"
runtimeName=$(field "$runtime" Package)
devName=$(field "$dev" Package)
debVersion=$(field "$runtime" Version)
version=${debVersion%-*} # the upstream version, without the Debian revision

say "control fields"
for deb in "$runtime" "$dev"; do
    dpkg-deb -I "$deb"
    # Homepage only where the build was given the project's page.
    for name in Package Version Architecture Maintainer Section Priority Description; do
        [ -n "$(field "$deb" "$name")" ] || fail "$(basename "$deb") has no $name"
    done
    [ "$(field "$deb" Version)" = "$debVersion" ] || fail "the packages' versions differ"
    [ "$(field "$deb" Architecture)" = "$(dpkg --print-architecture)" ] \
        || fail "$(basename "$deb") is for $(field "$deb" Architecture)"
done
[[ $runtimeName == libtrelm6concurrent[0-9]* ]] || fail "runtime package named $runtimeName"
# The development files fit one build of the libraries only.
[[ ", $(field "$dev" Depends), " == *", $runtimeName (= $debVersion), "* ]] \
    || fail "$devName does not depend on $runtimeName (= $debVersion): $(field "$dev" Depends)"
# What dpkg-shlibdeps found the shared objects to need.
for needed in libc6 libstdc++6; do
    [[ ", $(field "$runtime" Depends)" == *", $needed "* ]] \
        || fail "$runtimeName does not depend on $needed: $(field "$runtime" Depends)"
done

say "contents"
# Paths of the files and links of a package, without the leading ".".
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\.||' | sort; }
for deb in "$runtime" "$dev"; do
    dpkg-deb -c "$deb"
done
expected=$(printf '%s\n' "$libdir/libTrelm6Concurrent.so.6" "$libdir/libTrelm6Concurrent.so.$version" \
    "$libdir/libTrelm6Core.so.6" "$libdir/libTrelm6Core.so.$version" \
    "/usr/share/doc/$runtimeName/copyright" "/usr/share/doc/$runtimeName/changelog.Debian.gz" \
    "/usr/share/lintian/overrides/$runtimeName" | sort)
[ "$(contents "$runtime")" = "$expected" ] \
    || fail "$runtimeName holds $(contents "$runtime" | tr '\n' ' '), expected the shared objects, their SONAME links, the licence, the changelog and the lintian overrides alone"
devFiles=$(contents "$dev")
for want in /usr/include/Trelm6/core/threadpool /usr/include/Trelm6/core/trelmcore_export.h \
    /usr/include/Trelm6/concurrent/threadengine /usr/include/Trelm6/concurrent/algorithms \
    /usr/include/Trelm6/concurrent/trelmconcurrent_export.h /usr/include/Trelm6/concurrent/version \
    "$libdir/libTrelm6Core.so" "$libdir/libTrelm6Concurrent.so" \
    "$libdir/cmake/Trelm6Concurrent/Trelm6ConcurrentConfig.cmake" \
    "$libdir/pkgconfig/Trelm6Core.pc" "$libdir/pkgconfig/Trelm6Concurrent.pc" \
    "/usr/share/doc/$devName/copyright" "/usr/share/doc/$devName/changelog.Debian.gz"; do
    grep -qxF -- "$want" <<<"$devFiles" || fail "$devName lacks $want"
done
if stray=$(grep -vE "^(/usr/include/Trelm6/|/usr/share/doc/$devName/(copyright|changelog\.Debian\.gz)$|/usr/share/lintian/overrides/$devName$|$libdir/(cmake/Trelm6Concurrent/|pkgconfig/Trelm6|libTrelm6[A-Za-z]+\.so$))" <<<"$devFiles"); then
    fail "$devName holds files outside its place: $stray"
fi

say "lintian"
# Fails on any error or warning. A tag that cannot be helped is overridden,
# with the reason, in cmake/debian/*.lintian-overrides, which the packages
# install where lintian looks for them.
lintian --fail-on error,warning --display-level '>=warning' "$runtime" "$dev" \
    || fail "lintian found errors or warnings in the packages"
# The ldconfig trigger, not maintainer scripts, updates the linker's cache.
dpkg-deb --ctrl-tarfile "$runtime" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' \
    || fail "$runtimeName has no ldconfig trigger"

say "install"
installedHere() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q ' installed$'; }
purge() { dpkg --purge "$devName" "$runtimeName"; }
for name in "$runtimeName" "$devName"; do
    if installedHere "$name"; then
        if [ -f "$stamp" ]; then
            echo "packages: $name is left over from an interrupted run of this script: removing it"
            purge
        else
            fail "$name is already installed, and not by this script; remove it first (dpkg --purge $devName $runtimeName)"
        fi
    fi
done
# Files of ours there without the packages (a `cmake --install --prefix /usr`)
# would be overwritten, and then removed with them.
for file in /usr/include/Trelm6 "$libdir"/libTrelm6* "$libdir/cmake/Trelm6Concurrent"; do
    [ ! -e "$file" ] || fail "$file is already there, and not from the packages; remove it first"
done
cleanup() {
    status=$?
    say "remove"
    if installedHere "$devName" || installedHere "$runtimeName"; then
        purge || status=1
    fi
    rm -f "$stamp"
    for name in "$runtimeName" "$devName"; do
        ! installedHere "$name" || { echo "packages: FAIL: $name is still installed" >&2; status=1; }
    done
    [ ! -e /usr/include/Trelm6 ] || { echo "packages: FAIL: /usr/include/Trelm6 is still there" >&2; status=1; }
    exit $status
}
echo "$runtimeName $devName" >"$stamp"
trap cleanup EXIT
trap 'exit 130' INT TERM HUP # through cleanup too
dpkg -i "$runtime" "$dev"

say "where the files landed"
for file in /usr/include/Trelm6/concurrent/version /usr/include/Trelm6/core/threadpool \
    "$libdir/libTrelm6Core.so.6" "$libdir/libTrelm6Concurrent.so.6" "$libdir/pkgconfig/Trelm6Concurrent.pc"; do
    [ -e "$file" ] || fail "$file is not installed"
done

say "consumers against /usr"
check=(bash tests/install/install-check.sh)
options=(--prefix=/usr --libdir="lib/$multiarch" --includedir=include --system
    --work="$root/build/package/consumers" --config=Release --version="$version"
    --generator=Ninja --cxx="$(command -v g++)" --flags=)
for mode in library cmake pkgconfig; do
    say "consumer: $mode"
    "${check[@]}" "$mode" "${options[@]}"
done

say "ok"
