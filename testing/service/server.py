#!/usr/bin/env python3
"""The loopback HTTPS service the launcher's tests and the demo talk to.

    python3 testing/service/server.py --root <fixtures> --cert-dir <dir> --port 0

Listens on 127.0.0.1 only, with a certificate from a test CA made at start (certs.py), and
prints one line once it accepts connections:

    ready port=<port> ca=<path of the CA certificate>

Routes:
  GET  /api/v1/catalog             the catalog (set by control, else <root>/catalog.json), with an
                                   ETag; 304 when "If-None-Match" matches it
  POST /api/v1/events              records the statistics event; 202
  GET  /api/v1/launcher/update     <root>/launcher-update.json (or the one set by control), else 204
  GET  /fault/data?size=N&...      N deterministic bytes (byte i is i % 251), ranges honoured,
                                   entity tag "\"data-N\"", plus any fault of faults.py from the query
  GET  /fault/redirect?n=K&to=P    a chain: K redirects inside the origin, then a redirect to P
                                   ("absolute=1" writes absolute locations)
  GET  /fault/status?status=S      status S
  GET  /<path>                     a file under --root, ranges and entity tags honoured (files
                                   under /releases/ at --release-rate bytes per second when given,
                                   "demo" for the demo's pace)
Control (never recorded):
  GET  /__control/requests         every request received so far: method, target, headers, body
  GET  /__control/events           the bodies posted to /api/v1/events, parsed
  POST /__control/reset            forgets requests, events, scripts and overrides
  POST /__control/script           {"path", "faults": [...], "repeat"}: faults for a path
  POST /__control/catalog          the body becomes the catalog (an empty body removes it)
  POST /__control/launcher-update  the body becomes the update answer (an empty body: 204)

It stops by itself: when its parent process goes away, after --max-lifetime seconds, or on
SIGTERM / SIGINT.
"""

import argparse
import errno
import hashlib
import json
import mimetypes
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import certs  # noqa: E402
import faults as faultlib  # noqa: E402

MAX_REQUEST_BODY = 1 << 20
CHUNK = 64 * 1024


class ServiceState:
    def __init__(self, root):
        self.root = os.path.realpath(root) if root else None
        self.release_rate = 0
        self.lock = threading.Lock()
        self.requests = []
        self.events = []
        self.catalog = None
        self.launcher_update = None
        self.script = faultlib.FaultScript()
        self._etags = {}

    def reset(self):
        with self.lock:
            self.requests.clear()
            self.events.clear()
            self.catalog = None
            self.launcher_update = None
        self.script.clear()

    def file_etag(self, path, data):
        stat = os.stat(path)
        key = (path, stat.st_mtime_ns, stat.st_size)
        with self.lock:
            tag = self._etags.get(key)
            if tag is None:
                tag = '"%s"' % hashlib.sha256(data).hexdigest()[:24]
                self._etags[key] = tag
        return tag


def content_etag(data):
    return '"%s"' % hashlib.sha256(data).hexdigest()[:24]


def pattern_bytes(size):
    block = bytes(i % 251 for i in range(251))
    return (block * (size // 251 + 1))[:size]


def parse_range(value):
    """The first position of "bytes=N-" or "bytes=N-M", or None."""
    if not value or not value.startswith("bytes="):
        return None
    first_range = value[len("bytes="):].split(",")[0].strip()
    first, _, last = first_range.partition("-")
    if not first.isdigit() or (last and not last.isdigit()):
        return None
    return int(first), (int(last) if last else None)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuelmoriaTestService/1"
    timeout = 30

    # --- plumbing -------------------------------------------------------------------------

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("service: %s\n" % (fmt % args))

    @property
    def state(self):
        return self.server.state

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_HEAD(self):
        self._dispatch("HEAD")

    def _dispatch(self, method):
        try:
            self._route(method)
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True
        except (ValueError, KeyError, TypeError, AttributeError) as error:
            # A malformed fault or control order: say so rather than drop the connection.
            self.close_connection = True
            try:
                self._simple(400, "requête de test invalide : %s" % error)
            except OSError:
                pass

    def _read_body(self):
        length = self.headers.get("Content-Length")
        if not length:
            return b""
        length = int(length)
        if length > MAX_REQUEST_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length)

    def _simple(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304) and not (100 <= status < 200):
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(body)

    def _json(self, status, value):
        self._simple(status, json.dumps(value).encode("utf-8"), "application/json")

    # --- routing --------------------------------------------------------------------------

    def _route(self, method):
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        try:
            body = self._read_body() if method == "POST" else b""
        except ValueError:
            self.close_connection = True
            return self._simple(413, "trop gros")

        if path.startswith("/__control/"):
            return self._control(method, path, body)

        with self.state.lock:
            self.state.requests.append({
                "method": method,
                "target": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                # The client's port: requests over one kept-alive connection share it.
                "peer_port": self.client_address[1],
            })

        query = urllib.parse.parse_qs(split.query, keep_blank_values=True, encoding="latin-1")
        fault = self.state.script.take(path) or {}
        if self.state.release_rate and path.startswith("/releases/") and "rate" not in fault:
            fault = {**fault, "rate": self.state.release_rate}
        if path.startswith("/fault/"):
            fault = {**faultlib.fault_from_query(query), **fault}

        if fault.get("stall_before_headers"):
            time.sleep(faultlib.stall_seconds(fault["stall_before_headers"]))
            self.close_connection = True
            return None
        if "redirect" in fault:
            status = fault.get("status", 302)
            return self._simple(status if 300 <= status < 400 else 302, "",
                                headers=[("Location", fault["redirect"])])
        if "status" in fault and "content_range" not in fault:
            return self._simple(fault["status"], fault.get("body", ""))

        if path == "/api/v1/catalog" and method in ("GET", "HEAD"):
            return self._catalog(fault)
        if path == "/api/v1/events" and method == "POST":
            return self._event(body)
        if path == "/api/v1/launcher/update" and method in ("GET", "HEAD"):
            return self._launcher_update()
        if path == "/fault/data":
            size = int(query.get("size", ["0"])[0])
            return self._entity(pattern_bytes(size), '"data-%d"' % size, "application/octet-stream", fault)
        if path == "/fault/redirect":
            return self._redirect_chain(query)
        if path == "/fault/status":
            return self._simple(int(query.get("status", ["200"])[0]))
        if method in ("GET", "HEAD"):
            return self._static(path, fault)
        return self._simple(405, "méthode refusée")

    def _control(self, method, path, body):
        state = self.state
        if method == "GET" and path == "/__control/requests":
            with state.lock:
                return self._json(200, list(state.requests))
        if method == "GET" and path == "/__control/events":
            with state.lock:
                return self._json(200, list(state.events))
        if method == "POST" and path == "/__control/reset":
            state.reset()
            return self._simple(204)
        if method == "POST" and path == "/__control/script":
            order = json.loads(body or b"{}")
            state.script.set(order["path"], order.get("faults", []), order.get("repeat", False))
            return self._simple(204)
        if method == "POST" and path == "/__control/catalog":
            with state.lock:
                state.catalog = body or None
            return self._simple(204)
        if method == "POST" and path == "/__control/launcher-update":
            with state.lock:
                state.launcher_update = body or None
            return self._simple(204)
        return self._simple(404, "commande inconnue")

    # --- endpoints ------------------------------------------------------------------------

    def _root_file(self, name):
        if not self.state.root:
            return None
        path = os.path.join(self.state.root, name)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def _catalog(self, fault):
        with self.state.lock:
            data = self.state.catalog
        if data is None:
            data = self._root_file("catalog.json")
        if data is None:
            return self._simple(404, "catalogue absent")
        return self._entity(data, content_etag(data), "application/json", fault)

    def _event(self, body):
        try:
            value = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            value = body.decode("utf-8", "replace")
        with self.state.lock:
            self.state.events.append({"content_type": self.headers.get("Content-Type"), "event": value})
        return self._simple(202)

    def _launcher_update(self):
        with self.state.lock:
            data = self.state.launcher_update
        if data is None:
            data = self._root_file("launcher-update.json")
        if data is None:
            return self._simple(204)
        return self._simple(200, data, "application/json")

    def _redirect_chain(self, query):
        hops = int(query.get("n", ["0"])[0])
        target = query.get("to", ["/fault/data?size=16"])[0]
        absolute = query.get("absolute", ["0"])[0] == "1"
        if hops > 0:
            rest = urllib.parse.urlencode({"n": hops - 1, "to": target, "absolute": int(absolute)})
            target = "/fault/redirect?" + rest
        if absolute and target.startswith("/"):
            target = "https://%s%s" % (self.headers.get("Host", ""), target)
        return self._simple(302, "", headers=[("Location", target)])

    def _static(self, path, fault):
        root = self.state.root
        if not root:
            return self._simple(404, "introuvable")
        relative = urllib.parse.unquote(path, encoding="utf-8", errors="strict").lstrip("/")
        parts = relative.split("/")
        if not relative or any(p in ("", ".", "..") or p.startswith(".") for p in parts):
            return self._simple(404, "introuvable")
        full = os.path.realpath(os.path.join(root, *parts))
        if os.path.commonpath([root, full]) != root or not os.path.isfile(full):
            return self._simple(404, "introuvable")
        with open(full, "rb") as f:
            data = f.read()
        content_type = mimetypes.guess_type(full)[0] or "application/octet-stream"
        return self._entity(data, self.state.file_etag(full, data), content_type, fault)

    # --- one entity, with conditional requests, ranges and faults ---------------------------

    def _entity(self, data, etag, content_type, fault):
        etag_headers = []
        if not fault.get("no_etag"):
            if "etags" in fault:
                etag_headers = [("ETag", v) for v in fault["etags"]]
            else:
                etag_headers = [("ETag", fault.get("etag", etag))]
        extra = [tuple(h) for h in fault.get("extra_headers", [])]

        if_none_match = self.headers.get("If-None-Match")
        if if_none_match is not None and if_none_match == etag and "content_range" not in fault:
            return self._simple(304, headers=etag_headers + extra)

        status, body, content_range = 200, data, None
        wanted = parse_range(self.headers.get("Range"))
        if_range = self.headers.get("If-Range")
        if wanted and not fault.get("ignore_range") and (if_range is None or if_range == etag):
            first, last = wanted
            if first >= len(data):
                return self._simple(416, headers=[("Content-Range", "bytes */%d" % len(data))])
            last = len(data) - 1 if last is None else min(last, len(data) - 1)
            status, body = 206, data[first:last + 1]
            content_range = "bytes %d-%d/%d" % (first, last, len(data))
        if "content_range" in fault:
            status, content_range = fault.get("status", 206), fault["content_range"]

        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(fault.get("announce", len(body))))
        self.send_header("Accept-Ranges", "bytes")
        if content_range is not None:
            self.send_header("Content-Range", content_range)
        for name, value in etag_headers + extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return None

        if "drop_after" in fault:
            self.wfile.write(body[:fault["drop_after"]])
            self.wfile.flush()
            self.close_connection = True
            return None
        if "stall_after" in fault:
            self.wfile.write(body[:fault["stall_after"]])
            self.wfile.flush()
            time.sleep(faultlib.stall_seconds(fault.get("seconds", 5)))
            self.close_connection = True
            return None
        if fault.get("drip", 0) > 0:
            return self._drip(body, fault["drip"], faultlib.stall_seconds(fault.get("every", 1)))
        rate = fault.get("rate", 0)
        # A rate (bytes per second) sends smaller pieces, so that progress moves smoothly, each
        # when the clock says it is due: the pace holds however long the writes take, so the
        # speed and the remaining time the launcher shows stay steady.
        step = min(CHUNK, max(1024, rate // 8)) if rate > 0 else CHUNK
        started = time.monotonic()
        for at in range(0, len(body), step):
            self.wfile.write(body[at:at + step])
            if rate > 0:
                self.wfile.flush()
                due = started + (at + step) / rate
                time.sleep(max(0.0, due - time.monotonic()))
        if "announce" in fault:
            self.close_connection = True
        return None

    def _drip(self, body, piece, every):
        """Sends `piece` bytes, waits `every` seconds, and so on; gives up (closing the
        connection) once MAX_STALL_SECONDS have passed, so a forgotten drip ends."""
        deadline = time.monotonic() + faultlib.MAX_STALL_SECONDS
        for at in range(0, len(body), piece):
            if time.monotonic() > deadline:
                self.close_connection = True
                return None
            self.wfile.write(body[at:at + piece])
            self.wfile.flush()
            if at + piece < len(body):
                time.sleep(every)
        return None


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, tls_context, state, verbose):
        super().__init__(address, Handler)
        self.tls_context = tls_context
        self.state = state
        self.verbose = verbose

    # The TLS handshake runs on the connection's own thread, so that a client that never
    # finishes it cannot stop the server from accepting others.
    def finish_request(self, request, client_address):
        request.settimeout(Handler.timeout)
        try:
            tls = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def watch_lifetime(parent, started, max_lifetime):
    """Ends the process when its parent goes away or its time is up."""
    while True:
        time.sleep(0.25)
        if os.getppid() != parent:
            os._exit(0)
        if max_lifetime > 0 and time.monotonic() - started > max_lifetime:
            os._exit(0)


# The demo's pace: its sample games (20 to 48 MB) take 10 to 25 s, long enough to watch the
# progress, the speed and the remaining time, and to pause or cancel.
DEMO_RELEASE_RATE = 2_000_000


def release_rate(text):
    if text == "demo":
        return DEMO_RELEASE_RATE
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("a rate is 0 or more bytes per second")
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(description="loopback HTTPS test service")
    parser.add_argument("--root", help="folder of fixtures (catalog.json, archives, images)")
    parser.add_argument("--cert-dir", required=True, help="folder for the test CA and certificate")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--max-lifetime", type=float, default=900.0,
                        help="seconds before the service stops by itself (0: only with its parent)")
    parser.add_argument("--release-rate", type=release_rate, default=0,
                        help="bytes per second for files under /releases/ (0: as fast as possible; "
                             f"\"demo\": {DEMO_RELEASE_RATE}, the demo's pace)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    # Taken first thing, before the slow certificate step, so that a parent that dies early
    # is still noticed.
    parent, started = os.getppid(), time.monotonic()

    ca_path, cert_path, key_path = certs.ensure_certificates(args.cert_dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_path, key_path)

    state = ServiceState(args.root)
    state.release_rate = args.release_rate
    try:
        server = Server(("127.0.0.1", args.port), context, state, args.verbose)
    except OSError as error:
        # A port in use (or not allowed) is the caller's to change: one line, not a traceback.
        reason = "it is taken" if error.errno == errno.EADDRINUSE else error.strerror or str(error)
        print(f"cannot listen on 127.0.0.1:{args.port}: {reason}", file=sys.stderr, flush=True)
        return 2
    threading.Thread(target=watch_lifetime, args=(parent, started, args.max_lifetime), daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    print("ready port=%d ca=%s" % (server.server_address[1], ca_path), flush=True)
    try:
        server.serve_forever(poll_interval=0.25)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
