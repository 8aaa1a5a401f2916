#!/usr/bin/env python3
"""Screenshots of the demo as a person meets it, taken headless (make demo-screens).

The test build of the launcher (automation allowed, as the end-to-end run builds it) against the
loopback service serving what `make demo` serves: the demo catalog with its large sample games
(qm_make_fixtures --demo ... --large) at the demo's pace (--release-rate demo). Driven by
WebKitWebDriver, it takes home, the all-games grid, a game's page, and a download in progress
(on the game's page and on the downloads screen, a few seconds in, so the speed and the
remaining time show), then pauses and cancels it. Screenshots: <screens>/demo-*.png.

Exits 0 when every screen was reached, 1 otherwise.
"""
import argparse
import base64
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "tests"))
from launcher_e2e_test import Driver, Failure, free_port, processes_of, wait  # noqa: E402

# At least so many of the catalog's pictures have arrived (those further down wait for a scroll).
IMAGES_LOADED = ("return [...document.images].filter((i) => i.src.startsWith('qmasset://') && i.complete"
                 " && i.naturalWidth > 0).length >= arguments[0];")


class Screens:
    def __init__(self, driver, folder):
        self.d, self.folder = driver, folder

    def shot(self, name):
        path = os.path.join(self.folder, f"demo-{name}.png")
        # The driver's screenshot waits for the view's next paint, which a still page may not
        # make: a one-pixel scroll there and back gives it one.
        for attempt in range(3):
            self.d.script("scrollBy(0, 1); requestAnimationFrame(() => scrollBy(0, -1));")
            try:
                data = self.d.call("GET", self.d.s("/screenshot"), timeout=20)
                break
            except OSError:
                if attempt == 2:
                    raise
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))
        print(f"  {path}", flush=True)

    def go(self, hash_):
        print(f"  -> {hash_}", flush=True)
        self.d.script("location.hash = arguments[0]", hash_)

    def images(self, at_least, what):
        try:
            wait(lambda: self.d.script(IMAGES_LOADED, at_least), 30, f"the pictures of {what}")
        except Failure as slow:  # the screenshot then shows how far they got
            print(f"  ({slow})", flush=True)
        time.sleep(1.5)  # the last pictures in the window, and their fade-in

    def action_state(self):
        return self.d.attribute(".detail__actions .btn--progress", "data-state")

    def run(self):
        self.d.wait_for(".hero__title", 60)
        self.images(5, "home")
        self.shot("home")
        self.go("#/games")
        self.d.wait_for(".grid .poster", 20)
        self.images(8, "the grid")
        self.shot("games")
        self.go("#/game/ember-hollow")
        self.d.wait_for(".detail__title", 20)
        self.images(4, "the game's page")
        self.shot("game")
        self.d.click('.detail__actions [data-action="install"]', 30)
        wait(lambda: self.action_state() == "downloading", 30, "the download")
        time.sleep(4)  # a few seconds of data: the speed and the remaining time settle
        self.shot("downloading-game")
        self.go("#/downloads")
        self.d.wait_for(".dl-active", 20)
        time.sleep(2)
        self.shot("downloading")
        self.go("#/game/ember-hollow")
        self.d.click('.detail__actions [data-control="pause"]', 20)
        wait(lambda: self.action_state() == "paused", 30, "the pause")
        self.shot("paused")
        self.d.click('.detail__actions [data-control="cancel"]', 20)
        self.d.wait_for('.detail__actions [data-action="install"]', 30)


def main():
    parser = argparse.ArgumentParser()
    for name in ("launcher", "fixtures", "pe-prefix", "driver", "server", "certs", "screens", "app-id"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("demo-screens: no display (run under xvfb-run)")
        return 1
    os.makedirs(args.screens, exist_ok=True)
    work = tempfile.mkdtemp(prefix="qm-demo-screens-")
    base = f"https://127.0.0.1:{args.port}"
    root = os.path.join(work, "service")
    subprocess.run([args.fixtures, "--demo", root, base, args.pe_prefix, "--large"], check=True)
    service = subprocess.Popen([sys.executable, args.server, "--root", root, "--cert-dir", args.certs, "--port",
                                str(args.port), "--release-rate", "demo"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    if not service.stdout.readline().startswith("ready "):
        print("demo-screens: the loopback service did not start")
        return 1
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "xdg"), WEBKIT_DISABLE_COMPOSITING_MODE="1",
               DBUS_SESSION_BUS_ADDRESS="disabled:", NO_AT_BRIDGE="1")
    port = free_port()
    driver = subprocess.Popen([args.driver, f"--port={port}"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    status = 1
    try:
        wait(lambda: socket.create_connection(("127.0.0.1", port), timeout=1).close() or True, 10, "the driver")
        d = Driver(port)
        d.session(args.launcher, ["--automation"])
        Screens(d, args.screens).run()
        status = 0
    except Exception as error:  # noqa: BLE001 - the reason ends the run
        traceback.print_exc()
        print(f"demo-screens: FAILED: {error}")
    finally:
        driver.terminate()
        driver.wait(timeout=10)
        for pid in processes_of(os.path.realpath(args.launcher)):
            os.kill(pid, signal.SIGTERM)
        service.terminate()
        service.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
