#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy's checks) over the core's and the shell's sources with the
# compile database the build writes, in parallel, and ends on a summary by check. Exit 1 on
# any finding, 2 when it cannot run.
#
#   scripts/tidy.sh                  the sources of the core, the shell and the test tools
#                                    (what make lint and make test check; not the test suites)
#   scripts/tidy.sh REGEX...         only the sources whose path matches one of the REGEXes
#                                    (scripts/tidy.sh /tests/ checks the test suites)
#
# QM_TIDY_BUILD names the build folder (default build/tidy, configured file by file: the other
# builds compile a few files to an object, which hides the files themselves from clang-tidy); it
# is configured when it is not yet configured so, and the page tables the shell includes are
# generated in it.
# A finding that is wrong gets `// NOLINT(check): reason` on its line, never a wider switch-off.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${QM_TIDY_BUILD:-build/tidy}
jobs=${JOBS:-$(nproc)}

# clang-tidy 22: the same checks take a third of version 14's time, whose matchers also walk
# every declaration of the system's headers.
tidy=clang-tidy-22
command -v "$tidy" >/dev/null 2>&1 || tidy=clang-tidy
runner=$(command -v run-clang-tidy-22 || command -v run-clang-tidy || true)
if ! command -v "$tidy" >/dev/null 2>&1; then
  echo "tidy: clang-tidy not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

# Configured file by file, also when an older tree was configured with batches: its database
# would name only the batches.
if ! [ -f "$build/compile_commands.json" ] || ! grep -qx 'QM_UNITY_BUILD:BOOL=OFF' "$build/CMakeCache.txt"; then
  echo "tidy: configuring $build for its compile database"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_UNITY_BUILD=OFF >/dev/null 2>&1
fi
# Headers made at build time that the shell's sources include (the packed page tables).
generated=()
for h in src/qm_page_assets.h src/qm_placeholder_assets.h; do
  if grep -q "$h" "$build/build.ninja" 2>/dev/null; then generated+=("$h"); fi
done
if [ ${#generated[@]} -gt 0 ]; then
  cmake --build "$build" --target "${generated[@]}" -j "$jobs" >/dev/null 2>&1
fi

# Sources of core/, src/ and testing/ in the database (not the generated ones in the build folder).
# The suites are left out by default: on a two-core machine they would double the time of
# make test for findings that can only be in test code.
# clang-tidy checks a file once per compile command the database holds for it, and a tree that
# builds a source into two programs (the end-to-end programs beside the release one) holds two:
# the run gets a database of its own with each file's first command only.
out=$(mktemp)
db=$(mktemp -d)
trap 'rm -rf "$out" "$db"' EXIT
patterns=("$@")
[ ${#patterns[@]} -gt 0 ] || patterns=("^$root/(core/src|src/(?!tests/)|testing/tools)/")
mapfile -t files < <(python3 - "$build/compile_commands.json" "$db/compile_commands.json" "$root" "${patterns[@]}" <<'PY'
import json, re, sys
db, once, root, patterns = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
seen = set()
entries = []
for entry in json.load(open(db)):
    f = entry["file"]
    if not any(f.startswith(f"{root}/{d}/") for d in ("core", "src", "testing")):
        continue
    if f in seen or not any(re.search(p, f) for p in patterns):
        continue
    seen.add(f)
    entries.append(entry)
    print(f)
json.dump(entries, open(once, "w"))
PY
)
if [ ${#files[@]} -eq 0 ]; then
  echo "tidy: no source matches ${patterns[*]}" >&2
  exit 2
fi

header_filter="^$root/(core|src|testing|bench)/"
if [ -n "$runner" ]; then
  # run-clang-tidy takes regexes: one anchored alternative per file.
  "$runner" -quiet -j "$jobs" -p "$db" -clang-tidy-binary "$(command -v "$tidy")" \
    -header-filter "$header_filter" "${files[@]/#/^}" >"$out" 2>/dev/null || true
else
  printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 4 "$tidy" -quiet -p "$db" \
    --header-filter="$header_filter" >"$out" 2>/dev/null || true
fi

# One line per finding, each once (a header's finding comes back from every file including
# it); only findings in the tree, never in the system's or GoogleTest's headers.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -E "^$root/.*: (warning|error): " \
  | grep -vE "^$root/build/" | sort -u || true)
if [ -n "$findings" ]; then
  printf '%s\n' "$findings" | sed "s|^$root/||"
  echo "tidy: findings by check:"
  printf '%s\n' "$findings" | sed -n 's/.*\[\([^]]*\)\]$/\1/p' | sed 's/,-warnings-as-errors//' | sort | uniq -c | sort -rn | sed 's/^/  /'
  echo "tidy: $(printf '%s\n' "$findings" | wc -l) findings in ${#files[@]} files"
  exit 1
fi
if grep -qE "error: " "$out"; then
  sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -E "error: " | head -20
  echo "tidy: clang-tidy failed" >&2
  exit 2
fi
echo "tidy: ${#files[@]} files, no findings"
