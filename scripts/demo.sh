#!/usr/bin/env bash
# make demo: a demo build of the launcher against the loopback test service.
#
# Builds (in build/demo) the launcher configured for the service on 127.0.0.1:$QM_DEMO_PORT,
# trusting the service's test CA and the test keys that sign its sample games and its sample
# launcher update; makes the sample games (one small Windows program per game, opening a
# window with its title, run through Wine, and 20 to 48 MB of data), their pictures and the
# catalog; signs a launcher update (the same program at version 1.0.1) with a key made here;
# starts the service (archives at the demo's pace), then the launcher. Each long step says
# what it does as it starts. Closing the launcher stops the service.
#
# A warm run redoes nothing whose inputs have not changed: the page is built again only when
# its sources or packages changed, and the games, pictures and signed update are made again
# only when the programs that make them did (build/demo/*.inputs hold the inputs' digests).
# The launcher's copy in build/demo/run is replaced only when the build differs from it.
#
# While a demo is open (it holds build/demo/demo.lock, taken before anything is installed or
# built), another `make demo` touches nothing of it: it starts the launcher once more, whose single-instance guard brings the open window to
# the front, says so in one line and ends with 0. One started while the first is still being
# prepared waits for the first window.
#
# The demo keeps its own data folder (~/.local/share/org.quelmoria.launcher.demo) and its own
# Wine prefix (build/demo/wine), so it touches nothing of a real installation.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
demo=$root/build/demo
build=$demo/build
port=${QM_DEMO_PORT:-18443}
jobs=${JOBS:-$(nproc)}
base="https://127.0.0.1:$port"

say() { printf 'demo: %s\n' "$*"; }

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display (DISPLAY or WAYLAND_DISPLAY): the launcher needs a desktop session" >&2
  exit 1
fi
mkdir -p "$demo"

# Whether the demo's launcher runs: a process of build/demo/run/quelmoria.
open_launcher() {
  [ -n "$(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$demo/run/quelmoria" -print -quit 2>/dev/null)" ]
}
# Held for the whole demo, by this shell only (every child is started without it): a game the
# launcher started must not keep it after the demo ends.
exec 9>>"$demo/demo.lock"
if ! flock -n 9; then
  open_launcher || say "another make demo is preparing the demo; waiting for its window"
  until open_launcher || flock -n 9; do sleep 0.5; done
  if open_launcher; then
    # The guard hands this start over to the open launcher, which comes to the front.
    "$demo/run/quelmoria" 9>&- >/dev/null 2>&1 || true
    say "a demo is already open: its window was brought to the front (nothing was rebuilt)"
    exit 0
  fi
  # The other run ended before opening its window: this one goes on as the demo.
fi
# The packages, under the lock: two runs started side by side must not install at once.
scripts/install-deps.sh
make -s --no-print-directory ui/node_modules/.package-lock.json

# The digest of the files (or folders) named: what a step was made from.
inputs_digest() {
  { find "$@" -type f -print0 2>/dev/null || true; } | LC_ALL=C sort -z | xargs -0 -r sha256sum | sha256sum |
    cut -d' ' -f1
}
# Whether the stamp `$1` holds exactly `$2`.
stamp_is() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

# The page (ui/dist, packed into the launcher): built when its inputs changed since the build
# the stamp records, or when ui/dist is no longer that build's output.
page_inputs=$(inputs_digest ui/src ui/index.html ui/first-frame.css ui/package.json ui/package-lock.json \
  ui/vite.config.ts ui/tsconfig.json ui/node_modules/.package-lock.json)
page_stamp="$page_inputs $(inputs_digest ui/dist)"
if stamp_is "$demo/page.inputs" "$page_stamp"; then
  say "the page is up to date (its sources have not changed)"
else
  say "building the page (type check, then Vite into ui/dist; a few seconds)"
  rm -f "$demo/page.inputs"
  (cd ui && npm run --silent build)
  echo "$page_inputs $(inputs_digest ui/dist)" >"$demo/page.inputs"
fi

# The update-signing key pair of the demo; its secret half never leaves build/demo.
mkdir -p "$demo/keys"
if ! [ -f "$demo/keys/update.key" ]; then
  minisign -G -W -p "$demo/keys/update.pub" -s "$demo/keys/update.key" >/dev/null
fi
update_key=$(base64 -w0 < "$demo/keys/update.pub")

say "[1/4] building the sample games' tools: the core, the catalog maker and one small Windows
        program per game (first run: a few minutes; later runs: seconds)"
# Configured again only when these settings change: the build itself runs CMake again when
# the project's CMake files change.
configure=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BENCH=OFF
  -DQM_SERVICE_BASE="$base" -DQM_UPDATE_PUBKEY="$update_key" -DQM_EXTRA_CA_FILE="$demo/certs/ca.pem"
  -DQM_APP_ID=org.quelmoria.launcher.demo -DQM_NEXT_VERSION=1.0.1)
if ! [ -f "$build/build.ninja" ] || ! stamp_is "$demo/configure.inputs" "${configure[*]}"; then
  rm -f "$demo/configure.inputs"
  cmake -S . -B "$build" "${configure[@]}" >/dev/null
  echo "${configure[*]}" >"$demo/configure.inputs"
fi
cmake --build "$build" -j "$jobs" --target qm_make_fixtures qm_pe_fixtures
# The launcher trusts the keys that sign the sample games: the catalog maker holds them. The
# second configure only sets them (once: later runs find them in place), and the second build
# compiles only what the first did not need (the shell, the engine, the packed page).
release_keys=$("$build/testing/qm_make_fixtures" --key-list)
if ! grep -qxF "QM_RELEASE_KEYS:STRING=$release_keys" "$build/CMakeCache.txt"; then
  cmake -S . -B "$build" -DQM_RELEASE_KEYS="$release_keys" >/dev/null
fi
say "[2/4] building the launcher for $base: the shell, the engine and the packed page (first
        run: a few minutes; later runs: seconds)"
cmake --build "$build" -j "$jobs" --target quelmoria quelmoria-next

# The games, their pictures and the catalog are a function of the programs that make them, of
# the service's address and of the day (the catalog is dated when it is made, and the page
# tells new games by that date); the signed update, of the new build and the update key. Each
# is made again only when one of its inputs changed (a stamp written last: a run cut short
# leaves none, and the next run makes that part again).
games_stamp="$(inputs_digest "$build/testing/qm_make_fixtures" "$build/testing/pe") $base $(date -u +%F)"
update_stamp="$(inputs_digest "$build/src/quelmoria-next" "$demo/keys/update.pub") $base"
if stamp_is "$demo/games.inputs" "$games_stamp"; then
  say "[3/4] the sample games and their pictures are up to date"
else
  say "[3/4] making the sample games (eight signed archives of 20 to 48 MB) and their pictures
        (about ten seconds)"
  rm -f "$demo/games.inputs" "$demo/update.inputs"
  rm -rf "$demo/service"
  "$build/testing/qm_make_fixtures" --demo "$demo/service" "$base" "$build/testing/pe/demo-" --large
  echo "$games_stamp" >"$demo/games.inputs"
fi
if ! stamp_is "$demo/update.inputs" "$update_stamp"; then
  say "      signing the launcher update (version 1.0.1)"
  rm -f "$demo/update.inputs"
  mkdir -p "$demo/service/updates"
  cp "$build/src/quelmoria-next" "$demo/service/updates/quelmoria-1.0.1"
  minisign -S -s "$demo/keys/update.key" -m "$demo/service/updates/quelmoria-1.0.1" \
    -x "$demo/service/updates/quelmoria-1.0.1.minisig" -t "quelmoria 1.0.1 linux x86_64" >/dev/null
  python3 - "$demo/service" "$base" <<'PY'
import base64, json, sys
folder, base = sys.argv[1], sys.argv[2]
signature = base64.b64encode(open(f"{folder}/updates/quelmoria-1.0.1.minisig", "rb").read()).decode()
json.dump({"version": "1.0.1", "notes": "Version de démonstration : la mise à jour se télécharge, se vérifie et s'installe.",
           "pub_date": "2026-12-01T12:00:00Z", "url": f"{base}/updates/quelmoria-1.0.1", "signature": signature},
          open(f"{folder}/launcher-update.json", "w"))
PY
  echo "$update_stamp" >"$demo/update.inputs"
fi

# The launcher runs from a copy: its self-update replaces the file it runs from. The copy is
# replaced (never written in place) and only when the build differs from it.
mkdir -p "$demo/run"
if ! cmp -s "$build/src/quelmoria" "$demo/run/quelmoria"; then
  cp "$build/src/quelmoria" "$demo/run/quelmoria.new"
  mv -f "$demo/run/quelmoria.new" "$demo/run/quelmoria"
fi

say "[4/4] starting the loopback service on $base"
# Archives at the demo's pace (2 MB/s), so that a download shows its progress, speed and
# remaining time for long enough to pause or cancel it.
python3 testing/service/server.py --root "$demo/service" --cert-dir "$demo/certs" --port "$port" \
  --max-lifetime 0 --release-rate demo >"$demo/service.log" 2>&1 9>&- &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q '^ready ' "$demo/service.log" && break
  if ! kill -0 "$service" 2>/dev/null; then
    # The service says in one line why it cannot listen; anything else it wrote is in its log.
    reason=$(grep -m1 '^cannot listen on ' "$demo/service.log" || true)
    if [ -n "$reason" ]; then
      echo "demo: the service did not start: $reason (set QM_DEMO_PORT to a free port)" >&2
    else
      echo "demo: the service did not start (see $demo/service.log)" >&2
    fi
    exit 1
  fi
  sleep 0.1
done

# Only for the demo's own processes, so the terminal stays readable:
# - Wine: no debug channels, no menu entries written to the home folder, no crash dialog, and
#   no offer to download Mono or Gecko when its prefix is first made (the games need neither);
# - without a session bus (a bare X server, a root shell), GSettings keeps its values in memory
#   (dconf would warn at each write it cannot make) and GTK does not look for an accessibility
#   bus (it would warn that there is none). A desktop session keeps both.
export WINEPREFIX="$demo/wine" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d"
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && ! [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
  export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
fi
# Wine makes its prefix on first use and reports it on the terminal (even with no debug
# channel); made here once, its report goes to a file and the first game starts at once.
if ! [ -f "$WINEPREFIX/system.reg" ] && command -v wineboot >/dev/null 2>&1; then
  say "preparing Wine for the sample games (first run only, under a minute)"
  if wineboot --init >"$demo/wine-setup.log" 2>&1; then
    wineserver -w >/dev/null 2>&1 || true  # the prefix is written when Wine's server ends
  else
    say "Wine's set-up failed (see $demo/wine-setup.log): the games may not start"
  fi
fi
say "opening the launcher: install a game, watch it download, pause, resume, cancel, play it.
        Close the window to end the demo. The launcher's own log:
        ${XDG_DATA_HOME:-$HOME/.local/share}/org.quelmoria.launcher.demo/Logs"
status=0
"$demo/run/quelmoria" 9>&- || status=$?
say "the launcher ended ($status); stopping the service"
exit "$status"
