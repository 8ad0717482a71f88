#!/usr/bin/env bash
# trelm-demo on a terminal. A signal that ends it while it holds the
# terminal in raw mode must give the terminal back as it found it. The keys
# pause, resume and cancel the render, and the progress bar fits the
# terminal at any width: a redraw as wide as the terminal wraps, and the
# screen fills with bars. The demo runs on a pseudo-terminal made by
# script(1); exit status 77 (skipped) where there is none.
#   terminal_test.sh <path to trelm-demo> <scratch directory>
set -u

# Far too long a render to end by itself before the test is done with it.
long_render=(--frames 1 --size 4000x4000 --max-iterations 100000 --no-serial)
# As long, a zoom of many small frames on two threads, in blocks that take a
# fraction of a second even through the set: a pause or a cancel waits for
# the blocks in progress, and a pause holds back the next frame.
keys_render=(--frames 9999 --size 32x18 --max-iterations 5000 --threads 2 --no-serial)

# Says whether the demo left the terminal as it found it (settings $1), with
# its exit status $2, and puts the settings back if not.
reportTerminal() {
    if [ "$(stty -g </dev/tty)" = "$1" ]; then
        echo "terminal restored, status $2"
    else
        stty "$1" </dev/tty
        echo "terminal left raw, status $2"
    fi
}

if [ "${1:-}" = --keys-on-terminal ]; then
    # On the pseudo-terminal, resized to $3 columns. The demo runs in the
    # foreground and takes the keys that script(1) forwards from its stdin.
    demo=$2
    columns=$3
    stty cols "$columns" rows 24 </dev/tty
    # Whatever the test runs under: the bar needs a terminal that is not dumb.
    export TERM=xterm
    saved=$(stty -g </dev/tty)
    "$demo" "${keys_render[@]}" --output "$PWD/never.png"
    status=$?
    reportTerminal "$saved" "$status"
    exit 0
fi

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
    sh -c 'echo $$ >demo.pid; exec "$@"' sh "$demo" "${long_render[@]}" --output "$PWD/never.png"
    status=$?
    wait
    reportTerminal "$saved" "$status"
    exit 0
fi

demo=$1
work=$2

# Neither the picture nor its temporary file may be left in the work
# directory (the bracket makes a pattern of the plain name, which then
# vanishes when there is no file); $1 says which run it was. Removes what
# it finds, so that the next run starts clean.
expectNothingLeft() {
    local left=(never.pn[g] .never.png.*)
    if [ "${#left[@]}" != 0 ]; then
        echo "FAIL: $1 left ${left[*]}"
        failures=$((failures + 1))
    fi
    rm -f "${left[@]}"
}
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
    expectNothingLeft "SIG$signal"
done

# --- Keys and the width of the bar. Each redraw is a carriage return, the
# line, and "erase to end of line"; the lines of the demo's messages may
# wrap like any text, the redraws must not.

# The redraws in typescript $1, one a line, without their control codes.
redraws() {
    tr '\r' '\n' <"$1" | grep -a $'\e\\[K$' | sed $'s/\e\\[K$//' | grep -a .
}

# Waits, at most a minute, until the latest redraw in $1 matches the
# extended regular expression $2, or with ! first, does not.
wait_for_redraw() {
    local log=$1 negate=false pattern i latest
    shift
    if [ "$1" = ! ]; then
        negate=true
        shift
    fi
    pattern=$1
    for ((i = 0; i < 6000; ++i)); do
        latest=$(redraws "$log" | tail -n 1)
        if [ -n "$latest" ]; then
            if grep -Eq -- "$pattern" <<<"$latest"; then
                $negate || return 0
            else
                $negate && return 0
            fi
        fi
        sleep 0.01
    done
    echo "FAIL: $(basename "$log"): no redraw $($negate && echo 'without' || echo 'with') '$pattern'" >&2
    return 1
}

# What a person types, each key once the bar shows that the last one took
# effect: p, p again once paused, q once running again. Then waits for the
# report, so that script(1) keeps its stdin until the end.
type_keys() {
    local log=$1 i
    wait_for_redraw "$log" '%'
    printf p
    wait_for_redraw "$log" 'paused'
    # A few redraws while paused, for the check that the zoom held still.
    for ((i = 0; i < 6000; ++i)); do
        [ "$(redraws "$log" | grep -c paused)" -ge 4 ] && break
        sleep 0.01
    done
    printf p
    wait_for_redraw "$log" ! 'paus(ed|ing)'
    printf q
    for ((i = 0; i < 6000; ++i)); do
        grep -aq "terminal .*, status" "$log" && return 0
        sleep 0.01
    done
}

# Each row: columns|text some redraw must show (the key hints where they fit).
widths=("80|p: pause  q: quit" "60|p: pause  q: quit" "20|%")
for row in "${widths[@]}"; do
    columns=${row%%|*}
    shown=${row#*|}
    log=$work/keys-$columns.log
    : >"$log"
    command=$(printf '%q ' bash "$self" --keys-on-terminal "$demo" "$columns")
    type_keys "$log" 2>>"$work/keys-$columns.failures" |
        timeout 180 script -qec "$command" /dev/null >"$log"
    if [ -s "$work/keys-$columns.failures" ]; then
        cat "$work/keys-$columns.failures"
        failures=$((failures + 1))
    fi
    report=$(tr -d '\r' <"$log")
    # q cancels: status 130, as for Ctrl-C, and nothing written.
    if [[ $report != *"terminal restored, status 130"* ]]; then
        echo "FAIL: $columns columns, p p q: $(tail -n 3 <<<"$report")"
        failures=$((failures + 1))
    fi
    [[ $report == *"render cancelled after"* ]] || {
        echo "FAIL: $columns columns: q did not cancel the render"
        failures=$((failures + 1))
    }
    count=$(redraws "$log" | wc -l)
    widest=$(redraws "$log" | awk '{ if (length($0) > w) w = length($0) } END { print w + 0 }')
    if [ "$count" = 0 ]; then
        echo "FAIL: $columns columns: no progress bar drawn"
        failures=$((failures + 1))
    elif [ "$widest" -ge "$columns" ]; then
        echo "FAIL: $columns columns: a redraw is $widest columns wide:"
        redraws "$log" | awk -v c="$columns" 'length($0) >= c' | head -n 3
        failures=$((failures + 1))
    fi
    for text in "$shown" paused; do
        redraws "$log" | grep -aqF -- "$text" || {
            echo "FAIL: $columns columns: no redraw shows '$text'"
            failures=$((failures + 1))
        }
    done
    # While paused, no frame may start: every paused redraw that shows the
    # frame in progress shows the same one.
    paused_frames=$(redraws "$log" | grep -a paused | grep -ao 'frame *[0-9]*/' | sort -u)
    if [ "$(printf '%s' "$paused_frames" | grep -c .)" -gt 1 ]; then
        echo "FAIL: $columns columns: frames went on while paused: $(tr '\n' ' ' <<<"$paused_frames")"
        failures=$((failures + 1))
    fi
    expectNothingLeft "$columns columns, cancelled"
done

[ "$failures" = 0 ] || exit 1
echo "the terminal was restored after each signal; the keys worked and the bar fit at" \
    "${widths[*]%%|*} columns"
