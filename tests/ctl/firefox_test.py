#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""zulctl serve --http in Firefox ESR (Debian's firefox-esr, headless): the page loads and its
script runs, which draws the plot's frames on the canvas and builds the tables. Debian has
no driver for Firefox, so this takes Firefox's own screenshot of the page and reads its
pixels: inside the canvas's border there must be what only the script draws.
Usage: firefox_test.py ZULCTL"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
from servers import check, factor  # noqa: E402

zulctl = sys.argv[1]


def read_png(path):
    """8-bit RGB or RGBA, not interlaced, as rows of (r, g, b) tuples."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, head = 8, b"", None
    while at < len(data):
        n, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    w, h, depth, colour, _, _, interlace = head
    assert depth == 8 and colour in (2, 6) and interlace == 0, head
    bpp = 3 if colour == 2 else 4
    raw, stride, rows, prev = zlib.decompress(idat), w * bpp, [], bytearray(w * bpp)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b, c = prev[x], prev[x - bpp] if x >= bpp else 0
            if f == 1: line[x] = (line[x] + a) & 255
            elif f == 2: line[x] = (line[x] + b) & 255
            elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(w)])
        prev = line
    return rows


firefox = servers.find_program("firefox-esr") or servers.need("firefox", "firefox-esr")
with tempfile.TemporaryDirectory() as tmp:
    # The state folder (the readings kept, the sessions) in the test's own folder.
    server = servers.start_serve(zulctl, ["--simulate"], "--http", "127.0.0.1:0",
                                 env=dict(os.environ, XDG_STATE_HOME=os.path.join(tmp, "state")))
    url = server.page_url
    try:
        profile = os.path.join(tmp, "profile")
        os.mkdir(profile)
        shot = os.path.join(tmp, "page.png")
        run = subprocess.run([firefox, "--headless", "--no-remote", "--profile", profile, "--window-size", "1000,800",
                              "--screenshot", shot, url], capture_output=True, text=True, timeout=90 * factor,
                             env=dict(os.environ, HOME=tmp, MOZ_CRASHREPORTER_DISABLE="1"))
        if check("a screenshot", os.path.exists(shot), run.stderr):
            rows = read_png(shot)
            # The canvas's CSS border (#888) gives its box: the first two long grey rows.
            border = (136, 136, 136)
            lines = [y for y, r in enumerate(rows) if sum(1 for p in r if p == border) > len(r) // 2]
            if check("the canvas's border", len(lines) >= 2, f"no canvas border found (grey rows {lines})"):
                top, bottom = lines[0], lines[-1]
                xs = [x for x, p in enumerate(rows[top]) if p == border]
                left, right = xs[0], xs[-1]
                inked = sum(1 for y in range(top + 2, bottom - 1) for p in rows[y][left + 2:right - 1]
                            if p != (255, 255, 255))
                # Three framed panels with their grids and labels: thousands of pixels; an empty
                # canvas (the script did not run) has none.
                check("the canvas drawn in Firefox", inked >= 2000, f"the canvas is empty ({inked} pixels drawn)")
                print(f"Firefox: canvas at ({left},{top})-({right},{bottom}), {inked} pixels drawn")
    finally:
        code = servers.stop(server)
        check("the server ends cleanly", code == 0, f"the server ended with {code}")

servers.finish("all checks passed")
