#!/usr/bin/env python3
"""The demo catalog that qm_make_fixtures --demo writes, as a person meets it in `make demo`.

- Every picture (cover, banner, screenshot) looks different from every other picture of its
  size: no two games, and no two screenshots of one game, may be told apart by tint alone.
  A thumbnail is its picture at a smaller size.
- Only some games are new (within the catalog's "new_badge_days" of its "generated_at"), and
  no game's current release is older than the game or dated after the catalog.
- Every game's archive carries data that does not compress, so its download shows progress.
- A banner's drawn title stays whole in every crop the page makes of it (a download's
  thumbnail, the home hero, the game page, at common window sizes).

Usage: demo_fixtures_test.py <qm_make_fixtures>
"""
import datetime
import itertools
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib


def decode_png(path):
    """(width, height, rows of RGB bytes) of an 8-bit RGB PNG without interlacing."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    at, idat, width, height = 8, b"", 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 2), f"{path}: not 8-bit RGB"
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    # The fixtures write filter types 0 (none) and 1 (sub) only, which keeps this decoder short.
    raw, stride, rows = zlib.decompress(idat), width * 3, []
    for y in range(height):
        kind, line = raw[y * (stride + 1)], raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)]
        assert kind in (0, 1), f"{path}: row filter {kind}"
        if kind == 1:
            decoded = bytearray(stride)
            for c in range(3):
                decoded[c::3] = bytes(map((0xFF).__and__, itertools.accumulate(line[c::3])))
            line = decoded
        rows.append(line)
    return width, height, rows


def signature(path, cells=24):
    """Mean RGB of each cell of a cells x cells grid: the picture's layout, whatever its size."""
    width, height, rows = decode_png(path)
    out = []
    for cy in range(cells):
        for cx in range(cells):
            total, n = [0, 0, 0], 0
            x0, x1 = cx * width // cells, (cx + 1) * width // cells
            # Every other pixel of every other row; a slice with step 6 is one channel of those.
            for y in range(cy * height // cells, (cy + 1) * height // cells, 2):
                row = rows[y]
                for c in range(3):
                    total[c] += sum(row[3 * x0 + c:3 * x1:6])
                n += len(range(x0, x1, 2))
            out.extend(t / max(n, 1) for t in total)
    return out


def layout_distance(a, b):
    """Mean difference of two signatures once each is taken relative to its own average, so
    that a picture and its re-tinted copy come out close."""
    def centred(s):
        means = [sum(s[c::3]) / (len(s) / 3) for c in range(3)]
        return [v - means[i % 3] for i, v in enumerate(s)]
    return sum(abs(x - y) for x, y in zip(centred(a), centred(b))) / len(a)


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def image_path(root, image):
    return os.path.join(root, image["url"].split("/", 3)[3])


def check_pictures(root, catalog, failures):
    # The small sizes stand for their pictures (the thumbnail check below ties them together).
    pictures = {}  # kind -> {path: signature}
    for game in catalog["games"]:
        named = [("cover", game["poster"]["small"]), ("banner", game["banner"]["medium"])]
        named += [("screenshot", shot["thumb"]) for shot in game["screenshots"]]
        for kind, image in named:
            path = image_path(root, image)
            pictures.setdefault(kind, {})[path] = signature(path)
        for small, large in ((game["poster"]["small"], game["poster"]["large"]),
                             (game["screenshots"][0]["thumb"], game["screenshots"][0]["full"])):
            if layout_distance(signature(image_path(root, small)), signature(image_path(root, large))) > 6:
                failures.append(f"{small['url']} is not {large['url']} at a smaller size")
    for kind, by_path in pictures.items():
        paths = sorted(by_path)
        for i, a in enumerate(paths):
            for b in paths[i + 1:]:
                d = layout_distance(by_path[a], by_path[b])
                if d < 8:
                    failures.append(f"{os.path.basename(a)} and {os.path.basename(b)} look alike ({d:.1f})")


# The titles' letters are drawn in a white of their own (demo_art.cc's kTitleWhite).
TITLE_WHITE = (250, 251, 255)


def shown_parts(focus):
    """The parts of a banner (fractions of its width and height: x0, y0, x1, y1) that the page
    shows, from ui/src/styles/screens.css: each box covers itself with the picture
    (object-fit: cover) at the banner's focal point, or the middle for the thumbnail."""
    def part(box_w, box_h, fx, fy, w=1600, h=600):
        scale = max(box_w / w, box_h / h)
        shown_w, shown_h = box_w / scale, box_h / scale
        x0, y0 = (w - shown_w) * fx, (h - shown_h) * fy
        return (x0 / w, y0 / h, (x0 + shown_w) / w, (y0 + shown_h) / h)
    rem = 16
    yield ("a download's 16:9 thumbnail",) + part(16, 9, 0.5, 0.5)
    for width, height in ((960, 600), (1280, 800), (1366, 768), (1920, 1080), (2560, 1440), (3440, 1440)):
        backdrop = min(36 * rem, 0.7 * height)
        hero = min(max(17.5 * rem, 0.5 * height), 40 * rem)
        yield (f"the game page at {width}x{height}",) + part(width, backdrop, focus["x"], focus["y"])
        yield (f"the home hero at {width}x{height}",) + part(width, hero, focus["x"], focus["y"])


def check_banner_titles(root, catalog, failures):
    for game in catalog["games"]:
        path = image_path(root, game["banner"]["large"])
        width, height, rows = decode_png(path)
        xs, ys = [], []
        white = bytes(TITLE_WHITE)
        for y, row in enumerate(rows):
            at = row.find(white)
            while at >= 0:
                if at % 3 == 0:  # a whole pixel, not the end of one and the start of the next
                    xs.append(at // 3)
                    ys.append(y)
                at = row.find(white, at + 1)
        if not xs:
            failures.append(f"{os.path.basename(path)}: no title drawn")
            continue
        box = (min(xs) / width, min(ys) / height, (max(xs) + 1) / width, (max(ys) + 1) / height)
        for name, x0, y0, x1, y1 in shown_parts(game["banner"]["focus"]):
            if box[0] < x0 or box[1] < y0 or box[2] > x1 or box[3] > y1:
                failures.append(f"{os.path.basename(path)}: {name} cuts the title "
                                f"({', '.join(f'{v:.2f}' for v in box)} outside {x0:.2f}, {y0:.2f}, {x1:.2f}, {y1:.2f})")


def check_dates(catalog, failures):
    generated, days = parse_time(catalog["generated_at"]), catalog["new_badge_days"]
    new = []
    for game in catalog["games"]:
        published, updated = parse_time(game["published_at"]), parse_time(game["release"]["published_at"])
        if (generated - published).total_seconds() < days * 86400:
            new.append(game["id"])
        if game["release_date"] != game["published_at"][:10]:
            failures.append(f"{game['id']}: release date {game['release_date']} is not its publication day")
        if not published <= updated <= generated:
            failures.append(f"{game['id']}: released {published}, updated {updated}, catalog of {generated}")
    if not 0 < len(new) < len(catalog["games"]):
        failures.append(f"new games: {new} of {len(catalog['games'])} (some, not all, should be)")


def check_archives(root, catalog, failures):
    for game in catalog["games"]:
        with open(os.path.join(root, "releases", game["id"], game["release"]["download_url"].rsplit("/", 1)[1]), "rb") as f:
            archive = f.read()
        if len(zlib.compress(archive, 6)) < 0.98 * len(archive):
            failures.append(f"{game['id']}: its archive compresses, so its download would not show for long")


def main():
    tool = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="qm-demo-fixtures-") as work:
        subprocess.run([tool, "--demo", work, "https://127.0.0.1:1", ""], check=True)
        with open(os.path.join(work, "catalog.json"), encoding="utf-8") as f:
            catalog = json.load(f)
        check_pictures(work, catalog, failures)
        check_banner_titles(work, catalog, failures)
        check_dates(catalog, failures)
        check_archives(work, catalog, failures)
    for failure in failures:
        print("FAILED:", failure)
    print(f"{'FAILED' if failures else 'passed'}: demo catalog ({len(failures)} faults)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
