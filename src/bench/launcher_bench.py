#!/usr/bin/env python3
"""The launcher's start and idle memory, with a catalog of 200 games.

Prints, for the test build of the launcher against the loopback service:
- the time from exec to the first contentful paint of the page (the page's own paint timing,
  against the process's start time);
- the memory of the launcher idle on the home screen (10 s after its first paint): the
  proportional set size of all its processes (the program and WebKit's web and network
  processes);
- for reference, Chromium's memory with the same built page open (ui/dist-fake, the page with
  its development fake, 200 games), measured the same way.
Prints figures; asserts nothing.

Usage: launcher_bench.py --launcher ... --fixtures ... --driver ... --server ... --port N
                         --certs DIR --app-id ID [--chromium PATH --fake-page DIR]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from launcher_e2e_test import Driver, free_port, wait  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def boot_time():
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("btime "):
                return int(line.split()[1])
    raise RuntimeError("no btime")


def start_epoch(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return boot_time() + int(fields[19]) / CLOCK_TICKS


def tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_mb(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def start_service(args, work):
    base = f"https://127.0.0.1:{args.port}"
    root = os.path.join(work, "service")
    subprocess.run([args.fixtures, "--demo", root, base, "", "200"], check=True)
    service = subprocess.Popen([sys.executable, args.server, "--root", root, "--cert-dir", args.certs,
                                "--port", str(args.port)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    service.stdout.readline()
    return service


def launcher_env(work):
    # A user session as the tests have it (what the caller's environment says on compositing
    # is passed on: the launcher decides on its own when it says nothing).
    return dict(os.environ, XDG_DATA_HOME=os.path.join(work, "xdg"), DBUS_SESSION_BUS_ADDRESS="disabled:",
                NO_AT_BRIDGE="1")


def read_marks(path):
    marks = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3:
                    marks.setdefault(parts[0], float(parts[2]))
    except OSError:
        pass
    return marks


def pss_by_process(pids):
    parts = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        parts[name] = parts.get(name, 0) + pss_mb([pid])
    return ", ".join(f"{name} {mb:.0f}" for name, mb in sorted(parts.items(), key=lambda item: -item[1]))


def launcher_direct_figures(args, work, runs):
    """Runs the launcher with no driver: its start-up trace gives the marks (ms since exec)."""
    results = []
    env = launcher_env(work)
    for run in range(runs):
        trace = os.path.join(work, f"trace-{run}.txt")
        env["QM_STARTUP_TRACE"] = trace
        launcher = subprocess.Popen([args.launcher], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait(lambda: "home-painted" in read_marks(trace) or None, 60, "the home screen")
            marks = read_marks(trace)
            time.sleep(10)
            memory = pss_mb(tree(launcher.pid))
            if run == 0:
                print(f"launcher processes idle (MB PSS): {pss_by_process(tree(launcher.pid))}")
            results.append((marks, memory))
        finally:
            launcher.send_signal(signal.SIGTERM)
            try:
                launcher.wait(timeout=20)
            except subprocess.TimeoutExpired:
                launcher.kill()
                launcher.wait()
        time.sleep(1)
    return results


def launcher_figures(args, work, runs):
    env = launcher_env(work)
    port = free_port()
    driver = subprocess.Popen([args.driver, f"--port={port}"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        d = Driver(port)
        wait(lambda: __import__("socket").create_connection(("127.0.0.1", port), timeout=1).close() or True, 10,
             "the driver")
        results = []
        for run in range(runs):
            d.session(args.launcher, ["--automation"])
            d.wait_for(".hero__title", 60)
            paint = wait(lambda: d.script(
                "const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');"
                "return p ? performance.timeOrigin + p.startTime : null;"), 20, "the first contentful paint")
            pid = [p for p in tree(os.getpid()) if os.path.realpath(f"/proc/{p}/exe") == os.path.realpath(args.launcher)
                   if os.path.exists(f"/proc/{p}/exe")][0]
            first_paint = paint / 1000 - start_epoch(pid)
            time.sleep(10)
            memory = pss_mb(tree(pid))
            results.append((first_paint, memory))
            d.call("DELETE", d.s(""))
            time.sleep(1)
        return results
    finally:
        driver.terminate()
        driver.wait(timeout=10)


def chromium_figure(args, work):
    server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "0"], cwd=args.fake_page,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = server.stdout.readline()
    port = int(line.split("port ")[1].split()[0])
    profile = os.path.join(work, "chromium")
    browser = subprocess.Popen([args.chromium, "--no-first-run", "--no-default-browser-check", f"--user-data-dir={profile}",
                                "--disable-gpu", "--no-sandbox", f"--app=http://127.0.0.1:{port}/index.html?fake-games=200"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(15)
        return pss_mb(tree(browser.pid))
    finally:
        browser.send_signal(signal.SIGTERM)
        browser.wait(timeout=20)
        server.terminate()


def median_range(values, unit, scale=1):
    values = sorted(v * scale for v in values)
    n = len(values)
    median = values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2
    return f"median {median:.0f} {unit} (range {values[0]:.0f}-{values[-1]:.0f}, {n} runs)"


STAGES = ("main", "context-built", "gtk-init", "web-view-created", "window-built", "setup-done", "load-requested", "window-shown",
          "load-committed", "first-js", "first-paint", "home-painted")


def main():
    parser = argparse.ArgumentParser()
    for name in ("launcher", "fixtures", "driver", "server", "certs", "app-id"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--chromium")
    parser.add_argument("--fake-page")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-driver-only", action="store_true", help="skip the runs through a WebDriver session")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="qm-launcher-bench-")
    service = start_service(args, work)
    try:
        direct = launcher_direct_figures(args, work, args.runs)
        for i, (marks, memory) in enumerate(direct, 1):
            stages = ", ".join(f"{name} {marks[name]:.0f}" for name in STAGES if name in marks)
            print(f"launcher run {i} (no driver), ms after exec: {stages}; idle {memory:.0f} MB PSS")
        print("launcher without a driver: first paint " +
              median_range([m["first-paint"] for m, _ in direct if "first-paint" in m], "ms") + "; home screen drawn " +
              median_range([m["home-painted"] for m, _ in direct], "ms") + " (target < 1000 ms)")
        print("launcher idle on home with 200 games, all processes: " +
              median_range([mem for _, mem in direct], "MB PSS") + " (target < 250 MB)")
        if not args.no_driver_only:
            runs = launcher_figures(args, work, 3)
            for i, (first_paint, memory) in enumerate(runs, 1):
                print(f"launcher run {i} (WebDriver session): first paint {first_paint * 1000:.0f} ms after exec;"
                      f" idle {memory:.0f} MB PSS")
            print("launcher through a WebDriver session: first paint " +
                  median_range([r[0] for r in runs], "ms", 1000) + "; idle " + median_range([r[1] for r in runs], "MB PSS"))
        if args.chromium and args.fake_page and os.path.exists(os.path.join(args.fake_page, "index.html")):
            print(f"reference: Chromium with the same page (development fake, 200 games): "
                  f"{chromium_figure(args, work):.0f} MB PSS (all processes)")
    finally:
        service.terminate()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
