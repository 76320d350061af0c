#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The service units and the service manager's protocol: systemd-analyze verifies the template
unit as an instance and the bench's unit (each one's program and manual page found) and rates
each one's exposure; each has its own folders; the bench's example configuration, its devices
made zulsim's, is one zulctl serve --config takes; zulctl serve, given a notification socket of
the test's own as systemd gives one, says READY once it serves, pings the watchdog at half its
interval, and says STOPPING on SIGTERM.
Usage: systemd_test.py UNIT BENCH_UNIT BENCH_CONF ZULCTL ZULSIM MANPAGE"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
from servers import check, factor  # noqa: E402

unit, bench_unit, bench_conf, zulctl, zulsim, manpage = (os.path.abspath(a) for a in sys.argv[1:7])
systemd_analyze = servers.need("systemd-analyze", "systemd")

# Every unit: notify with a watchdog, a dynamic user in dialout, the system read-only.
HARDENED = ["Type=notify", "WatchdogSec=", "DynamicUser=yes", "SupplementaryGroups=dialout",
            "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes"]


def settings(text, key):
    """The values of KEY= in a unit's text."""
    return [m.group(1).strip() for m in re.finditer(rf"^{key}=(.*)$", text, re.M)]


def verify_and_rate(tmp, path, text, what):
    """systemd-analyze verify (nothing on stderr) and security (exposure at most 2.0) on the
    unit file at path, the unit's program this build's zulctl."""
    os.makedirs(os.path.join(tmp, "man", "man1"), exist_ok=True)
    shutil.copy(manpage, os.path.join(tmp, "man", "man1"))
    env = dict(os.environ, MANPATH=os.path.join(tmp, "man"), SYSTEMD_LOG_LEVEL="notice")
    r = subprocess.run([systemd_analyze, "verify", path], capture_output=True, text=True, env=env)
    check(f"systemd-analyze verify {what}", r.returncode == 0 and not r.stderr.strip(), r.stdout + r.stderr)
    for setting in HARDENED:
        check(f"{what} has {setting}", setting in text)
    # systemd's own rating: 0 is the best, 10 the worst ("OK" up to 4.9); a unit that
    # loses a protection crosses 2.0.
    r = subprocess.run([systemd_analyze, "security", "--offline=yes", "--threshold=20", path],
                       capture_output=True, text=True, env=env)
    level = re.search(r"Overall exposure level for \S+: ([\d.]+)", r.stdout)
    check(f"{what}: exposure at most 2.0", r.returncode == 0 and level,
          (level.group(0) if level else r.stdout[-300:]))


def bench_example(tmp):
    """packaging/bench.conf with zulsim's pseudo-terminals for its ports, free ports for its
    addresses and no broker, run by zulctl serve --config as the bench's unit runs it: every
    supply of the file in the metrics, answering."""
    names, lines, section = [], [], None
    for line in open(bench_conf):
        m = re.match(r"\[supply (\S+)\]", line)
        if m:
            section = m.group(1)
            names.append(section)
        key = re.match(r"(\w[\w-]*) *=", line)
        key = key.group(1) if key else None
        if key == "port":
            line = f"port = {servers.start_sim(zulsim, tmp, section).path}\n"
        elif key in ("scpi", "metrics", "http"):
            line = f"{key} = 127.0.0.1:0\n"
        elif key == "mqtt":
            continue
        lines.append(line)
    check("the example has supplies", len(names) >= 2, repr(names))
    config = os.path.join(tmp, "bench.conf")
    with open(config, "w") as f:
        f.writelines(lines)
    server = servers.start([zulctl, "serve", "--config", config], name="zulctl-serve-bench")
    m = server.wait_stderr(r"serving metrics on (http://\S+/metrics)")
    if not check("the bench serves its metrics", m, server.text()):
        return

    def every_supply_up():
        with urllib.request.urlopen(m.group(1), timeout=5 * factor) as r:
            body = r.read().decode()
        return all(re.search(rf'^zulan_up{{name="{n}",[^}}]*}} 1$', body, re.M) for n in names) and body

    servers.until("every supply of the example answering", every_supply_up, 20)
    check("the bench's exit code", servers.stop(server) == 0)


with tempfile.TemporaryDirectory() as tmp:
    # The template as installed, with the program where this build has it, as an instance.
    text = open(unit).read()
    check("ExecStart", "ExecStart=/usr/bin/zulctl serve" in text, "the unit runs no /usr/bin/zulctl serve")
    template = os.path.join(tmp, "zulctl-serve@.service")
    with open(template, "w") as f:
        f.write(text.replace("/usr/bin/zulctl", zulctl))
    instance = os.path.join(tmp, "zulctl-serve@bench1.service")
    os.symlink(template, instance)
    verify_and_rate(tmp, instance, text, "the template")
    for setting in ["EnvironmentFile=-/etc/zulan/%I.conf", "Environment=ZULAN_PORT=/dev/serial/by-id/%I"]:
        check(f"the template has {setting}", setting in text)

    # The bench's unit: one server for the bench's file, and only once there is one.
    bench_text = open(bench_unit).read()
    check("the bench's ExecStart", settings(bench_text, "ExecStart") ==
          ["/usr/bin/zulctl serve --config /etc/zulan/bench.conf"], repr(settings(bench_text, "ExecStart")))
    check("the bench's condition", settings(bench_text, "ConditionPathExists") == ["/etc/zulan/bench.conf"])
    bench = os.path.join(tmp, "zulctl-bench.service")
    with open(bench, "w") as f:
        f.write(bench_text.replace("/usr/bin/zulctl", zulctl))
    verify_and_rate(tmp, bench, bench_text, "the bench's unit")

    # Each unit's folders its own: systemd removes a runtime folder when its unit stops and
    # gives a folder (and all in it) to the unit's user when it starts, so a folder shared by
    # two units, or one inside another's, would lose or take the other's sockets and files.
    folders = {}
    for what, t, instances in [("the template", text, ["bench1", "bench2"]), ("the bench's unit", bench_text, [""])]:
        for key in ("RuntimeDirectory", "StateDirectory"):
            values = settings(t, key)
            check(f"{what}: one {key}", len(values) == 1, repr(values))
            for i in instances:
                folders[(key, what, i)] = values[0].replace("%i", i) if values else ""
    for key in ("RuntimeDirectory", "StateDirectory"):
        mine = {k: v for k, v in folders.items() if k[0] == key}
        for a, fa in mine.items():
            for b, fb in mine.items():
                check(f"{key} of {a[1]} {a[2]} and {b[1]} {b[2]}: apart",
                      a == b or not (fa + "/").startswith(fb + "/"), f"{fa} and {fb}")

    bench_example(tmp)

    # The notifications, on a datagram socket as the service manager's.
    path = os.path.join(tmp, "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(10 * factor)
    env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC="1000000")
    # Not start_serve: the notifications are timed as they come, not after its first line.
    server = servers.start([zulctl, "--simulate", "serve", "--listen", "127.0.0.1:0"], env=env)
    messages = []
    try:
        ready_at = None
        start = time.time()
        while time.time() - start < 10 * factor:
            m = sock.recv(4096).decode()
            messages.append((time.time(), m))
            if "READY=1" in m:
                ready_at = time.time()
            if ready_at and sum("WATCHDOG=1" in x for _, x in messages) >= 5:
                break
        check("READY with a status", any("READY=1" in m and "STATUS=serving SCPI" in m for _, m in messages),
              repr(messages[:3]))
        pings = [t for t, m in messages if "WATCHDOG=1" in m]
        check("watchdog pings", len(pings) >= 5, repr(messages))
        if len(pings) >= 5:
            gaps = [b - a for a, b in zip(pings[1:], pings[2:])]
            # At half of WATCHDOG_USEC: 0.5 s apart; a ping as late as the watchdog's 1 s
            # would have the service restarted.
            check("watchdog at half its interval", max(gaps) < 1.0 and min(gaps) > 0.4, repr(gaps))
        server.send_signal(signal.SIGTERM)
        while True:
            m = sock.recv(4096).decode()
            if "STOPPING=1" in m:
                break
        check("exit code after SIGTERM", server.wait(timeout=20 * factor) == 0)
    except socket.timeout:
        check("notifications", False, "timed out; got " + repr(messages))
    finally:
        servers.stop_all()

servers.finish()
