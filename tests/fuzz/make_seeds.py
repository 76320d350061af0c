#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the seed corpora under corpus/: real replies of the supply framed as the reply
fuzzer's script (see fake_supply.h), real program files, and field texts. Run it again after
changing the script format; the fuzzers' own finds stay in the build directory."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
GETD, GMAX, GEEP, GETM0, GETP = range(5)
WORDS = {GETD: b"GETD", GMAX: b"GMAX", GEEP: b"GEEP", GETM0: b"GETM0", GETP: b"GETP"}


def chunk(data):
    out = b""
    while len(data) > 255:
        out += bytes([255]) + data[:255]
        data = data[255:]
    return out + bytes([len(data)]) + data


def command(which, reply=b"", echo=True, extra=b""):
    """One command: its choice byte, the look for stale bytes before it is sent (nothing
    comes), the echo of each byte sent (one chunk per echo wait), the reply in the command's
    fixed delay, and `extra` chunks the drain's waits take."""
    out = bytes([which]) + b"\x00"
    for b in WORDS[which] + b"\r":
        out += chunk(bytes([b])) if echo else b"\x00"
    out += chunk(reply)
    if which == GEEP:   # a 20 ms wait after every line of the drain: nothing more arrives
        out += b"\x00" * (reply.count(b"\r") + (1 if echo else 0))
    return out + extra


def lines(*items):
    return b"".join(i + b"\r" for i in items)


MEMORIES = lines(*[b"%03d%03d" % (50 * (k + 1), 100 + k) for k in range(9)])
PROGRAM = lines(*[b"%d%03d%03d%02d%02d" % (s, 100 + 11 * s, 250, s, 59 - s) for s in range(10)])

REPLIES = {
    "getd_cv": command(GETD, lines(b"1231500")),
    "getd_cc": command(GETD, lines(b"0501001")),
    "getd_running": command(GETD, lines(b"1202503")),
    "getd_short": command(GETD, lines(b"123")),
    "getd_silent": command(GETD, echo=False),
    "gmax": command(GMAX, lines(b"300250")),
    "gmax_zero": command(GMAX, lines(b"000000")),
    "gmax_answers_late": command(GMAX, echo=False) + command(GMAX, lines(b"300250")),
    "geep": command(GEEP, lines(b"V123", b"C045")),
    "getm0": command(GETM0, MEMORIES),
    "getm0_five": command(GETM0, MEMORIES[:35]),
    "getp": command(GETP, PROGRAM),
    "startup": command(GMAX, lines(b"300250")) + command(GETD, lines(b"0000000"))
    + command(GETM0, MEMORIES) + command(GETP, PROGRAM) + command(GEEP, lines(b"V050", b"C100")),
    # The status line stops half-way; the drain's wait runs out; the rest comes with the
    # next command's echo.
    "getd_partial_then_rest": command(GETD, b"1231", extra=b"\x00")
    + command(GETD, lines(b"1231500")),
    # A reply that is late: it lands in the next exchange as its first lines.
    "getd_late": command(GETD) + command(GETD, lines(b"1231500", b"1231500")),
    "getd_noise": command(GETD, b"\xff\x00\x13" + lines(b"12\x0015000", b"1231500")),
    "getp_long_lines": command(GETP, lines(*[b"0" * 40 for _ in range(10)])),
    # More than the ring holds arrives during the echo waits, with no line end: the ring
    # overflows, and the drain gives up on the line.
    "getd_flood": bytes([GETD]) + (b"\xff" + b"1" * 255) * 5 + b"\x00\x00"
    + command(GETD, lines(b"1231500")),
    "geep_long_line": command(GEEP, lines(b"V" + b"9" * 1100, b"C045")),
}

STEP = b"125 050 01 30"
PROGFILES = {
    "crlf": b"".join(b"%03d %03d %02d %02d\r\n" % (100 + s, 250, s, 59 - s) for s in range(10)),
    "lf": b"".join(b"%03d %03d %02d %02d\n" % (100 + s, 250, s, 59 - s) for s in range(10)),
    "one_line": b" ".join([STEP] * 10),
    "short": STEP + b"\r\n555 666\r\n",
    "long_tokens": b"12345 678901234567890 123 4" + b"5" * 200 + b"\n987 654 32 10\n",
    "ctrl_z": STEP + b"\r\n\x1a999 999 99 99\r\n",
    "binary": bytes(range(256)),
    "nul_in_token": b"1\x0023 456 78 90\r\n",
    "empty": b"",
}

CHECKS = {
    # type byte (bit 7: minutes/seconds), limit codes 300 and 250 (less one), text
    "volt": b"\x01\x2b\x01\xf9\x00" + b"12.34",
    "volt_small": b"\x01\x2b\x01\xf9\x00" + b"0.05",
    "volt_round": b"\x01\x2b\x01\xf9\x00" + b"9.96",
    "volt_trailing": b"\x01\x2b\x01\xf9\x00" + b"5,5",
    "curr": b"\x02\x2b\x01\xf9\x00" + b"1.5",
    "curr_tiny": b"\x02\x2b\x01\xf9\x00" + b"0.0099",
    "minutes": b"\x81\x2b\x01\xf9\x00" + b"7",
    "seconds": b"\x82\x2b\x01\xf9\x00" + b"59",
    "seconds_neg": b"\x82\x2b\x01\xf9\x00" + b"-5",
    "other_type": b"\x03\x2b\x01\xf9\x00" + b"abc",
}


def write(name, seeds):
    d = os.path.join(HERE, "corpus", name)
    os.makedirs(d, exist_ok=True)
    for key, data in seeds.items():
        with open(os.path.join(d, key), "wb") as f:
            f.write(data)


write("replies", REPLIES)
write("progfile", PROGFILES)
write("checks", CHECKS)
