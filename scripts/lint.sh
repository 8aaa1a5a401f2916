#!/usr/bin/env bash
# make lint: the C++ layout (.clang-format), clang-tidy's checks over the core and the shell,
# and the page's strict type check and ESLint. Every part runs; the run fails when any part
# finds something. The page's part needs its npm packages (make ui installs them).
set -uo pipefail
cd "$(dirname "$0")/.."
status=0
scripts/format.sh --check || status=1
scripts/tidy.sh || status=1
if (cd ui && npm run --silent lint); then echo "ui lint: no findings"; else status=1; fi
if [ $status -ne 0 ]; then echo "lint: FAILED"; else echo "lint: passed"; fi
exit $status
