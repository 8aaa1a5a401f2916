#!/usr/bin/env bash
# Formats the C++ sources with .clang-format, or with --check only reports the files that
# differ from it (and fails then). Files: every tracked .cc and .h under core/, src/,
# testing/ and bench/; none of them is generated or copied from elsewhere (the generated
# sources live in the build folders). With file arguments, only those files.
#
#   scripts/format.sh            rewrite the files in place
#   scripts/format.sh --check    list the files that differ; exit 1 when there are any
#
# The layout depends on clang-format's version: the tree is kept with Debian 12's
# clang-format 14 (scripts/install-deps.sh). CLANG_FORMAT names another binary.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi

clang_format=${CLANG_FORMAT:-}
if [ -z "$clang_format" ]; then
  if command -v clang-format-14 >/dev/null 2>&1; then clang_format=clang-format-14; else clang_format=clang-format; fi
fi
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format: $clang_format not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
version=$("$clang_format" --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [ "$version" != "14" ]; then
  echo "format: warning: $clang_format is version $version; the tree is kept with version 14" >&2
fi

files=()
if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'core/*.cc' 'core/*.h' 'src/*.cc' 'src/*.h' \
    'testing/*.cc' 'testing/*.h' 'bench/*.cc' 'bench/*.h')
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no files" >&2
  exit 2
fi
jobs=${JOBS:-$(nproc)}

if [ $check -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -n 16 "$clang_format" -i --style=file
  echo "format: ${#files[@]} files formatted"
  exit 0
fi

# One clang-format per file (the first difference is enough to name it), in parallel; the
# names of the files that differ come out on stdout.
differ=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -I{} sh -c \
  '"$0" --style=file --dry-run -Werror --ferror-limit=1 "$1" >/dev/null 2>&1 || echo "$1"' "$clang_format" {} \
  | sort)
if [ -n "$differ" ]; then
  count=$(printf '%s\n' "$differ" | wc -l)
  printf '%s\n' "$differ" | sed 's/^/  /'
  echo "format: $count of ${#files[@]} files differ from .clang-format (scripts/format.sh rewrites them;" \
    "$clang_format --dry-run <file> shows where)"
  exit 1
fi
echo "format: ${#files[@]} files match .clang-format"
