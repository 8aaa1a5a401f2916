#!/usr/bin/env bash
# Runs every libFuzzer target in a build folder for a bounded time, in parallel.
# Usage: run-fuzzers.sh <build-dir> [seconds]
# A target fails the run on any crash, hang, leak or sanitizer report.
set -uo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$build"/core/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then echo "fuzz: no targets"; exit 0; fi

pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/core/fuzz/seeds/$name" ] && seeds=("$root/core/fuzz/seeds/$name")
  ( cd "$build" && "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 "$corpus" "${seeds[@]}" >"$build/$name.log" 2>&1 ) &
  pids+=("$!:$name")
done

failed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz: $name ok ($(grep -c . "$build/$name.log") log lines)"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$build/$name.log"; failed=1
  fi
done
exit $failed
