"""Scripted faults of the loopback service.

A fault is a small dict that bends one answer. Tests select faults in two ways:
- per path, through the control endpoint POST /__control/script
  {"path": "/files/a.zip", "faults": [{...}, {...}], "repeat": false}: each request of that path
  takes the next fault in order; with "repeat" the last one stays for every later request;
- per request, on the built-in routes /fault/..., from the query string (see server.py).

Keys (all optional):
  status                 answer with this status (and "body", default empty) instead of the entity
  redirect               answer 302 (or "status" when it is a 3xx) with this "Location", as given
  stall_before_headers   seconds to wait before answering, then close without a response
  etag                   the raw "ETag" value to send instead of the entity's own
  etags                  several raw "ETag" values, sent as several headers
  no_etag                send no "ETag"
  ignore_range           answer 200 with the whole entity whatever the request's range
  content_range          the raw "Content-Range" value of a 206 answer (status 206 unless given)
  announce               the "Content-Length" to announce, whatever the body's real length
  drop_after             send this many body bytes, then close the connection
  stall_after, seconds   send "stall_after" body bytes, wait "seconds", then close
  extra_headers          [[name, value], ...] sent as they are
  rate                   send the body at this many bytes per second
  drip, every            send the body "drip" bytes at a time, waiting "every" seconds (default 1)
                         after each piece: a server that stays just alive enough to defeat an
                         idle limit (the whole drip lasts at most MAX_STALL_SECONDS)
"""

import threading

# No stall lasts longer than this, so a forgotten fault never keeps a thread for long.
MAX_STALL_SECONDS = 60.0

_INT_KEYS = ("status", "announce", "drop_after", "stall_after", "rate", "drip")
_FLOAT_KEYS = ("stall_before_headers", "seconds", "every")
_FLAG_KEYS = ("no_etag", "ignore_range")
_TEXT_KEYS = ("redirect", "etag", "content_range", "body")


def fault_from_query(query):
    """Builds a fault from a parse_qs() dict (values decoded as latin-1, one byte per char)."""
    fault = {}
    for key in _INT_KEYS:
        if key in query:
            fault[key] = int(query[key][0])
    for key in _FLOAT_KEYS:
        if key in query:
            fault[key] = float(query[key][0])
    for key in _FLAG_KEYS:
        if key in query:
            fault[key] = query[key][0] not in ("", "0", "false")
    for key in _TEXT_KEYS:
        if key in query:
            fault[key] = query[key][0]
    if "etags" in query:
        fault["etags"] = list(query["etags"])
    return fault


def stall_seconds(value):
    return max(0.0, min(float(value), MAX_STALL_SECONDS))


class FaultScript:
    """Faults per path, consumed in order. Thread-safe."""

    def __init__(self):
        self._lock = threading.Lock()
        self._by_path = {}

    def set(self, path, faults, repeat):
        with self._lock:
            self._by_path[path] = {"faults": list(faults), "repeat": bool(repeat)}

    def clear(self):
        with self._lock:
            self._by_path.clear()

    def take(self, path):
        """The next fault for `path`, or None."""
        with self._lock:
            entry = self._by_path.get(path)
            if not entry or not entry["faults"]:
                return None
            if entry["repeat"] and len(entry["faults"]) == 1:
                return dict(entry["faults"][0])
            return entry["faults"].pop(0)
