#!/usr/bin/env python3
"""The launcher end to end, in its real window, driven by WebKitWebDriver.

A test build of the launcher (automation allowed) configured for the loopback service on
127.0.0.1:<port>, trusting the service's CA, the test release keys and the test update key.
The service serves the demo catalog (eight signed games whose programs open a window for 3 s,
images, categories) and offers the launcher update (quelmoria-next, signed here with minisign).

First, in a launcher of its own: the page's web process killed before the page's first load
(its document held unanswered, three times: the launcher loads the page again after the first
two deaths, the third brings the native notice, whose reload button brings the page up); then,
with the page up, killed twice (SIGKILL, 3 s apart), the page back each time and answering a
real click (xdotool), then a third time within the minute: the native notice instead, whose
reload button brings the page back.

Journeys, in one session: start; the catalog and its images through qmasset; install a game
and watch its progress; pause, resume, cancel; install again to the end; play it (Wine) and
see it exit; verify; change the language; move the library (with the game) to another folder;
clear the cache; uninstall; a second start brings the window back and ends with 0 (then twenty
more in a row), and one from another X display says so there and in the log; a launcher whose
data folder is on an exFAT drive (FUSE, no sockets) starts and is found by a second start; a reload of the page in the middle of a download (the page follows it to its
end); 1,000 commands sent at once during a download (every one answers, the page keeps
painting); no content security policy violation in the page; then the self-update: signed
builds it must refuse (the running version's own build offered as 9.9.9, a build signed for
another target), signed builds for this machine that cannot start here (the new build with a
program loader that does not exist, a program needing a library the system lacks, an x86-64
shared object: each is downloaded, then refused at install before it replaces anything; the
running program keeps running, the install failure shown), and at last the signed newer
build, which it downloads and installs, restarting as 1.0.1 in the same process with none of
the old image's sockets and no zombie left. Screenshots go to <screens>.

Exits 0 on success, 1 on failure, 77 to skip (no display, no driver, no Wine).
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

VERSION_NEXT = "1.0.1"
# Longer than the page's double-click interval (500 ms).
AIM_SECONDS = 0.6
DOWNLOAD_FAILED = "Le téléchargement de la mise à jour a échoué. Nouvelle tentative plus tard."
INSTALL_FAILED = "L'installation de la mise à jour a échoué. QUELMORIA continue avec la version actuelle."


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """The few WebDriver calls the journeys need."""

    def __init__(self, port):
        self.port = port
        self.sid = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        url = f"http://127.0.0.1:{self.port}{path}"
        request = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.load(response)["value"]
        except urllib.error.HTTPError as error:
            value = json.load(error)["value"]
            raise Failure(f"{method} {path}: {value.get('error')}: {value.get('message')}")

    def session(self, binary, args):
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}, timeout=120)
        self.sid = value["sessionId"]

    def s(self, path):
        return f"/session/{self.sid}{path}"

    def script(self, source, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self.call("POST", self.s("/execute/async"), {"script": source, "args": list(args)})

    def find(self, css):
        try:
            found = self.call("POST", self.s("/element"), {"using": "css selector", "value": css})
        except Failure:
            return None
        return next(iter(found.values()))

    def click(self, css, timeout=20):
        element = self.wait_for(css, timeout)
        # A person takes a moment to aim at a control just drawn; the page's task and game
        # controls ignore pointer clicks for a double click's interval after they appear.
        time.sleep(AIM_SECONDS)
        try:
            self.call("POST", self.s(f"/element/{element}/click"), {})
        except Failure:
            # Covered or moving (a toast, an animation): the page's own click still counts.
            self.script("document.querySelector(arguments[0]).click()", css)

    def wait_for(self, css, timeout=20):
        return wait(lambda: self.find(css), timeout, f"element {css}")

    def text(self, css):
        return self.script("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def attribute(self, css, name):
        return self.script("const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null;",
                           css, name)

    def screenshot(self, path):
        data = self.call("GET", self.s("/screenshot"))
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def invoke(self, command, args=None):
        """A command through the page's bridge, as the page sends it."""
        return self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.qm.postMessage({cmd: arguments[0], args: arguments[1]})"
            ".then((v) => done({ok: v}), (e) => done({error: e.message}));", command, args or {})


def wait(probe, timeout, what, interval=0.1):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = probe()
        except (Failure, OSError) as error:
            last = error
        else:
            if last:
                return last
        time.sleep(interval)
    raise Failure(f"timed out waiting for {what} (last: {last!r})")


def processes_of(binary):
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.readlink(f"/proc/{pid}/exe").removesuffix(" (deleted)") == binary:
                    found.append(int(pid))
            except OSError:
                pass
    return found


def sign_updates(args, folder, base):
    """The update documents the service is made to offer, by name: each build signed with the update
    key and the trusted comment "quelmoria <version> <target> <arch>" the launcher checks."""
    updates = os.path.join(folder, "updates")
    os.makedirs(updates, exist_ok=True)

    def signed(name, program, version, offered, target="linux"):
        path = os.path.join(updates, name)
        with open(path, "wb") as f:
            f.write(program)
        subprocess.run(["minisign", "-S", "-s", args.update_key, "-m", path, "-x", path + ".minisig",
                        "-t", f"quelmoria {version} {target} x86_64"], check=True, stdout=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        return {"version": offered, "notes": "Mise à jour de test", "url": f"{base}/updates/{name}",
                "signature": signature}

    with open(args.next, "rb") as f:
        next_build = f.read()
    with open(args.launcher, "rb") as f:
        running_build = f.read()
    # The new build with a program loader that does not exist: a valid program for this machine
    # whose execv fails (ENOENT) once it has replaced the launcher.
    loader = b"/lib64/ld-linux-x86-64.so.2\0"
    if loader not in next_build:
        raise Failure("the new build names no program loader to break")
    no_loader = next_build.replace(loader, b"/lib64/ld-linux-x86-64.so.X\0", 1)
    # Built by testing/CMakeLists.txt: a program that needs a library this system lacks, and
    # a shared object; both pass for programs of this machine by their ELF header.
    unstartable = {}
    for name in ("needs-absent-library", "shared-object.so", "aborts-after-check", "hangs-after-check"):
        with open(os.path.join(args.bad_updates, name), "rb") as f:
            unstartable[name] = f.read()
    return {
        "older build": signed("quelmoria-1.0.0", running_build, "1.0.0", "9.9.9"),
        "another target": signed("quelmoria-windows", next_build, VERSION_NEXT, VERSION_NEXT, target="windows"),
        "no loader": signed("quelmoria-no-loader", no_loader, VERSION_NEXT, VERSION_NEXT),
        "missing library": signed("quelmoria-missing-library", unstartable["needs-absent-library"], VERSION_NEXT,
                                  VERSION_NEXT),
        "shared object": signed("quelmoria-shared-object", unstartable["shared-object.so"], VERSION_NEXT,
                                VERSION_NEXT),
        "good": signed(f"quelmoria-{VERSION_NEXT}", next_build, VERSION_NEXT, VERSION_NEXT),
        # Both answer the self-check as the next version, then never show a page.
        "aborts in its start": signed("quelmoria-aborts", unstartable["aborts-after-check"], VERSION_NEXT,
                                      VERSION_NEXT),
        "hangs before its window": signed("quelmoria-hangs", unstartable["hangs-after-check"], VERSION_NEXT,
                                          VERSION_NEXT),
    }


def socket_inodes(pid):
    """The sockets a process holds, by inode."""
    found = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:"):
                found.add(link)
    except OSError:
        pass
    return found


def children_of(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


class Journeys:
    def __init__(self, args, work, driver, env, control, updates):
        self.args, self.work, self.d, self.env = args, work, driver, env
        self.control, self.updates = control, updates
        self.shots = 0
        self.data = os.path.join(work, "xdg", args.app_id)
        self.passed = []

    def shot(self, name):
        self.shots += 1
        self.d.screenshot(os.path.join(self.args.screens, f"{self.shots:02d}-{name}.png"))

    def step(self, name, fn):
        started = time.monotonic()
        try:
            fn()
        except Exception:
            try:
                self.shot(f"FAILED-{name}")
            except Exception:
                pass
            raise
        self.passed.append(name)
        print(f"  ok  {name} ({time.monotonic() - started:.1f} s)", flush=True)

    def go(self, hash_):
        self.d.script("location.hash = arguments[0]", hash_)

    def action_state(self):
        return self.d.attribute(".detail__actions .btn--progress", "data-state")

    # --- the journeys ---

    def start(self):
        self.d.wait_for(".hero__title", 60)
        url = self.d.call("GET", self.d.s("/url"))
        if not url.startswith("qmapp://localhost/index.html"):
            raise Failure(f"unexpected address {url}")
        # Every policy violation from now on is kept, to be checked at the end.
        self.watch_policy()

    def catalog_with_images(self):
        def images_loaded():
            return self.d.script(
                "const imgs = [...document.images].filter((i) => i.src.startsWith('qmasset://'));"
                "return imgs.length > 0 && imgs.filter((i) => i.complete && i.naturalWidth > 0).length >= 3;")
        wait(images_loaded, 60, "catalog images through qmasset")
        cached = os.listdir(os.path.join(self.data, "Cache", "images"))
        if not cached:
            raise Failure("no image in the image cache")
        self.shot("home")
        self.go("#/games")
        self.d.wait_for(".grid .poster", 20)
        self.shot("games")

    def install_pause_resume_cancel(self):
        self.go("#/game/star-forge")
        self.d.click('.detail__actions [data-action="install"]', 30)
        wait(lambda: self.action_state() == "downloading", 30, "downloading")
        fill = wait(lambda: self.d.script(
            "const e = document.querySelector('.detail__actions .btn__fill');"
            "return e && parseFloat(getComputedStyle(e).getPropertyValue('--p')) > 0 ? getComputedStyle(e).getPropertyValue('--p') : null;"),
            30, "download progress")
        self.shot("downloading")
        self.d.click('.detail__actions [data-control="pause"]')
        wait(lambda: self.action_state() == "paused", 30, "paused")
        part = [f for f in os.listdir(os.path.join(self.data, "Downloads")) if f.endswith(".zip.part")]
        if not part:
            raise Failure("a paused download keeps its partial file")
        self.shot("paused")
        self.d.click('.detail__actions [data-control="resume"]')
        wait(lambda: self.action_state() in ("downloading", "queued"), 30, "resumed")
        self.d.click('.detail__actions [data-control="cancel"]')
        self.d.wait_for('.detail__actions [data-action="install"]', 30)
        print(f"      progress seen: {fill.strip()}", flush=True)

    def install_to_the_end(self):
        self.d.click('.detail__actions [data-action="install"]', 30)
        self.d.wait_for('.detail__actions [data-action="play"]', 120)
        if not os.path.isdir(os.path.join(self.data, "Games", "star-forge")):
            raise Failure("the game's folder is missing after the install")
        self.shot("installed")

    def ready_update_banner(self):
        # Shown as soon as the page has the "ready" status the check has just returned.
        return wait(lambda: self.d.script(
            "const b = document.querySelector('.update-banner');"
            "if (!b) return null;"
            "const r = [...b.querySelectorAll('button')].find((x) => /Restart|Redémarrer/.test(x.textContent));"
            "return r ? b.innerText : null;"), 20, "the update banner with its restart button")

    def play_and_exit(self):
        self.d.click('.detail__actions [data-action="play"]')
        try:
            self.d.wait_for('.detail__actions [data-action="running"]', 60)
        except Failure:
            shown = self.d.script(
                "const b = document.querySelector('.detail__actions [data-action]');"
                "return {action: b && b.dataset.action, busy: b && b.getAttribute('aria-busy'),"
                " toasts: [...document.querySelectorAll('.toast')].map((t) => t.innerText)};")
            raise Failure(f"one click on Play did not start the game within 60 s; the page shows {shown}")
        self.shot("running")
        # The sample game closes its window after 3 s; Wine's first start takes longer.
        self.d.wait_for('.detail__actions [data-action="play"]', 180)

    def open_menu_item(self, item):
        self.d.click(".detail .menu > .icon-btn")
        self.d.click(f'.menu__item[data-item="{item}"]')

    def verify(self):
        self.open_menu_item("verify")
        # The page tells the outcome in a toast: intact ("intacts" / "intact"), or damaged.
        toast = wait(lambda: self.d.script(
            "return [...document.querySelectorAll('.toast')].map((t) => t.innerText)"
            ".find((t) => /intacts|intact|manquants|missing/.test(t)) || null;"), 60, "the verify's toast")
        if "intact" not in toast:
            raise Failure(f"the freshly installed game is not intact: {toast!r}")
        self.shot("verified")

    def change_language(self):
        self.go("#/settings")
        self.d.wait_for("#settings-lang", 20)
        before = self.d.script("return document.documentElement.lang")
        target = "en" if before != "en" else "fr"
        self.d.click(f'#settings-lang option[value="{target}"]')
        self.d.script("const s = document.querySelector('#settings-lang');"
                      "if (s.value !== arguments[0]) { s.value = arguments[0]; s.dispatchEvent(new Event('change', {bubbles: true})); }",
                      target)
        wait(lambda: self.d.script("return document.documentElement.lang") == target, 20, f"language {target}")
        with open(os.path.join(self.data, "Config", "settings.json")) as f:
            if json.load(f).get("language") != target:
                raise Failure("settings.json does not hold the new language")
        self.shot(f"settings-{target}")

    def move_library(self):
        self.d.click('[data-action="change-library"]')
        self.d.wait_for("dialog.dialog[open]", 30)
        self.shot("move-dialog")
        self.d.click("dialog.dialog[open] .btn--primary")
        chosen = self.env["QM_TEST_CHOSEN_FOLDER"]
        wait(lambda: (self.d.text(".path__text") or "").startswith(chosen), 60, "the new library folder")
        moved = os.path.join(chosen, "QUELMORIA", "Games", "star-forge")
        wait(lambda: os.path.isdir(moved), 30, "the game in the new library")
        if os.path.exists(os.path.join(self.data, "Games", "star-forge")):
            raise Failure("the game is still in the old library")
        self.shot("library-moved")

    def clear_cache(self):
        self.d.click('[data-action="clear-cache"]')
        wait(lambda: not os.listdir(os.path.join(self.data, "Cache", "images")), 30, "an empty image cache")
        self.shot("cache-cleared")

    def uninstall(self):
        self.go("#/game/star-forge")
        self.d.wait_for('.detail__actions [data-action="play"]', 30)
        self.open_menu_item("uninstall")
        self.d.click("dialog.dialog[open] .btn--danger")
        self.d.wait_for('.detail__actions [data-action="install"]', 60)
        moved = os.path.join(self.env["QM_TEST_CHOSEN_FOLDER"], "QUELMORIA", "Games", "star-forge")
        if os.path.exists(moved):
            raise Failure("the uninstalled game's folder is still there")
        self.shot("uninstalled")

    def watch_policy(self):
        self.d.script("window.__qmViolations = [];"
                      "document.addEventListener('securitypolicyviolation',"
                      " (e) => window.__qmViolations.push(e.violatedDirective + ' ' + e.blockedURI));")

    def reload_during_download(self):
        self.no_policy_violation()
        self.go("#/game/star-forge")
        self.d.click('.detail__actions [data-action="install"]', 30)
        wait(lambda: self.action_state() == "downloading", 30, "downloading")
        self.d.script("location.reload()")
        time.sleep(0.5)
        self.d.wait_for(".detail__actions", 30)
        self.watch_policy()
        # The page asks for everything again and follows the same download to its end.
        wait(lambda: self.action_state() == "downloading", 30, "the download after the reload")
        self.d.wait_for('.detail__actions [data-action="play"]', 120)

    def load_during_download(self):
        self.go("#/game/tide-runner")
        self.d.click('.detail__actions [data-action="install"]', 30)
        wait(lambda: self.action_state() == "downloading", 30, "downloading")
        started = time.monotonic()
        outcome = self.d.async_script(
            "const done = arguments[arguments.length - 1];"
            "const qm = window.webkit.messageHandlers.qm;"
            "const mix = [['get_settings', {}], ['bootstrap', {}], ['get_storage_info', {}],"
            "             ['pause_task', {game_id: 'no-such-game'}], ['unknown_command', {}]];"
            "const calls = [];"
            "for (let i = 0; i < 1000; i++) {"
            "  const [cmd, args] = mix[i % mix.length];"
            "  calls.push(qm.postMessage({cmd, args}).then(() => 'ok', () => 'rejected'));"
            "}"
            "Promise.all(calls).then((all) => {"
            "  const t = performance.now();"
            "  requestAnimationFrame(() => done({answers: all.length,"
            "    ok: all.filter((a) => a === 'ok').length, frame_ms: performance.now() - t}));"
            "});")
        elapsed = time.monotonic() - started
        # unknown_command is refused by the router (200 of them); the others answer.
        if outcome["answers"] != 1000 or outcome["ok"] != 800:
            raise Failure(f"1,000 commands: {outcome}")
        if outcome["frame_ms"] > 1000:
            raise Failure(f"the page stopped painting: {outcome}")
        print(f"      1,000 commands answered in {elapsed:.1f} s during the download", flush=True)
        self.d.wait_for('.detail__actions [data-action="play"]', 120)
        self.shot("after-load")

    def second_start(self):
        try:
            self.d.call("POST", self.d.s("/window/minimize"), {})
        except Failure:
            pass  # the window manager of a bare X server may not minimise
        started = time.monotonic()
        second = subprocess.run([self.args.run_binary], env=self.env, timeout=30,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if second.returncode != 0:
            raise Failure(f"the second start ended with {second.returncode}")
        if time.monotonic() - started > 10:
            raise Failure("the second start took too long")
        wait(lambda: self.d.script("return document.visibilityState") == "visible", 20, "the window back")
        if len(processes_of(self.args.run_binary)) != 1:
            raise Failure("a second launcher process stayed")
        # Twenty more in a row: each hands its request over and ends with 0.
        for i in range(20):
            again = subprocess.run([self.args.run_binary], env=self.env, timeout=30,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if again.returncode != 0:
                raise Failure(f"second start {i + 2} ended with {again.returncode}")
        if len(processes_of(self.args.run_binary)) != 1 or self.d.find(".topnav") is None:
            raise Failure("the launcher did not survive twenty second starts")

    def private_start(self):
        # The session runs under umask 002 without XDG_RUNTIME_DIR (main below): the data
        # folder the launcher made is 0700 and holds its instance guard.
        mode = os.stat(self.data).st_mode & 0o777
        if mode != 0o700:
            raise Failure(f"the data folder was made {oct(mode)} under umask 002")
        if not os.path.exists(os.path.join(self.data, ".instance.sock")):
            raise Failure("the instance guard is not in the data folder")

    def start_failure_dialog(self):
        # A start that cannot go on (its data folder cannot be made) says so on its standard
        # error and in a window of its own, which stays until it is closed.
        if not shutil.which("xwininfo") or not shutil.which("xprop"):
            print("      skipped: xwininfo and xprop (x11-utils) are needed to find the window", flush=True)
            return
        blocked = os.path.join(self.work, "not-a-folder")
        open(blocked, "w").close()
        env = dict(self.env, XDG_DATA_HOME=os.path.join(blocked, "data"))
        failing = subprocess.Popen([self.args.launcher], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True)

        try:
            wait(lambda: self.window_of_pid(failing.pid, self.env.get("DISPLAY", "")), 20,
                 "a window of the start that cannot go on", interval=0.5)
            if failing.poll() is not None:
                raise Failure("the failed start did not wait for its message to be read")
        finally:
            failing.terminate()
            _, err = failing.communicate(timeout=10)
        if "démarrage de QUELMORIA impossible" not in err:
            raise Failure(f"the failed start's standard error: {err!r}")

    def window_of_pid(self, pid, display):
        """The X window of a process on a display, or None (x11-utils)."""
        tree = subprocess.run(["xwininfo", "-display", display, "-root", "-children"], capture_output=True,
                              text=True).stdout
        for line in tree.splitlines():
            fields = line.split()
            if fields and fields[0].startswith("0x"):
                owner = subprocess.run(["xprop", "-display", display, "-id", fields[0], "_NET_WM_PID"],
                                       capture_output=True, text=True).stdout
                if owner.strip().endswith(f"= {pid}"):
                    return fields[0]
        return None

    def exfat_start(self):
        # A data folder on a drive that holds no sockets (exFAT through FUSE, mounted for the
        # player alone as a desktop does): the launcher starts there and a second start reaches
        # it. The drive is mounted in a mount namespace of the launcher's own.
        tools = {name: shutil.which(name) or next((p for p in (f"/usr/sbin/{name}", f"/sbin/{name}")
                                                   if os.path.exists(p)), None)
                 for name in ("mkfs.exfat", "mount.exfat-fuse", "losetup", "unshare", "nsenter", "umount")}
        missing = [name for name, path in tools.items() if path is None]
        if os.geteuid() != 0 or not os.access("/dev/fuse", os.W_OK) or missing:
            print(f"      skipped: mounting an exFAT drive needs root, /dev/fuse and {missing or 'its tools'}",
                  flush=True)
            return
        work = os.path.join(self.work, "exfat")
        os.makedirs(os.path.join(work, "drive"))
        binary = os.path.join(work, "quelmoria")
        shutil.copy(self.args.launcher, binary)
        image = os.path.join(work, "drive.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        subprocess.run([tools["mkfs.exfat"], image], check=True, stdout=subprocess.DEVNULL)
        drive = os.path.join(work, "drive")
        pid_file = os.path.join(work, "pid")
        script = (f'loop=$({tools["losetup"]} -f --show "$1") || exit 3; '
                  f'{tools["mount.exfat-fuse"]} "$loop" "$2" -o umask=077 || exit 3; '
                  f'"$3" & echo $! > "$4"; wait $!; status=$?; '
                  f'{tools["umount"]} -l "$2"; {tools["losetup"]} -d "$loop"; exit $status')
        env = dict(self.env, XDG_DATA_HOME=os.path.join(drive, "xdg"))
        first = subprocess.Popen([tools["unshare"], "-m", "--propagation", "private", "sh", "-c", script, "sh",
                                  image, drive, binary, pid_file], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        try:
            pid = wait(lambda: open(pid_file).read().strip() if os.path.exists(pid_file) else None, 20,
                       "the launcher on the exFAT drive")
            log = f"/proc/{pid}/root{drive}/xdg/{self.args.app_id}/Logs/launcher.log"

            def started():
                if first.poll() is not None:
                    raise Failure(f"the launcher on the exFAT drive ended: {first.communicate()[1]!r}")
                with open(log, encoding="utf-8", errors="replace") as f:
                    return "démarre" in f.read()
            wait(lambda: os.path.exists(log) and started(), 30, "the launcher's start on the exFAT drive")
            second = subprocess.run([tools["nsenter"], "-t", pid, "-m", binary], env=env, timeout=30,
                                    capture_output=True, text=True)
            if second.returncode != 0:
                raise Failure(f"the second start on the exFAT drive ended with {second.returncode}: {second.stderr!r}")
            if len(processes_of(binary)) != 1:
                raise Failure("two launchers run on the exFAT drive's data folder")
        finally:
            for running in processes_of(binary):
                os.kill(running, signal.SIGTERM)
            _, err = first.communicate(timeout=20)
        if "instance unique" in err:
            raise Failure(f"the launcher on the exFAT drive: {err!r}")

    def other_display_start(self):
        # The same player in a second session (another X display): the start hands over to the
        # window of the first session, says so on its own display and the launcher logs it.
        if not shutil.which("Xvfb") or not shutil.which("xwininfo") or not shutil.which("xprop"):
            print("      skipped: Xvfb and x11-utils are needed for a second display", flush=True)
            return
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
                                 "800x600x24"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(write_end)
        try:
            with os.fdopen(read_end) as numbers:
                display = ":" + numbers.readline().strip()
            elsewhere = subprocess.Popen([self.args.run_binary], env=dict(self.env, DISPLAY=display),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                wait(lambda: self.window_of_pid(elsewhere.pid, display), 20, f"the start's message on {display}",
                     interval=0.5)
                if elsewhere.poll() is not None:
                    raise Failure("the start on the other display did not wait for its message to be read")
            finally:
                elsewhere.terminate()
                _, err = elsewhere.communicate(timeout=10)
            main_display = self.env.get("DISPLAY", "")
            if f"déjà ouvert sur l'affichage {main_display}" not in err:
                raise Failure(f"the start on the other display's standard error: {err!r}")
            wait(lambda: f"démarrage sur l'affichage {display} " in self.launcher_log(), 10,
                 "the launcher's log line for the start on the other display")
            if len(processes_of(self.args.run_binary)) != 1:
                raise Failure("a second launcher process stayed")
        finally:
            xvfb.terminate()
            xvfb.wait(timeout=10)

    def no_policy_violation(self):
        violations = self.d.script("return window.__qmViolations")
        if violations:
            raise Failure(f"content security policy violations: {violations}")

    def updater(self, command):
        reply = self.d.invoke(command)
        if "ok" not in reply:
            raise Failure(f"{command} was rejected: {reply}")
        return reply["ok"]

    def launcher_log(self):
        with open(os.path.join(self.data, "Logs", "launcher.log"), encoding="utf-8") as f:
            return f.read()

    def same_launcher_file(self, path):
        with open(self.args.run_binary, "rb") as a, open(path, "rb") as b:
            return a.read() == b.read()

    def update_refusals(self):
        # Nothing was offered at the start; each of these is offered, checked for and refused
        # before a byte of it is fetched: the signature names another version or target.
        for name, logged in (("older build", "la signature est pour « quelmoria 1.0.0 linux x86_64 »"),
                             ("another target", "la signature est pour « quelmoria 1.0.1 windows x86_64 »")):
            self.control("/__control/launcher-update", self.updates[name])
            reply = self.updater("updater_check")
            if reply["state"] != "error" or reply["error"] != DOWNLOAD_FAILED:
                raise Failure(f"{name}: not refused: {reply}")
            if logged not in self.launcher_log():
                raise Failure(f"{name}: the log does not say why: {logged!r}")
            if not self.same_launcher_file(self.args.launcher):
                raise Failure(f"{name}: the launcher's file changed")

    def unstartable_updates(self):
        # Signed for this version and target, programs of this machine by their header, but
        # none starts here: each is downloaded, then refused at install by its own run with
        # --self-check, before anything of the running launcher is touched.
        for name, logged in (("no loader", "lancement"),
                             ("missing library", "error while loading shared libraries"),
                             ("shared object", "arrêtée par le signal")):
            self.control("/__control/launcher-update", self.updates[name])
            if self.updater("updater_check")["state"] != "ready":
                raise Failure(f"{name}: not downloaded")
            pid = processes_of(self.args.run_binary)
            reply = self.updater("updater_install")
            if reply["state"] != "error" or reply["error"] != INSTALL_FAILED:
                raise Failure(f"{name}: not refused at install: {reply}")
            if not self.same_launcher_file(self.args.launcher):
                raise Failure(f"{name}: the launcher's file changed")
            if os.path.exists(self.args.run_binary + ".old") or os.path.exists(self.args.run_binary + ".update"):
                raise Failure(f"{name}: the install left files beside the launcher")
            if processes_of(self.args.run_binary) != pid or self.d.find(".topnav") is None:
                raise Failure(f"{name}: the launcher did not keep running")
            failures = [line for line in self.launcher_log().splitlines()
                        if "installation de la mise à jour en échec : la mise à jour ne démarre pas" in line]
            if not failures or logged not in failures[-1]:
                raise Failure(f"{name}: the log does not tell why it was refused ({logged!r}): {failures[-1:]}")
        self.go("#/settings")
        shown = wait(lambda: self.d.text(".updater-status"), 20, "the updater's status in the settings")
        if not any(text in shown for text in ("could not be completed", "n'a pas pu aboutir")):
            raise Failure(f"the settings do not show the failure: {shown!r}")
        self.shot("update-refused-at-install")

    def self_update(self):
        self.control("/__control/launcher-update", self.updates["good"])
        if self.updater("updater_check")["state"] != "ready":
            raise Failure("the good build was not downloaded")
        self.go("#/")
        banner = self.ready_update_banner()
        if VERSION_NEXT not in banner:
            raise Failure(f"the banner does not name {VERSION_NEXT}: {banner!r}")
        self.shot("update-ready")
        old_pid = processes_of(self.args.run_binary)
        old_sockets = set()
        for pid in old_pid + [c for p in old_pid for c in children_of(p)]:
            old_sockets |= socket_inodes(pid)
        try:
            self.d.script("[...document.querySelectorAll('.update-banner button')]"
                          ".find((x) => /Restart|Redémarrer/.test(x.textContent)).click()")
        except Failure:
            pass  # the program may be replaced before the driver answers
        log = os.path.join(self.data, "Logs", "launcher.log")
        wait(lambda: f"QUELMORIA {VERSION_NEXT} démarre" in open(log, encoding="utf-8").read(), 60,
             "the start line of the new version")
        # On trial until its page speaks; then the trial's record goes and its watcher ends.
        wait(lambda: f"mise à jour {VERSION_NEXT} confirmée" in open(log, encoding="utf-8").read(), 60,
             "the new version's page ending its trial")
        wait(lambda: not os.path.exists(self.args.run_binary + ".trial") or None, 10, "the trial record's removal")
        with open(self.args.run_binary, "rb") as a, open(self.args.next, "rb") as b:
            if a.read() != b.read():
                raise Failure("the launcher's file is not the new build")
        now = processes_of(self.args.run_binary)
        if not now or (old_pid and now != old_pid):
            raise Failure(f"the launcher did not restart in place ({old_pid} -> {now})")
        # The old image's web processes end as their connection closes, and the new image
        # reaps them; none of the old image's sockets lives on in the new one or its children.
        wait(lambda: all(process_state(c) != "Z" for c in children_of(now[0])) or None, 30,
             "no zombie child of the new launcher")
        kept = set()
        for pid in now + children_of(now[0]):
            kept |= socket_inodes(pid) & old_sockets
        if kept:
            raise Failure(f"the new launcher holds the old image's sockets: {sorted(kept)}")


class UpdateTrials:
    """Updates that pass the self-check and then die or hang before their page, each installed by a
    launcher of its own: the previous launcher comes back by itself, the log says why, and the
    version is never downloaded again."""

    def __init__(self, args, work, env, control, updates):
        self.args, self.work, self.env, self.control, self.updates = args, work, env, control, updates

    def run(self):
        for index, (name, why) in enumerate((("aborts in its start", "s'est arrêtée avant d'afficher sa page"),
                                             ("hangs before its window", "n'a pas affiché sa page en 8 s"))):
            started = time.monotonic()
            self.row(index, name, why)
            print(f"      {name}: the previous launcher is back ({time.monotonic() - started:.1f} s)", flush=True)

    def row(self, index, name, why):
        binary = os.path.join(self.work, f"run-trial-{index}", "quelmoria")
        os.makedirs(os.path.dirname(binary))
        shutil.copy(self.args.launcher, binary)
        env = dict(self.env, XDG_DATA_HOME=os.path.join(self.work, f"xdg-trial-{index}"), QM_UPDATE_TRIAL_SECONDS="8")
        log_path = os.path.join(env["XDG_DATA_HOME"], self.args.app_id, "Logs", "launcher.log")

        def log():
            try:
                with open(log_path, encoding="utf-8") as f:
                    return f.read()
            except OSError:
                return ""

        port = free_port()
        driver = subprocess.Popen([self.args.driver, f"--port={port}"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            wait(lambda: socket.create_connection(("127.0.0.1", port), timeout=1).close() or True, 10, "the driver")
            d = Driver(port)
            d.session(binary, ["--automation"])
            d.wait_for(".topnav", 60)
            self.control("/__control/launcher-update", self.updates[name])
            reply = d.invoke("updater_check")
            if reply.get("ok", {}).get("state") != "ready":
                raise Failure(f"{name}: not downloaded: {reply}")
            before = processes_of(binary)
            # Not waited for: the program is replaced before it answers, and the exec may even
            # come before the driver's own reply, which then ends in an error of the driver's.
            try:
                d.script("window.webkit.messageHandlers.qm.postMessage({cmd: 'updater_install', args: {}}); return true")
            except Failure:
                pass
            taken_back = f"mise à jour {VERSION_NEXT} retirée, version précédente remise en place"
            line = wait(lambda: [x for x in log().splitlines() if taken_back in x] or None, 60,
                        f"{name}: the previous launcher's line")[0]
            if why not in line:
                raise Failure(f"{name}: the log does not say why ({why!r}): {line!r}")
            with open(self.args.launcher, "rb") as a, open(binary, "rb") as b:
                if a.read() != b.read():
                    raise Failure(f"{name}: the launcher's file is not the previous build")
            now = wait(lambda: processes_of(binary) or None, 20, f"{name}: the previous launcher running")
            if now == before:
                raise Failure(f"{name}: the launcher that installed it is still the one running ({now})")
            if os.path.exists(binary + ".trial"):
                raise Failure(f"{name}: the trial record is left")
            # Its first check (10 s after the start) sees the same offer and leaves it.
            wait(lambda: f"mise à jour {VERSION_NEXT} écartée" in log() or None, 40, f"{name}: the offer set aside")
            if os.path.exists(binary + ".update"):
                raise Failure(f"{name}: the version was downloaded again")
        finally:
            for pid in processes_of(binary):
                os.kill(pid, signal.SIGTERM)
            driver.terminate()
            driver.wait(timeout=10)


class WebProcessDeaths:
    """The page's web process killed (SIGKILL, as the out-of-memory killer ends it), in a launcher
    of its own: WebDriver ends its session when the page's process dies, so from the first death
    on the window is clicked with the real pointer (xdotool), and a click counts when the page
    acts on it (the settings switch it toggles is saved)."""

    DEATH = "le processus web de la page s'est arrêté"
    PLAYER_RELOAD = "page rechargée à la demande du joueur"
    HELD = "document de la page retenu"

    def __init__(self, args, work, env):
        self.args = args
        self.binary = os.path.join(work, "run-deaths", "quelmoria")
        os.makedirs(os.path.dirname(self.binary))
        shutil.copy(args.launcher, self.binary)
        self.env = dict(env, XDG_DATA_HOME=os.path.join(work, "xdg-deaths"))
        self.data = os.path.join(self.env["XDG_DATA_HOME"], args.app_id)

    def log(self):
        try:
            with open(os.path.join(self.data, "Logs", "launcher.log"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def page_processes(self):
        found = []
        for launcher in processes_of(self.binary):
            for child in children_of(launcher):
                try:
                    with open(f"/proc/{child}/cmdline", "rb") as f:
                        if b"WebKitWebProcess" in f.read().split(b"\0", 1)[0]:
                            found.append(child)
                except OSError:
                    pass
        return found

    def kill_page(self):
        """Kills the page's processes; returns the launcher's log line for the death."""
        before = self.log().count(self.DEATH)
        victims = self.page_processes()
        if not victims:
            raise Failure("no web process to kill")
        for pid in victims:
            os.kill(pid, signal.SIGKILL)
        return wait(lambda: [line for line in self.log().splitlines() if self.DEATH in line][before:] or None,
                    20, "the log line of the death")[0]

    def minimize_setting(self):
        try:
            with open(os.path.join(self.data, "Config", "settings.json"), encoding="utf-8") as f:
                return json.load(f).get("minimize_on_launch")
        except (OSError, ValueError):
            return None

    def click(self, point):
        subprocess.run(["xdotool", "mousemove", str(point[0]), str(point[1]), "click", "1"],
                       env=self.env, check=True)

    def page_answers_a_click(self, what):
        """Clicks the settings switch until the page saves its new value (a page still loading
        takes no click), then once more to put it back."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            before = self.minimize_setting()
            self.click(self.switch)
            try:
                wait(lambda: self.minimize_setting() not in (None, before), 3, "the switch's new value")
                print(f"      the page answers a click {what}", flush=True)
                return
            except Failure:
                pass
        raise Failure(f"the page takes no click {what}")

    def window(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^QUELMORIA$"],
                               capture_output=True, text=True, env=self.env).stdout.split()
        if len(found) != 1:
            raise Failure(f"the launcher's window on the X server: {found}")
        shape = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]],
                               capture_output=True, text=True, env=self.env).stdout
        values = dict(line.split("=", 1) for line in shape.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def click_notice_reload(self):
        """Clicks down the middle of the notice until its reload button takes the click."""
        before = self.log().count(self.PLAYER_RELOAD)
        x, y, width, height = self.window()
        for dy in range(-40, 200, 8):
            self.click((x + width // 2, y + height // 2 + dy))
            if self.log().count(self.PLAYER_RELOAD) > before:
                return
        raise Failure("no click on the notice reached its reload button")

    def before_first_load(self):
        """A test build holds the page's document unanswered for its first three loads, so each
        death comes before anything committed: there is no page to reload, and the launcher must
        load the page's address itself. The page's own start-up marks tell when it is drawn."""
        trace = os.path.join(os.path.dirname(self.binary), "first-load.trace")
        env = dict(self.env, QM_TEST_HELD_PAGE_LOADS="3", QM_STARTUP_TRACE=trace)
        launcher = subprocess.Popen([self.binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for death in (1, 2, 3):
                # Once the page has asked for its document: a web process ended as it starts takes
                # the launcher with it (WebKit's own fatal error, which the log shows).
                wait(lambda: self.log().count(self.HELD) >= death or None, 30,
                     f"the page's document asked for before death {death}")
                line = self.kill_page()
                expected = ("la fenêtre propose de recharger la page" if death == 3
                            else "chargement de la page dans")
                if expected not in line:
                    raise Failure(f"death {death} before the first load: {line!r}")
            with open(trace, encoding="utf-8") as f:
                if "load-committed" in f.read():
                    raise Failure("a load of the page committed while its document was held")
            self.click_notice_reload()
            wait(lambda: "home-painted" in open(trace, encoding="utf-8").read() or None, 60,
                 "the page drawn after the notice's reload")
            print("      the page comes up after three deaths before its first load", flush=True)
        finally:
            launcher.terminate()
            launcher.wait(timeout=20)

    def run(self):
        if not shutil.which("xdotool"):
            raise Failure("xdotool is missing (scripts/install-deps.sh installs it)")
        self.before_first_load()
        port = free_port()
        driver = subprocess.Popen([self.args.driver, f"--port={port}"], env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            self.journey(Driver(port), port)
        finally:
            for pid in processes_of(self.binary):
                os.kill(pid, signal.SIGTERM)
            driver.terminate()
            driver.wait(timeout=10)

    def journey(self, d, port):
        wait(lambda: socket.create_connection(("127.0.0.1", port), timeout=1).close() or True, 10, "the driver")
        d.session(self.binary, ["--automation"])
        d.wait_for(".hero__title", 60)
        d.script("location.hash = '#/settings'")
        d.wait_for("#settings-minimize", 20)
        lang = d.script("return document.documentElement.lang")
        box = d.script("const r = document.querySelector('#settings-minimize').getBoundingClientRect();"
                       "return [r.left + r.width / 2, r.top + r.height / 2];")
        x, y, _, _ = self.window()
        self.switch = (x + round(box[0]), y + round(box[1]))
        self.page_answers_a_click("before any death")
        # Two deaths 3 s apart: each is logged with WebKit's reason, and the page comes back.
        for death in (1, 2):
            line = self.kill_page()
            if "(WEBKIT_WEB_PROCESS_CRASHED)" not in line or "rechargement dans" not in line:
                raise Failure(f"death {death}: {line!r}")
            self.page_answers_a_click(f"after death {death}")
        # The third within a minute: no reload; the native notice, in the page's language.
        line = self.kill_page()
        if f"la fenêtre propose de recharger la page (langue : {lang})" not in line:
            raise Failure(f"death 3 did not bring the notice in {lang!r}: {line!r}")
        time.sleep(2)
        if "rechargement dans" in line or self.page_processes():
            raise Failure("the page was reloaded behind the notice")
        # Its reload button, clicked with the pointer down the middle of the notice.
        self.click_notice_reload()
        self.page_answers_a_click("after the notice's reload")


def main():
    parser = argparse.ArgumentParser()
    for name in ("launcher", "next", "fixtures", "pe-prefix", "driver", "server", "certs", "update-key", "screens",
                 "app-id", "bad-updates"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("SKIPPED: no display")
        return 77
    if not shutil.which("wine") and not os.path.exists("/usr/lib/wine/wine64"):
        print("SKIPPED: no Wine")
        return 77
    os.makedirs(args.screens, exist_ok=True)
    for old in os.listdir(args.screens):
        os.remove(os.path.join(args.screens, old))

    work = tempfile.mkdtemp(prefix="qm-e2e-")
    base = f"https://127.0.0.1:{args.port}"
    service_root = os.path.join(work, "service")
    subprocess.run([args.fixtures, "--demo", service_root, base, args.pe_prefix], check=True)
    updates = sign_updates(args, service_root, base)
    os.makedirs(os.path.join(work, "run"))
    args.run_binary = os.path.join(work, "run", "quelmoria")
    shutil.copy(args.launcher, args.run_binary)

    service = subprocess.Popen([sys.executable, args.server, "--root", service_root, "--cert-dir", args.certs,
                                "--port", str(args.port), "--max-lifetime", "900", "--release-rate", "1500000"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ready = service.stdout.readline()
    if not ready.startswith("ready "):
        print("the loopback service did not start:", ready)
        return 1
    tls = ssl.create_default_context(cafile=ready.split(" ca=", 1)[1].strip())

    def control(path, document):
        request = urllib.request.Request(f"{base}{path}", data=json.dumps(document).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10, context=tls) as response:
            if response.status != 204:
                raise Failure(f"{path}: status {response.status}")

    # As on systems with user private groups, started by su or sudo -u: umask 002 and no
    # runtime folder (the launcher must still make a private data folder and guard itself).
    os.umask(0o002)
    os.environ.pop("XDG_RUNTIME_DIR", None)
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "xdg"), WINEPREFIX=os.path.join(work, "wine"),
               WINEDEBUG="-all", WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d",
               QM_TEST_CHOSEN_FOLDER=os.path.join(work, "other-disk"), WEBKIT_DISABLE_COMPOSITING_MODE="1",
               DBUS_SESSION_BUS_ADDRESS="disabled:", NO_AT_BRIDGE="1")
    os.makedirs(env["QM_TEST_CHOSEN_FOLDER"])
    driver_port = free_port()
    driver_process = subprocess.Popen([args.driver, f"--port={driver_port}"], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
    d = Driver(driver_port)
    journeys = Journeys(args, work, d, env, control, updates)
    status = 1
    try:
        # First, while the service offers no update (its banner would move the page under the pointer).
        started = time.monotonic()
        WebProcessDeaths(args, work, env).run()
        print(f"  ok  web_process_deaths ({time.monotonic() - started:.1f} s)", flush=True)
        wait(lambda: socket.create_connection(("127.0.0.1", driver_port), timeout=1).close() or True, 10, "the driver")
        d.session(args.run_binary, ["--automation"])
        for name in ("start", "private_start", "start_failure_dialog", "exfat_start", "catalog_with_images",
                     "install_pause_resume_cancel", "install_to_the_end", "play_and_exit", "verify", "change_language", "move_library", "clear_cache", "uninstall",
                     "second_start", "other_display_start", "reload_during_download", "load_during_download", "no_policy_violation",
                     "update_refusals", "unstartable_updates", "self_update"):
            journeys.step(name, getattr(journeys, name))
        started = time.monotonic()
        UpdateTrials(args, work, env, control, updates).run()
        print(f"  ok  update_trials ({time.monotonic() - started:.1f} s)", flush=True)
        status = 0
        print(f"passed: {len(journeys.passed) + 2} journeys; screenshots in {args.screens}")
    except Exception as error:  # noqa: BLE001 - every failure ends the run with its reason
        print(f"FAILED after {journeys.passed}: {error}")
    finally:
        for pid in processes_of(args.run_binary):
            os.kill(pid, signal.SIGTERM)
        driver_process.terminate()
        driver_process.wait(timeout=10)
        service.terminate()
        service.wait(timeout=10)
        deadline = time.monotonic() + 10
        while processes_of(args.run_binary) and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in processes_of(args.run_binary):
            os.kill(pid, signal.SIGKILL)
        wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
        if os.path.exists(wineserver):
            subprocess.run([wineserver, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if status == 0:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"work folder kept: {work}")
    return status


if __name__ == "__main__":
    sys.exit(main())
