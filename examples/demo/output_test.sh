#!/usr/bin/env bash
# How trelm-demo treats its output: names it cannot write are refused before
# the render, a failed or interrupted write leaves what was there before and
# removes nothing the demo did not create, progress off a terminal is plain
# lines, and an unwritable stdout is an error.
#   output_test.sh <path to trelm-demo> <scratch directory>
set -u

demo=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
# SIGQUIT and SIGXFSZ dump core by default; no cores in the build tree.
ulimit -c 0

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Every trelm-demo started in the background, killed if the script ends early.
pids=()
kill_leftover_demos() {
    local pid
    for pid in "${pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null
    done
}
trap kill_leftover_demos EXIT

# Waits, at most a minute, until file $1 contains the text $2.
wait_for_text() {
    local i
    for ((i = 0; i < 6000; ++i)); do
        grep -q -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.01
    done
    return 1
}

# Waits for the background process $1 and sets `status`; a minute on, kills
# it, since a demo stuck on a FIFO would otherwise hang the test.
wait_bounded() {
    (
        for ((i = 0; i < 600; ++i)); do
            kill -0 "$1" 2>/dev/null || exit 0
            sleep 0.1
        done
        kill -KILL "$1"
    ) >/dev/null 2>&1 &
    local watchdog=$!
    wait "$1" 2>/dev/null
    status=$?
    wait "$watchdog"
}

# out.png still holds what the test put there.
out_is_old() {
    printf 'old\n' | cmp -s - out.png
}

# The entries of the scratch directory, dot-files included, one a line.
listing() {
    ls -A "$work"
}

# Temporary files the demo may have left next to out.png.
shopt -s nullglob
leftovers() {
    local files=("$work"/.out.png.*)
    echo "${files[*]}"
}

small=(--size 24x16 --max-iterations 50 --threads 2 --no-serial)

# --- Refused before the render: status 2, one line naming --output, and no
# sign of rendering. Each row: label|output. The FIFO has no reader, and the
# demo must not wait for one: timeout ends the run if it does.
mkfifo "$work/lonely.fifo"
ln -s "$work/missing.png" "$work/dangling.png"
long_name=$(printf 'n%.0s' {1..300}).png
refusals=(
    "300-character name|$work/$long_name"
    "new file in /proc|/proc/trelm-demo-test.png"
    "existing file in /proc|/proc/version"
    "FIFO without a reader|$work/lonely.fifo"
    "link to nothing|$work/dangling.png"
    "read-only file|$work/readonly.png"
    "link to a read-only file|$work/readonly-link.png"
)
# Read-only by its mode, which root could write all the same: refused for
# everyone.
echo old >"$work/readonly.png"
chmod 444 "$work/readonly.png"
ln -s readonly.png "$work/readonly-link.png"
for row in "${refusals[@]}"; do
    label=${row%%|*}
    output=${row#*|}
    before=$(listing)
    timeout 60 "$demo" "${small[@]}" --output "$output" >out.txt 2>err.txt
    status=$?
    rm -f out.txt
    err=$(cat err.txt)
    rm -f err.txt
    if [ "$status" != 2 ]; then
        fail "$label: status $status, expected 2: $err"
    elif [ "$(printf '%s\n' "$err" | wc -l)" != 1 ] || [[ $err != *--output* ]]; then
        fail "$label: expected one line naming --output, got: $err"
    fi
    [[ $err == *rendering* ]] && fail "$label: refused only after rendering"
    [ "$(listing)" = "$before" ] || fail "$label: the directory changed: $(listing)"
done
[ "$(cat "$work/readonly.png")" = old ] || fail "read-only file: its contents changed"
[ -L "$work/readonly-link.png" ] || fail "link to a read-only file: the link was replaced"

# --- --frames-dir: a frame's name that could not be replaced is refused
# before the render, as --output is, and so is a directory that is a file.
# Each row: label|directory.
mkdir "$work/frames"
echo old >"$work/frames/frame-0003.png"
chmod 444 "$work/frames/frame-0003.png"
echo old >"$work/not-a-dir"
for row in "read-only frame|$work/frames" "file as directory|$work/not-a-dir"; do
    label=${row%%|*}
    dir=${row#*|}
    echo old >out.png
    before=$(listing; ls -A "$work/frames")
    "$demo" "${small[@]}" --frames 5 --frames-dir "$dir" --output out.png >/dev/null 2>err.txt
    status=$?
    err=$(cat err.txt)
    rm -f err.txt
    if [ "$status" != 2 ] || [ "$(printf '%s\n' "$err" | wc -l)" != 1 ] ||
        [[ $err != *--frames-dir* ]]; then
        fail "$label: expected status 2 and one line naming --frames-dir, got $status: $err"
    fi
    out_is_old || fail "$label: out.png changed"
    [ "$(listing; ls -A "$work/frames")" = "$before" ] || fail "$label: files changed"
done
rm -rf "$work/frames" "$work/not-a-dir" out.png

# A directory made when missing gets every frame, each written whole, the
# last one the very picture --output gets.
"$demo" "${small[@]}" --frames 5 --frames-dir "$work/made/" --output out.png >/dev/null 2>err.txt ||
    fail "--frames-dir: status $?: $(cat err.txt)"
# shellcheck disable=SC2012 # the names are the demo's own, plain ones
[ "$(ls -A "$work/made" | tr '\n' ' ')" = \
    "frame-0001.png frame-0002.png frame-0003.png frame-0004.png frame-0005.png " ] ||
    fail "--frames-dir: expected five frames, found: $(ls -A "$work/made")"
cmp -s "$work/made/frame-0005.png" out.png || fail "--frames-dir: the last frame is not --output"
cmp -s "$work/made/frame-0001.png" "$work/made/frame-0005.png" &&
    fail "--frames-dir: the first frame and the last are the same picture"
rm -rf "$work/made" out.png err.txt

# A zoom stopped part-way keeps the frames already written, each a whole
# PNG, and leaves no temporary file of the one in progress.
mkdir "$work/stopped"
env --default-signal=INT "$demo" --frames 9999 --size 32x18 --max-iterations 5000 --threads 2 \
    --no-serial --frames-dir "$work/stopped" --output "$work/stopped.png" >/dev/null 2>err.txt &
pid=$!
pids+=("$pid")
for ((i = 0; i < 6000; ++i)); do
    [ -e "$work/stopped/frame-0003.png" ] && break
    sleep 0.01
done
kill -INT "$pid"
wait_bounded "$pid"
[ "$status" = 130 ] || fail "--frames-dir, SIGINT: status $status, expected 130: $(cat err.txt)"
grep -q "frames written to" err.txt || fail "--frames-dir, SIGINT: not told what was written"
# A whole PNG starts with its signature and ends with the IEND chunk.
for frame in "$work"/stopped/*; do
    if [ "$(head -c 8 "$frame" | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ] ||
        [ "$(tail -c 8 "$frame" | head -c 4)" != IEND ]; then
        fail "--frames-dir, SIGINT: $(basename "$frame") is not a whole PNG"
    fi
done
left=("$work"/stopped/.frame-*)
[ "${#left[@]}" = 0 ] || fail "--frames-dir, SIGINT: left ${left[*]}"
[ -e "$work/stopped/frame-0003.png" ] || fail "--frames-dir, SIGINT: the frames written are gone"
[ -e "$work/stopped.png" ] && fail "--frames-dir, SIGINT: the last frame was written"
rm -rf "$work/stopped" err.txt

# --- Write failures: the previous output stays whole, only the demo's own
# temporary file goes, and the message gives the system's reason.

# A file size limit makes the write fail part-way, whoever runs the test.
# With SIGXFSZ ignored the write fails with EFBIG; with its default, the
# signal ends the demo, which must still clean up after itself.
echo old >out.png
(
    ulimit -f 20
    trap '' XFSZ
    exec "$demo" --frames 1 --size 400x400 --max-iterations 50 --no-serial --output out.png
) >/dev/null 2>err.txt
status=$?
[ "$status" = 1 ] || fail "file size limit: status $status, expected 1"
grep -q "File too large" err.txt || fail "file size limit: no reason given: $(cat err.txt)"
out_is_old || fail "file size limit: the previous out.png is gone"
[ -z "$(leftovers)" ] || fail "file size limit: left $(leftovers)"
(
    ulimit -f 20
    exec "$demo" --frames 1 --size 400x400 --max-iterations 50 --no-serial --output out.png
) >/dev/null 2>err.txt
status=$?
[ "$status" = $((128 + $(kill -l XFSZ))) ] || fail "SIGXFSZ: status $status, expected death by SIGXFSZ"
out_is_old || fail "SIGXFSZ: the previous out.png is gone"
[ -z "$(leftovers)" ] || fail "SIGXFSZ: left $(leftovers)"

# Character devices are written in place and never removed. Copies of
# /dev/full (always full) and /dev/null are made where we may (as root),
# so that a demo that does remove its output costs nothing; without the
# right to make them, the real devices, which we may not remove either.
# Each row: device|major minor|status|text expected on stderr.
devices=("full|1 7|1|No space left on device" "null|1 3|0|parallel run done")
for row in "${devices[@]}"; do
    IFS='|' read -r device numbers expected text <<<"$row"
    node=/dev/$device
    # shellcheck disable=SC2086 # major and minor are two arguments
    if mknod "$work/$device" c $numbers 2>/dev/null; then
        node=$work/$device
    else
        echo "note: cannot make device nodes here; writing to $node itself"
    fi
    "$demo" "${small[@]}" --output "$node" >/dev/null 2>err.txt
    status=$?
    [ "$status" = "$expected" ] || fail "$node: status $status, expected $expected"
    grep -q "$text" err.txt || fail "$node: expected '$text' in: $(cat err.txt)"
    [ -c "$node" ] || fail "$node was removed"
done

# A FIFO with a reader gets the whole picture. The reader is this shell,
# holding the FIFO open on fd 3 before the demo starts (a reader started in
# the background might come too late); the small picture fits in the pipe,
# and one read takes it all, to compare with the same picture as a file.
mkfifo "$work/pipe.fifo"
"$demo" "${small[@]}" --output "$work/as-file.png" >/dev/null 2>&1
exec 3<>"$work/pipe.fifo"
"$demo" "${small[@]}" --output "$work/pipe.fifo" >/dev/null 2>err.txt 3<&-
status=$?
dd iflag=nonblock bs=1M count=1 of=from-fifo.png <&3 2>/dev/null
exec 3<&-
[ "$status" = 0 ] || fail "FIFO with a reader: status $status: $(cat err.txt)"
cmp -s as-file.png from-fifo.png || fail "FIFO with a reader: not the picture written to a file"
[ -p "$work/pipe.fifo" ] || fail "FIFO with a reader: the FIFO was removed"

# A FIFO whose reader never reads: the write waits on the full pipe until
# the reader leaves (EPIPE, status 1) or a stop signal comes (status 143).
# The reader is this shell, holding the FIFO open on fd 3; the demo must not
# inherit that descriptor, or it would be a reader itself.
for ending in leave TERM; do
    exec 3<>"$work/pipe.fifo"
    # A fresh log: an old "parallel run done" would send us on too early.
    rm -f err.txt
    "$demo" --frames 1 --size 1000x1000 --max-iterations 50 --no-serial --output "$work/pipe.fifo" \
        >/dev/null 2>err.txt 3<&- &
    pid=$!
    pids+=("$pid")
    wait_for_text err.txt "parallel run done" || fail "FIFO, $ending: the render never ended"
    if [ "$ending" = leave ]; then
        exec 3<&-
    else
        kill -TERM "$pid"
    fi
    wait_bounded "$pid"
    exec 3<&-
    if [ "$ending" = leave ]; then
        [ "$status" = 1 ] || fail "FIFO, reader leaves: status $status, expected 1"
        grep -q "Broken pipe" err.txt || fail "FIFO, reader leaves: no reason: $(cat err.txt)"
    else
        [ "$status" = 143 ] || fail "FIFO, SIGTERM: status $status, expected 143"
    fi
    [ -p "$work/pipe.fifo" ] || fail "FIFO, $ending: the FIFO was removed"
done

# --- A signal during the write of a regular file. Stop signals cancel it
# with status 128 + the signal; others end the demo as they would. Either
# way the previous out.png stays as it was, and only SIGKILL, which nothing
# can catch, leaves the temporary file behind. The picture is large enough
# for its write to last far longer than it takes to send the signal. The
# status is 128 + the signal's number in each case: the demo's own exit
# status for a stop signal, the shell's report of the others.
for signal in INT TERM HUP USR1 KILL; do
    expected=$((128 + $(kill -l "$signal")))
    echo old >out.png
    rm -f err.txt
    # A shell without job control starts a background command with SIGINT
    # ignored, which the demo would then keep ignoring.
    env --default-signal=INT "$demo" --frames 1 --size 4000x4000 --max-iterations 50 --no-serial \
        --output out.png >/dev/null 2>err.txt &
    pid=$!
    pids+=("$pid")
    wait_for_text err.txt "parallel run done" || fail "SIG$signal: the render never ended"
    kill "-$signal" "$pid"
    wait_bounded "$pid"
    if [ "$status" = 0 ]; then
        fail "SIG$signal: the demo finished writing as if no signal had come"
    elif [ "$status" != "$expected" ]; then
        fail "SIG$signal: status $status, expected $expected: $(cat err.txt)"
    fi
    out_is_old || fail "SIG$signal: out.png is not the previous one"
    if [ "$signal" != KILL ] && [ -n "$(leftovers)" ]; then
        fail "SIG$signal: left $(leftovers)"
    fi
    rm -f .out.png.*
done

# --- A stop signal ignored by whoever started the demo, as nohup ignores
# SIGHUP, stays ignored. The ignored one is sent during the render, then
# one that is not: the status must name the second. Each row:
# ignored|sent after it.
for row in "HUP|TERM" "INT|TERM" "TERM|HUP"; do
    ignored=${row%%|*}
    other=${row#*|}
    rm -f err.txt
    env --ignore-signal="$ignored" "$demo" --frames 1 --size 6000x6000 --max-iterations 5000 \
        --threads 2 --no-serial --output "$work/ignored.png" >/dev/null 2>err.txt &
    pid=$!
    pids+=("$pid")
    wait_for_text err.txt "rendering" || fail "SIG$ignored ignored: the render never began"
    kill "-$ignored" "$pid"
    kill "-$other" "$pid"
    wait_bounded "$pid"
    expected=$((128 + $(kill -l "$other")))
    [ "$status" = "$expected" ] ||
        fail "SIG$ignored ignored, then SIG$other: status $status, expected $expected: $(cat err.txt)"
done
rm -f ignored.png

# --- Descriptors 0 to 2 closed at the start, as some supervisors leave
# them: the files the demo opens must not take their place, or its
# messages would go into the picture. Each row: the descriptors closed.
"$demo" "${small[@]}" --output "$work/open-fds.png" >/dev/null 2>&1
for closed in "0 1 2" "0 1" "1 2" "2"; do
    rm -f closed-fds.png
    # shellcheck disable=SC2016 # expanded by the inner shell
    bash -c 'for fd in $1; do eval "exec $fd>&-"; done; shift; exec "$@"' sh "$closed" \
        "$demo" "${small[@]}" --output "$work/closed-fds.png" >/dev/null 2>&1
    status=$?
    [ "$status" = 0 ] || fail "descriptors $closed closed: status $status"
    cmp -s open-fds.png closed-fds.png ||
        fail "descriptors $closed closed: not the picture written with them open"
    left=("$work"/.closed-fds.png.*)
    [ "${#left[@]}" = 0 ] || fail "descriptors $closed closed: left ${left[*]}"
done
rm -f open-fds.png closed-fds.png

# --- Progress off a terminal: a plain line now and then, and no carriage
# return or escape code anywhere, in renders long enough to show a line
# (stopped with SIGTERM once they have) and in a whole small run. The long
# ones are on two threads in blocks that end quickly, so that the stop is
# prompt: one large frame, told in rows, and a zoom of many small frames,
# told in frames. Each row: name|options.
progress='^trelm-demo: parallel: [0-9]+% \(([0-9]+ of 6000 rows|frame [0-9]+ of 9999)\), [0-9]+\.[0-9] s(, cancelling)?$'
long_renders=("frame|--frames 1 --size 6000x6000" "zoom|--frames 9999 --size 320x180")
for row in "${long_renders[@]}"; do
    name=${row%%|*}
    options=${row#*|}
    rm -f err.txt
    # shellcheck disable=SC2086 # the options are several words
    "$demo" $options --max-iterations 5000 --threads 2 --no-serial --output "$work/plain.png" \
        >out.txt 2>err.txt &
    pid=$!
    pids+=("$pid")
    wait_for_text err.txt " s$" || fail "plain progress, $name: no progress line: $(cat err.txt)"
    kill -TERM "$pid"
    wait_bounded "$pid"
    [ "$status" = 143 ] || fail "plain progress, $name: status $status after SIGTERM, expected 143"
    lines=$(grep "^trelm-demo: parallel: " err.txt)
    grep -Evq "$progress" <<<"$lines" && fail "plain progress, $name: a malformed line: $lines"
    mv err.txt "long-$name-err.txt"
    mv out.txt "long-$name-out.txt"
done
"$demo" "${small[@]}" --output "$work/plain.png" >small-out.txt 2>small-err.txt ||
    fail "plain progress: the small run failed: $(cat small-err.txt)"
for file in long-*.txt small-err.txt small-out.txt; do
    if LC_ALL=C grep -q $'[\r\x1b]' "$file"; then
        fail "plain progress: control characters in $file: $(cat -v "$file" | head -n 5)"
    fi
done
rm -f long-*.txt small-err.txt small-out.txt plain.png

# --- An unwritable stdout is a failure, told on stderr.
for what in summary help; do
    if [ "$what" = help ]; then
        "$demo" --help >/dev/full 2>err.txt
    else
        "$demo" "${small[@]}" --output "$work/stdout.png" >/dev/full 2>err.txt
    fi
    status=$?
    [ "$status" = 1 ] || fail "$what > /dev/full: status $status, expected 1"
    grep -q "standard output" err.txt || fail "$what > /dev/full: nothing said: $(cat err.txt)"
done

if [ "$failures" != 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all output cases passed"
