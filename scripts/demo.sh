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
if ! [ -f ui/dist/index.html ]; then
  echo "demo: the page is not built (make ui)" >&2
  exit 1
fi

# The update-signing key pair of the demo; its secret half never leaves build/demo.
mkdir -p "$demo/keys"
if ! [ -f "$demo/keys/update.key" ]; then
  minisign -G -W -p "$demo/keys/update.pub" -s "$demo/keys/update.key" >/dev/null
fi
update_key=$(base64 -w0 < "$demo/keys/update.pub")

say "[1/4] building the sample games' tools: the core, the catalog maker and one small Windows
        program per game (first run: a few minutes; later runs: seconds)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BENCH=OFF \
  -DQM_SERVICE_BASE="$base" -DQM_UPDATE_PUBKEY="$update_key" -DQM_EXTRA_CA_FILE="$demo/certs/ca.pem" \
  -DQM_APP_ID=org.quelmoria.launcher.demo -DQM_NEXT_VERSION=1.0.1 >/dev/null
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

say "[3/4] making the sample games (eight signed archives of 20 to 48 MB), their pictures and
        the signed launcher update (about half a minute)"
rm -rf "$demo/service"
"$build/testing/qm_make_fixtures" --demo "$demo/service" "$base" "$build/testing/pe/demo-" --large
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

# The launcher runs from a copy: its self-update replaces the file it runs from.
mkdir -p "$demo/run"
cp "$build/src/quelmoria" "$demo/run/quelmoria"

say "[4/4] starting the loopback service on $base"
# Archives at the demo's pace (2 MB/s), so that a download shows its progress, speed and
# remaining time for long enough to pause or cancel it.
python3 testing/service/server.py --root "$demo/service" --cert-dir "$demo/certs" --port "$port" \
  --max-lifetime 0 --release-rate demo >"$demo/service.log" 2>&1 &
service=$!
trap 'kill "$service" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q '^ready ' "$demo/service.log" && break
  if ! kill -0 "$service" 2>/dev/null; then
    echo "demo: the service did not start (port $port taken? set QM_DEMO_PORT):" >&2
    cat "$demo/service.log" >&2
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
"$demo/run/quelmoria" || status=$?
say "the launcher ended ($status); stopping the service"
exit "$status"
