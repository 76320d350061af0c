#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The service unit and the service manager's protocol: systemd-analyze verifies the template
unit as an instance (its program and manual page found) and rates its exposure; zulctl serve,
given a notification socket of the test's own as systemd gives one, says READY once it
serves, pings the watchdog at half its interval, and says STOPPING on SIGTERM.
Usage: systemd_test.py UNIT ZULCTL MANPAGE"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
from servers import check, factor  # noqa: E402

unit, zulctl, manpage = (os.path.abspath(a) for a in sys.argv[1:4])
systemd_analyze = servers.need("systemd-analyze", "systemd")


with tempfile.TemporaryDirectory() as tmp:
    # The unit as installed, with the program where this build has it.
    text = open(unit).read()
    check("ExecStart", "ExecStart=/usr/bin/zulctl serve" in text, "the unit runs no /usr/bin/zulctl serve")
    template = os.path.join(tmp, "zulctl-serve@.service")
    with open(template, "w") as f:
        f.write(text.replace("/usr/bin/zulctl", zulctl))
    instance = os.path.join(tmp, "zulctl-serve@bench1.service")
    os.symlink(template, instance)
    os.makedirs(os.path.join(tmp, "man", "man1"))
    shutil.copy(manpage, os.path.join(tmp, "man", "man1"))
    env = dict(os.environ, MANPATH=os.path.join(tmp, "man"), SYSTEMD_LOG_LEVEL="notice")
    r = subprocess.run([systemd_analyze, "verify", instance], capture_output=True, text=True, env=env)
    check("systemd-analyze verify", r.returncode == 0 and not r.stderr.strip(), r.stdout + r.stderr)
    for setting in ["Type=notify", "WatchdogSec=", "DynamicUser=yes", "SupplementaryGroups=dialout",
                    "NoNewPrivileges=yes", "ProtectSystem=strict", "PrivateTmp=yes",
                    "EnvironmentFile=-/etc/zulan/%I.conf", "Environment=ZULAN_PORT=/dev/serial/by-id/%I"]:
        check(f"unit has {setting}", setting in text)
    # systemd's own rating: 0 is the best, 10 the worst ("OK" up to 4.9); a unit that
    # loses a protection crosses 2.0.
    r = subprocess.run([systemd_analyze, "security", "--offline=yes", "--threshold=20", instance],
                       capture_output=True, text=True, env=env)
    level = re.search(r"Overall exposure level for \S+: ([\d.]+)", r.stdout)
    check("exposure at most 2.0", r.returncode == 0 and level, (level.group(0) if level else r.stdout[-300:]))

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
