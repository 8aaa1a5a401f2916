#!/usr/bin/env python3
"""A test build's window can be driven by WebKitWebDriver.

Starts WebKitWebDriver, opens a session on qm_desktop_smoke (which allows automation in
test builds), reads the page's address, sends a command through the bridge from a script,
then ends the session and checks that the program ends with it. Exits 0 on success, 1 on failure, 77 to skip.
Usage: desktop_webdriver_test.py <qm_desktop_smoke> <WebKitWebDriver>
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            return json.load(response)["value"]
    except urllib.error.HTTPError as error:
        return json.load(error)["value"]


def smoke_processes(binary):
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.readlink(f"/proc/{pid}/exe") == binary:
                    found.append(pid)
            except OSError:
                pass
    return found


def main():
    smoke, driver = os.path.realpath(sys.argv[1]), sys.argv[2]
    if not os.environ.get("DISPLAY"):
        print("SKIPPED: no display")
        return 77
    port = free_port()
    env = dict(os.environ, XDG_DATA_HOME=tempfile.mkdtemp(prefix="qm-webdriver-"))
    server = subprocess.Popen([driver, f"--port={port}"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        session = call(port, "POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": smoke, "args": ["--automation"]}}}})
        sid = session.get("sessionId")
        if not sid:
            print("no session:", session)
            return 1
        url = call(port, "GET", f"/session/{sid}/url")
        if url != "qmapp://localhost/index.html":
            print("unexpected address:", url)
            return 1
        # A command through the bridge, whatever page is packed: the smoke program echoes it.
        reply = None
        for _ in range(100):
            reply = call(port, "POST", f"/session/{sid}/execute/async", {"script": (
                "const done = arguments[arguments.length - 1];"
                "window.webkit.messageHandlers.qm.postMessage({cmd: 'driver_ping', args: {n: 7}})"
                ".then(done, (e) => done('rejected: ' + e.message));"), "args": []})
            if reply == {"cmd": "driver_ping", "args": {"n": 7}}:
                break
            time.sleep(0.05)
        else:
            print("no echo through the bridge:", reply)
            return 1
        call(port, "DELETE", f"/session/{sid}")
        for _ in range(100):
            if not smoke_processes(smoke):
                print("passed: driven session, command echoed through the bridge, program ended with the session")
                return 0
            time.sleep(0.05)
        print("the program outlived its session")
        return 1
    finally:
        server.terminate()
        server.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
