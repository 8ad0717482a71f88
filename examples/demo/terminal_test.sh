#!/usr/bin/env bash
# A signal that ends trelm-demo while it holds the terminal in raw mode must
# give the terminal back as it found it. The demo runs on a pseudo-terminal
# made by script(1); exit status 77 (skipped) where there is none.
#   terminal_test.sh <path to trelm-demo> <scratch directory>
set -u

if [ "${1:-}" = --on-terminal ]; then
    # On the pseudo-terminal. The demo runs in the foreground, as from a
    # shell prompt; a helper in the background waits until the terminal
    # has turned raw (the render has begun), then sends the signal.
    # Background commands get /dev/null as stdin, hence /dev/tty.
    demo=$2
    signal=$3
    saved=$(stty -g </dev/tty)
    rm -f demo.pid
    (
        for ((i = 0; i < 6000; ++i)); do
            [ -s demo.pid ] && [ "$(stty -g </dev/tty)" != "$saved" ] && break
            sleep 0.01
        done
        kill "-$signal" "$(cat demo.pid)"
    ) &
    # Far too long a render to end by itself before the signal.
    sh -c 'echo $$ >demo.pid; exec "$@"' sh "$demo" --size 4000x4000 \
        --max-iterations 100000 --no-serial --output "$PWD/never.png"
    status=$?
    wait
    if [ "$(stty -g </dev/tty)" = "$saved" ]; then
        echo "terminal restored, status $status"
    else
        stty "$saved" </dev/tty
        echo "terminal left raw, status $status"
    fi
    exit 0
fi

demo=$1
work=$2
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
if ! command -v script >/dev/null; then
    echo "skipped: script(1), to make a pseudo-terminal, is not installed"
    exit 77
fi
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
# SIGQUIT dumps core by default; no cores in the build tree.
ulimit -c 0
shopt -s nullglob

failures=0
for signal in QUIT USR1; do
    # As a shell reports a program a signal ended.
    expected=$((128 + $(kill -l "$signal")))
    command=$(printf '%q ' bash "$self" --on-terminal "$demo" "$signal")
    report=$(timeout 120 script -qec "$command" /dev/null </dev/null | tr -d '\r')
    if [[ $report != *"terminal restored, status $expected"* ]]; then
        echo "FAIL: SIG$signal during the render: $report"
        failures=$((failures + 1))
    fi
    # Neither the picture nor its temporary file (the bracket makes a
    # pattern of the plain name, which then vanishes when there is no file).
    left=(never.pn[g] .never.png.*)
    if [ "${#left[@]}" != 0 ]; then
        echo "FAIL: SIG$signal left ${left[*]}"
        failures=$((failures + 1))
    fi
    rm -f "${left[@]}"
done
[ "$failures" = 0 ] || exit 1
echo "the terminal was restored after each signal"
