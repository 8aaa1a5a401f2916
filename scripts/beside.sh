#!/usr/bin/env bash
# Runs two stages of `make test` at once. The foreground stage runs as usual, its output shown
# as it comes; the background one runs at the lowest CPU priority, its output kept and printed
# once both have ended. The foreground stage (the end-to-end run) spends much of its time
# waiting on a window, a download's pace or a clock; the background one (a build) takes the
# cores it leaves idle and yields them the moment they are wanted, so the tests keep their pace.
#
#   scripts/beside.sh "<background command>" "<foreground command>"
#
# Exit status: 0 when both succeeded, else 1. An interrupt ends both.
#
# The background stage gets a process group of its own (job control, for it alone: the
# foreground stays in this script's group and gets an interrupt with it), so that an interrupt
# can end it whole; it stays in this session: the scheduler shares the processor between
# sessions first (autogroups), and a stage in a session of its own would get half of it,
# whatever its nice value.
set -uo pipefail
log=$(mktemp)
set -m
nice -n 19 bash -c "$1" >"$log" 2>&1 &
background=$!
set +m
trap 'kill -TERM -- "-$background" 2>/dev/null; rm -f "$log"; exit 130' INT TERM
bash -c "$2"
foreground_status=$?
wait "$background"
background_status=$?
trap - INT TERM
cat "$log"
rm -f "$log"
[ "$foreground_status" -eq 0 ] && [ "$background_status" -eq 0 ]
