#!/usr/bin/env bash
# make test-e2e: the launcher end to end in its real window (src/tests/launcher_e2e_test.py).
#
# The end-to-end programs (src/CMakeLists.txt: the launcher and its next version as test builds,
# automation allowed) are built in the plain build's tree, build/release, configured as `make
# build` configures it: they share its core, shell libraries and packed page, so that `make test`
# compiles those once. They point at the loopback service on 127.0.0.1:$QM_E2E_PORT with the
# service's test CA, the test release keys and an update key made here (its secret half stays
# in build/e2e, with the service's certificates); then CTest runs the journeys under Xvfb.
# With --bench: the same programs, then the launcher's start and memory benchmark
# (src/bench/launcher_bench.py) in place of the journeys; with --demo-screens, screenshots of
# the demo's screens (testing/tools/demo_screens.py) in place of the journeys.
set -euo pipefail
cd "$(dirname "$0")/.."
e2e=$PWD/build/e2e
build=$PWD/build/release
port=${QM_E2E_PORT:-18543}
jobs=${JOBS:-$(nproc)}

mkdir -p "$e2e/keys"
if ! [ -f "$e2e/keys/update.key" ]; then
  minisign -G -W -p "$e2e/keys/update.pub" -s "$e2e/keys/update.key" >/dev/null
fi
update_key=$(base64 -w0 < "$e2e/keys/update.pub")

# The release keys the programs trust are those that sign the test games: the fixture maker
# holds them, so it is built first.
if ! [ -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j "$jobs" --target qm_make_fixtures qm_pe_fixtures
release_keys=$("$build/testing/qm_make_fixtures" --key-list)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQM_E2E_SERVICE_BASE="https://127.0.0.1:$port" -DQM_E2E_RELEASE_KEYS="$release_keys" \
  -DQM_E2E_UPDATE_PUBKEY="$update_key" -DQM_E2E_EXTRA_CA_FILE="$e2e/certs/ca.pem" \
  -DQM_E2E_UPDATE_KEY="$e2e/keys/update.key" -DQM_E2E_APP_ID=org.quelmoria.launcher.e2e \
  -DQM_E2E_NEXT_VERSION=1.0.1 >/dev/null
cmake --build "$build" -j "$jobs" --target quelmoria-e2e quelmoria-e2e-next qm_update_fixtures
launcher=$build/src/e2e/quelmoria
if [ "${1:-}" = "--bench" ]; then
  # The reference: Chromium with the page and its development fake (ui/dist-fake, make test-ui-browser).
  # The launcher decides on compositing itself (off without a GPU), as it does on a user's machine.
  exec xvfb-run -a -s "-screen 0 1600x1000x24" \
    python3 src/bench/launcher_bench.py --launcher "$launcher" \
    --fixtures "$build/testing/qm_make_fixtures" --driver "$(command -v WebKitWebDriver)" \
    --server testing/service/server.py --port "$port" --certs "$e2e/certs" --app-id org.quelmoria.launcher.e2e \
    --chromium "$(command -v chromium || true)" --fake-page ui/dist-fake
fi
if [ "${1:-}" = "--demo-screens" ]; then
  # The demo's catalog, large games and pace in the same test build: screenshots of home, the
  # grid, a game and a download in progress (testing/tools/demo_screens.py).
  exec xvfb-run -a -s "-screen 0 1600x1000x24" \
    python3 testing/tools/demo_screens.py --launcher "$launcher" \
    --fixtures "$build/testing/qm_make_fixtures" --pe-prefix "$build/testing/pe/e2e-" \
    --driver "$(command -v WebKitWebDriver)" --server testing/service/server.py --port "$port" \
    --certs "$e2e/certs" --app-id org.quelmoria.launcher.e2e --screens "$PWD/build/e2e-screens"
fi
cd "$build" && ctest --output-on-failure -R '^launcher_e2e$'
