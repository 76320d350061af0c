#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""bench_lab: a lab on one machine. Prints figures; asserts nothing.
 1. LAB_SUPPLIES (10) zulsims, each served by `zulctl serve --metrics --mqtt --interval 1`,
    scraped every second by a Prometheus server, publishing to a mosquitto broker, for
    LAB_SECONDS (30): each server's share of a core and its resident memory, and all ten's.
    Then the same supplies as one bench, one `zulctl serve --supply ...` for all of them
    with the same front ends: its share of a core, its memory, and its scrapes' answer times.
 2. One server polling at full rate (--interval 0): the answer times of 2000 scrapes; and
    at --interval 1, of 500 scrapes that fall anywhere in its second.
 3. One server at --interval 0.1: the delay from each reading to its MQTT state at a
    subscriber (the state's "t" is the time the reading was taken)."""
import http.client
import json
import os
import random
import sys
import tempfile
import threading
import time

sys.path.insert(0, "@ZULAN_TEST_SUPPORT_DIR@")
import servers as support  # noqa: E402 (this script's own servers are a list of that name)
from servers import free_port  # noqa: E402

ZULCTL = "@ZULCTL_BIN@"
ZULSIM = "@ZULSIM_BIN@"
# The short mode of make bench-quick: fewer supplies and scrapes, shorter spans; every figure
# still printed.
QUICK = os.environ.get("ZULAN_BENCH_QUICK", "0") not in ("", "0")


def full_or_quick(full, short):
    return short if QUICK else full


SUPPLIES = int(os.environ.get("LAB_SUPPLIES", full_or_quick("10", "3")))
SECONDS = float(os.environ.get("LAB_SECONDS", full_or_quick("30", "3")))
SCRAPES = full_or_quick(1, 10)   # the scrape counts below divided by this
TICK = os.sysconf("SC_CLK_TCK")


def supply(tmp, i):
    return support.start_sim(ZULSIM, tmp, f"psu{i}", log=False).path


def server(link, name, args):
    p = support.start_serve(ZULCTL, ["--port", link], "--metrics", "127.0.0.1:0", "--name", name, *args)
    return p, p.metrics_port


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def memory_kb(pid):
    """Resident memory, its peak, and the proportional share (shared library pages divided
    among the processes that map them): kB."""
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(value.split()[0])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                found["Pss"] = int(line.split()[1])
    return found["VmRSS"], found["VmHWM"], found.get("Pss", 0)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]


def broker(tmp):
    port = free_port()
    conf = os.path.join(tmp, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
    support.start([support.need("mosquitto"), "-c", conf])
    support.wait_listening(port, "mosquitto", timeout=15)
    return port


def scraped(tmp, name, ports):
    """A Prometheus scraping the metrics at these ports every second; its port."""
    prom_port = free_port()
    config = os.path.join(tmp, f"prometheus-{name}.yml")
    targets = ", ".join(f"'127.0.0.1:{port}'" for port in ports)
    with open(config, "w") as f:
        f.write(f"global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: zulan\n"
                f"    static_configs:\n      - targets: [{targets}]\n")
    prom = support.start([support.need("prometheus"), f"--config.file={config}",
                          f"--storage.tsdb.path={tmp}/tsdb-{name}", f"--web.listen-address=127.0.0.1:{prom_port}"])
    return prom, prom_port


def up_in_prometheus(prom_port):
    conn = http.client.HTTPConnection("127.0.0.1", prom_port, timeout=5)
    conn.request("GET", "/api/v1/query?query=count(zulan_up%3D%3D1)")
    up = json.loads(conn.getresponse().read())["data"]["result"]
    return up[0]["value"][1] if up else 0


def measured(pids):
    """CPU seconds of each process over SECONDS: (elapsed, {pid: cpu_s})."""
    before = {pid: cpu_s(pid) for pid in pids}
    t0 = time.time()
    time.sleep(SECONDS)
    elapsed = time.time() - t0
    return elapsed, {pid: cpu_s(pid) - before[pid] for pid in pids}


def spread_scrapes(port, count):
    """Answer times (ms) of scrapes at random times 0-10 ms apart, as a scraper's fall."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    rng = random.Random(1)
    times = []
    for _ in range(count):
        time.sleep(rng.uniform(0, 0.01))
        t = time.perf_counter()
        conn.request("GET", "/metrics")
        conn.getresponse().read()
        times.append((time.perf_counter() - t) * 1000)
    return times


def lab(tmp, mqtt_port):
    links = [supply(tmp, i) for i in range(SUPPLIES)]
    front = ["--interval", "1", "--mqtt", f"mqtt://127.0.0.1:{mqtt_port}", "--ha-discovery"]
    servers = [server(link, f"psu{i}", front) for i, link in enumerate(links)]
    prom, prom_port = scraped(tmp, "ten", [port for _, port in servers])
    time.sleep(5)   # Prometheus starts and its scrapes begin
    elapsed, cpu = measured([p.pid for p, _ in servers])
    print(f"lab: {SUPPLIES} zulsims and servers (--interval 1, metrics scraped every 1 s by Prometheus, MQTT "
          f"state to mosquitto), {elapsed:.0f} s; Prometheus sees {up_in_prometheus(prom_port)} up")
    print("  server  cpu_%_of_a_core  rss_MB  peak_rss_MB  pss_MB")
    worst_cpu = worst_rss = 0
    all_cpu = all_rss = all_pss = 0
    for i, (p, _) in enumerate(servers):
        share = cpu[p.pid] / elapsed * 100
        rss, hwm, pss = memory_kb(p.pid)
        worst_cpu, worst_rss = max(worst_cpu, share), max(worst_rss, hwm)
        all_cpu, all_rss, all_pss = all_cpu + share, all_rss + rss, all_pss + pss
        print(f"  psu{i:<4} {share:15.2f}  {rss / 1024:6.1f}  {hwm / 1024:11.1f}  {pss / 1024:6.1f}")
    print(f"  worst: {worst_cpu:.2f} % of a core, {worst_rss / 1024:.1f} MB peak (goal < 1 %, < 10 MB)")
    print(f"  all {SUPPLIES}: {all_cpu:.2f} % of a core, {all_rss / 1024:.1f} MB resident, {all_pss / 1024:.1f} MB "
          f"proportional")
    prom.terminate()
    prom.wait()
    for p, _ in servers:
        p.terminate()
        p.wait()

    # The same supplies and front ends as one bench in one process.
    supplies = [f"--supply=psu{i}={link}" for i, link in enumerate(links)]
    p = support.start_serve(ZULCTL, [], "--metrics", "127.0.0.1:0", "--name", "lab", *front, *supplies, listen=None)
    prom, prom_port = scraped(tmp, "bench", [p.metrics_port])
    time.sleep(5)
    elapsed, cpu = measured([p.pid])
    rss, hwm, pss = memory_kb(p.pid)
    times = spread_scrapes(p.metrics_port, 1000 // SCRAPES)
    print(f"bench: the same {SUPPLIES} supplies in one zulctl serve (--supply each, the same front ends), "
          f"{elapsed:.0f} s; Prometheus sees {up_in_prometheus(prom_port)} up")
    print(f"  {cpu[p.pid] / elapsed * 100:.2f} % of a core in all (goal < 1 %), {rss / 1024:.1f} MB resident, "
          f"{hwm / 1024:.1f} MB peak (goal < 20 MB), {pss / 1024:.1f} MB proportional; beside {all_cpu:.2f} % and "
          f"{all_rss / 1024:.1f} MB for {SUPPLIES} processes")
    print(f"  {len(times)} scrapes of the bench's /metrics at random times 0-10 ms apart: p50 "
          f"{percentile(times, 50):.2f} ms, p99 {percentile(times, 99):.2f} ms, max {max(times):.2f} ms "
          f"(goal p99 <= 5 ms)")
    prom.terminate()
    prom.wait()
    p.terminate()
    p.wait()


def scrape_times(tmp):
    link = supply(tmp, "full")
    p, port = server(link, "full", ["--interval", "0"])
    time.sleep(1)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    times = []
    for _ in range(2000 // SCRAPES):
        t = time.perf_counter()
        conn.request("GET", "/metrics")
        r = conn.getresponse()
        r.read()
        times.append((time.perf_counter() - t) * 1000)
    print(f"scrapes while polling at full rate (--interval 0): {len(times)} back to back on one connection: "
          f"p50 {percentile(times, 50):.2f} ms, p99 {percentile(times, 99):.2f} ms, max {max(times):.2f} ms")
    # Back to back, most scrapes fall between two polls' exchanges; spread at random times
    # they fall anywhere in the exchanges, as a scraper's do.
    spread = spread_scrapes(port, 1000 // SCRAPES)
    print(f"  {len(spread)} at random times 0-10 ms apart: p50 {percentile(spread, 50):.2f} ms, "
          f"p99 {percentile(spread, 99):.2f} ms, max {max(spread):.2f} ms (goal p99 <= 5 ms)")
    fresh = []
    for _ in range(200 // SCRAPES):   # a new connection each time, as a scraper without keep-alive does
        t = time.perf_counter()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", "/metrics")
        c.getresponse().read()
        c.close()
        fresh.append((time.perf_counter() - t) * 1000)
    print(f"  {len(fresh)} on a new connection each: p50 {percentile(fresh, 50):.2f} ms, p99 {percentile(fresh, 99):.2f} ms, "
          f"max {max(fresh):.2f} ms")
    p.terminate()
    p.wait()
    # As a lab runs: a poll a second, scrapes at times that fall anywhere in it.
    p, port = server(link, "lab", ["--interval", "1"])
    time.sleep(1)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    times = []
    for _ in range(500 // SCRAPES):
        time.sleep(0.017)
        t = time.perf_counter()
        conn.request("GET", "/metrics")
        conn.getresponse().read()
        times.append((time.perf_counter() - t) * 1000)
    print(f"  at --interval 1, {len(times)} scrapes 17 ms apart: p50 {percentile(times, 50):.2f} ms, "
          f"p99 {percentile(times, 99):.2f} ms, max {max(times):.2f} ms")
    p.terminate()
    p.wait()


def mqtt_delay(tmp, mqtt_port):
    import paho.mqtt.client as paho
    delays = []
    done = threading.Event()

    def on_message(client, userdata, m):
        delays.append((time.time() - json.loads(m.payload)["t"]) * 1000)
        if len(delays) >= 200 // SCRAPES:
            done.set()

    sub = paho.Client(client_id="bench-subscriber")
    sub.on_message = on_message
    sub.on_connect = lambda c, u, f, rc: c.subscribe("zulan/fast/state")
    sub.connect("127.0.0.1", mqtt_port)
    sub.loop_start()
    link = supply(tmp, "fast")
    p, _ = server(link, "fast", ["--interval", "0.1", "--mqtt", f"mqtt://127.0.0.1:{mqtt_port}"])
    done.wait(60)
    sub.loop_stop()
    p.terminate()
    p.wait()
    print(f"MQTT state at the subscriber after its reading ({len(delays)} states, --interval 0.1): "
          f"p50 {percentile(delays, 50):.2f} ms, p99 {percentile(delays, 99):.2f} ms, max {max(delays):.2f} ms "
          f"(goal <= 50 ms)")


with tempfile.TemporaryDirectory() as tmp:
    try:
        mqtt_port = broker(tmp)
        lab(tmp, mqtt_port)
        scrape_times(tmp)
        mqtt_delay(tmp, mqtt_port)
    finally:
        support.stop_all()
