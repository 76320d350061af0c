#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""zulctl serve --metrics against zulsim on a pseudo-terminal: the exposition checked by
Debian's promtool, a Prometheus server (Debian's prometheus, on a free loopback port) that
scrapes it and answers a PromQL query with the voltage, a silent supply that is not exported
as current, and hostile HTTP clients; the example scrape configuration.
Usage: prometheus_test.py ZULCTL ZULSIM"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
from servers import check, factor, free_port, scpi, until  # noqa: E402

zulctl, zulsim = sys.argv[1], sys.argv[2]
promtool = servers.need("promtool", "prometheus")
prometheus = servers.need("prometheus")


def get(url, method="GET", data=None):
    req = urllib.request.Request(url, method=method, data=data)
    try:
        with urllib.request.urlopen(req, timeout=5 * factor) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


def samples(text):
    """{'name{labels}': value} of an exposition text."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def raw_http(port, data, read=True):
    """Sends raw bytes; the status line answered, or '' when the server closed without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=10 * factor) as s:
        try:
            s.sendall(data)
        except OSError:
            pass
        if not read:
            return ""
        try:
            return s.makefile("rb").readline().decode().strip()
        except OSError:
            return ""


def hostile_clients(metrics_port, scpi_port):
    base = f"http://127.0.0.1:{metrics_port}"
    status, headers, _ = get(base + "/metrics", method="POST", data=b"x=1")
    check("POST /metrics", status == 405 and "GET" in headers.get("Allow", ""), f"{status} {headers}")
    status, _, _ = get(base + "/elsewhere")
    check("GET /elsewhere", status == 404, str(status))
    status, _, body = get(base + "/metrics?debug=1")
    check("a query is ignored", status == 200 and "zulan_up" in body, str(status))
    # Each is refused (an answer of 4xx, or the connection closed) and costs the server nothing.
    table = [
        ("a head of 40 kB", b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 40000 + b"\r\n\r\n", "431"),
        ("a body of 64 kB", b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" + b"b" * 65536, ""),
        ("no HTTP at all", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\0" * 64 + b"\r\n\r\n", ""),
        ("a bad request line", b"GET\r\n\r\n", ""),
    ]
    for what, data, want in table:
        line = raw_http(metrics_port, data)
        refused = re.match(r"HTTP/1\.[01] 4\d\d ", line) if line else True
        check(what, refused and (not want or want in line), repr(line))
        check(f"a scrape after {what}", get(base + "/metrics")[0] == 200)
    # More connections than the server keeps: the extra ones are closed, the supply's side
    # goes on, and once they are gone a scrape is answered again.
    idle = [socket.create_connection(("127.0.0.1", metrics_port)) for _ in range(48)]
    check("SCPI beside 48 idle HTTP connections", scpi(scpi_port, "MEAS:VOLT?") == "12.5")
    for s in idle:
        s.close()
    until("a scrape after the idle connections", lambda: get(base + "/metrics")[0] == 200, 10)


def documents():
    """The example scrape configuration is one Prometheus takes (the dashboard's queries are
    ctl_dashboard's)."""
    docs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")
    r = subprocess.run([promtool, "check", "config", os.path.join(docs, "prometheus.yml")],
                       capture_output=True, text=True)
    check("docs/prometheus.yml", r.returncode == 0, r.stdout + r.stderr)


with tempfile.TemporaryDirectory() as tmp:
    documents()
    sim = servers.start_sim(zulsim, tmp, "psu")
    link, wire = sim.path, sim.wire
    try:
        server = servers.start_serve(zulctl, ["--port", link], "--metrics", "127.0.0.1:0", "--name", "rack1",
                                     "--interval", "0.2")
        scpi_port, metrics_port = server.scpi_port, server.metrics_port
        url = f"http://127.0.0.1:{metrics_port}/metrics"

        # 12.5 V into the 10 ohm load: 1.25 A, below the 2 A set-point, so C.V.
        check("SCPI set", scpi(scpi_port, "VOLT 12.5;CURR 2") == "1")
        labels = f'name="rack1",device="{link}"'
        def scrape_with(text):
            body = get(url)[2]
            return body if text in body else None

        body = until("the new reading in the metrics",
                     lambda: scrape_with(f"zulan_output_voltage_volts{{{labels}}} 12.5"), 10)
        if body:
            got = samples(body)
            for key, want in [("zulan_up", 1), ("zulan_output_voltage_volts", 12.5),
                              ("zulan_output_current_amperes", 1.25), ("zulan_output_power_watts", 15.625),
                              ("zulan_output_constant_current", 0), ("zulan_program_running", 0),
                              ("zulan_setpoint_voltage_volts", 12.5), ("zulan_setpoint_current_amperes", 2),
                              ("zulan_limit_voltage_volts", 30), ("zulan_limit_current_amperes", 2.5)]:
                check(key, got.get(f"{key}{{{labels}}}") == want, f"{got.get(key + '{' + labels + '}')} != {want}")
            t = got.get(f"zulan_last_reading_timestamp_seconds{{{labels}}}", 0)
            check("time of the last reading", abs(time.time() - t) < 5 * factor, str(t))
            check("charge counter", got.get(f"zulan_output_charge_coulombs_total{{{labels}}}", -1) > 0, body)
            lint = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, text=True)
            check("promtool check metrics", lint.returncode == 0 and not lint.stdout.strip() and
                  not lint.stderr.strip(), lint.stdout + lint.stderr)

        # A real Prometheus scrapes it every second; PromQL through its HTTP API.
        prom_port = free_port()
        config = os.path.join(tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
                    f"  - job_name: zulan\n    static_configs:\n      - targets: ['127.0.0.1:{metrics_port}']\n")
        prom = servers.start([prometheus, f"--config.file={config}", f"--storage.tsdb.path={tmp}/tsdb",
                              f"--web.listen-address=127.0.0.1:{prom_port}"])
        query = urllib.parse.quote('zulan_output_voltage_volts{name="rack1"}')

        def voltage_from_prometheus():
            status, _, body = get(f"http://127.0.0.1:{prom_port}/api/v1/query?query={query}")
            result = json.loads(body)["data"]["result"] if status == 200 else []
            return result[0] if result else None

        r = until("PromQL zulan_output_voltage_volts", voltage_from_prometheus, 30)
        if r:
            check("PromQL value", r["value"][1] == "12.5", str(r))
            check("PromQL labels", r["metric"].get("device") == link and r["metric"].get("job") == "zulan", str(r))
        prom.terminate()
        prom.wait(timeout=20 * factor)

        hostile_clients(metrics_port, scpi_port)

        # A supply that stops answering (zulsim stopped): not exported as current.
        sim.send_signal(signal.SIGSTOP)
        body = until("zulan_up 0", lambda: scrape_with(f"zulan_up{{{labels}}} 0"), 20)
        if body:
            check("no voltage while stale", "zulan_output_voltage_volts" not in body, body)
            check("no power while stale", "zulan_output_power_watts" not in body, body)
            check("the failed polls counted",
                  samples(body).get(f'zulan_exchange_failures_total{{{labels},kind="reading"}}', 0) >= 1, body)
            check("the last reading's time is kept", "zulan_last_reading_timestamp_seconds" in body, body)
        sim.send_signal(signal.SIGCONT)
        until("zulan_up 1 again", lambda: f"zulan_up{{{labels}}} 1" in get(url)[2], 20)

        server.send_signal(signal.SIGINT)
        check("exit code", server.wait(timeout=20 * factor) == 0)
    finally:
        servers.stop_all()

servers.finish()
