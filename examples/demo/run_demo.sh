#!/bin/sh
# The build target run-demo, the end of `cmake --workflow --preset demo`:
# says where trelm-demo is, so that it can be run again with other options,
# then runs it with its defaults on the user's terminal.
#   run_demo.sh <path to trelm-demo> <source directory>
#
# Ninja runs this in its console pool, with the terminal as stdout and
# stderr, but cmake --workflow starts each step with /dev/null as stdin, even
# from a terminal. When the output goes to a terminal and stdin does not come
# from one, the keys are read from the controlling terminal instead. Without
# a terminal (CI, a pipe) the demo gets what it was given, shows plain
# progress lines and takes no keys.
demo=$1
source_dir=$2
case $demo in
"$source_dir"/*) shown=${demo#"$source_dir"/} ;;
*) shown=$demo ;;
esac
echo "run-demo: trelm-demo is $shown (try --help)"

if [ ! -t 0 ] && [ -t 2 ] && (: </dev/tty) 2>/dev/null; then
    "$demo" </dev/tty
else
    "$demo"
fi
status=$?
# q or Ctrl-C (status 130): the user stopped the demo, and the demo said so.
# The build did not fail, and should not read as if it had.
if [ "$status" = 130 ]; then
    echo "run-demo: the demo was cancelled; the build is complete"
    exit 0
fi
exit "$status"
