#!/usr/bin/env bash
# Runs two stages of `make test` at once. The foreground stage runs as usual, its output shown
# as it comes; the background one runs at the lowest CPU priority, its output kept and printed
# once both have ended. The foreground stages (the browser and end-to-end tests) spend most of
# their time waiting on a browser, a window or a clock; the background one (clang-tidy, a
# build) takes the cores they leave idle and yields them the moment they are wanted, so the
# tests keep their pace and the pair takes little more than the longer of the two.
#
#   scripts/beside.sh "<background command>" "<foreground command>"
#
# Exit status: 0 when both succeeded, else 1. An interrupt ends both.
set -uo pipefail
log=$(mktemp)
setsid -w nice -n 19 bash -c "$1" >"$log" 2>&1 &
background=$!
trap 'kill -TERM -- "-$background" 2>/dev/null; rm -f "$log"; exit 130' INT TERM
bash -c "$2"
foreground_status=$?
wait "$background"
background_status=$?
trap - INT TERM
cat "$log"
rm -f "$log"
[ "$foreground_status" -eq 0 ] && [ "$background_status" -eq 0 ]
