#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""docs/grafana-dashboard.json against a real Prometheus (Debian's prometheus on a free
loopback port, scraping with the jobs of docs/prometheus.yml) and simulated supplies, three of
them a bench in one server and two with a server each:
every panel's queries sent as Grafana sends them (its variables filled in from Prometheus as
Grafana fills them; instant queries for the stats, reduced by their calcs, range queries for the
timeseries), and what each stat then shows by the dashboard's own value mappings, units and
thresholds: while every supply answers, after one falls silent (zulsim stopped) and one is
unplugged (zulsim ended), after a server is killed, and after the silent one answers again and
the killed server is back without its supply. A reading never outlives its supply: each stat
shows the state, each timeseries a gap. Also: the file is scripts/grafana-dashboard.py's output
and every query is PromQL that promtool takes.
Usage: dashboard_test.py ZULCTL ZULSIM"""
import json
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
from servers import check, factor, free_port, scpi, until  # noqa: E402

zulctl, zulsim = sys.argv[1], sys.argv[2]
top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
docs = os.path.join(top, "docs")
promtool = servers.need("promtool", "prometheus")
prometheus = servers.need("prometheus")

# A reading this much older than its scrape is stale (the dashboard's stale_after): well above
# a poll at --interval 0.2 on a loaded machine, well below the slow supply's --interval.
STALE_AFTER = 4 * factor
SCRAPE_S = max(1, round(factor))

# The texts of a supply's stat for each state the dashboard tells apart.
STATE_TEXTS = ["no reading", "stale", "server down", "not served"]


def get(url):
    with urllib.request.urlopen(url, timeout=10 * factor) as r:
        return json.loads(r.read().decode())


# ---------------------------------------------------------------------------- the dashboard

def dashboard_panels(d):
    """Every panel, rows' own panels included, rows left out."""
    out = []
    for p in d["panels"]:
        if p["type"] == "row":
            out += p.get("panels", [])
        else:
            out.append(p)
    return out


def interpolate(expr, variables):
    """expr with the dashboard's variables as Grafana's Prometheus data source fills them in:
    a multi-value variable's values escaped for a regex, several as (a|b)."""
    def escaped(v):
        return re.sub(r"([\\$^*+?.()|{}\[\]'])", r"\\\\\1", v)

    def value(name):
        v = variables[name]
        if isinstance(v, list):
            return escaped(v[0]) if len(v) == 1 else "(" + "|".join(escaped(x) for x in v) + ")"
        return v

    return re.sub(r"\$(__range|\w+)", lambda m: value(m.group(1)), expr)


def field_config(panel, ref):
    """The panel's field configuration for the frames of query ref: the defaults, with the
    properties of each override that matches ref."""
    c = dict(panel["fieldConfig"]["defaults"])
    for o in panel["fieldConfig"].get("overrides", []):
        if o["matcher"] == {"id": "byFrameRefID", "options": ref}:
            for prop in o["properties"]:
                c[prop["id"]] = prop["value"]
    return c


UNITS = {"none": "", "volt": " V", "amp": " A"}


def shown(value, config):
    """(text, colour) of a stat's value as Grafana shows it: a value mapping, else the value with
    the field's decimals and unit in the colour of its threshold."""
    if value is None:
        return config.get("noValue", "No data"), None
    for m in config.get("mappings", []):
        assert m["type"] == "value", m
        hit = m["options"].get(format_number(value))
        if hit:
            return hit["text"], hit["color"]
    steps = config["thresholds"]["steps"]
    color = steps[0]["color"]
    for s in steps[1:]:
        if value >= s["value"]:
            color = s["color"]
    text = f"{value:.{config['decimals']}f}" if "decimals" in config else format_number(value)
    return text + UNITS[config.get("unit", "none")], color


def format_number(v):
    """A number as JavaScript's String() gives it, which value mappings are matched against."""
    return str(int(v)) if v == int(v) else repr(v)


def reduce(values, calcs):
    """A stat's reduction of a series' values (instant: one)."""
    assert calcs in (["lastNotNull"], ["last"]), calcs
    if calcs == ["lastNotNull"]:
        values = [v for v in values if v is not None and not math.isnan(v)]
    return values[-1] if values else None


class Grafana:
    """The dashboard's queries through Prometheus's HTTP API, as Grafana sends them."""

    def __init__(self, dashboard, prom, range_s):
        self.d = dashboard
        self.prom = prom
        self.range_s = range_s

    def label_values(self, query, known):
        """label_values([MATCH, ]LABEL) over the dashboard's range, MATCH filled in with the
        variables before it."""
        m = re.fullmatch(r"label_values\((?:(.+), )?(\w+)\)", query)
        match, label = m.group(1), m.group(2)
        args = {"start": time.time() - self.range_s, "end": time.time()}
        if match:
            args["match[]"] = interpolate(match, known)
        r = get(f"{self.prom}/api/v1/label/{label}/values?{urllib.parse.urlencode(args)}")
        return sorted(r["data"])

    def variables(self):
        """Each variable as its default gives it (All: every value the query finds), in the
        dashboard's order; the stale_after textbox as the test sets it."""
        out = {"__range": f"{self.range_s}s"}
        for v in self.d["templating"]["list"]:
            if v["type"] == "query":
                out[v["name"]] = self.label_values(v["query"]["query"], out)
            elif v["type"] == "textbox":
                out[v["name"]] = v["query"]
        out["stale_after"] = f"{STALE_AFTER:g}"
        return out

    def instant(self, expr, variables):
        q = urllib.parse.urlencode({"query": interpolate(expr, variables), "time": f"{time.time():.3f}"})
        return get(f"{self.prom}/api/v1/query?{q}")["data"]["result"]

    def range(self, expr, variables, start, end, step):
        q = urllib.parse.urlencode({"query": interpolate(expr, variables), "start": start, "end": end,
                                    "step": step})
        return get(f"{self.prom}/api/v1/query_range?{q}")["data"]["result"]

    def stats(self):
        """{(panel title, tile): (text, colour)} of every stat as it shows now; a repeated panel
        once for each value of its variable, titled by it."""
        variables = self.variables()
        out = {}
        for p in dashboard_panels(self.d):
            if p["type"] != "stat":
                continue
            repeat = p.get("repeat")
            for value in variables[repeat] if repeat else [None]:
                v = dict(variables, **({repeat: [value]} if repeat else {}))
                title = interpolate(p["title"], v) if repeat else p["title"]
                for t in p["targets"]:
                    config = field_config(p, t["refId"])
                    result = self.instant(t["expr"], v)
                    if not result:
                        out[(title, t["legendFormat"])] = shown(None, config)
                    for series in result:
                        tile = re.sub(r"\{\{(\w+)\}\}", lambda m: series["metric"].get(m.group(1), ""),
                                      t["legendFormat"])
                        key = (title, tile)
                        check(f"one series for {key}", key not in out, json.dumps(result))
                        value = reduce([float(series["value"][1])], p["options"]["reduceOptions"]["calcs"])
                        out[key] = shown(value, config)
        return out


# ---------------------------------------------------------------------------- the documents

def documents(tmp, d):
    """The committed file is the script's output; each query is a stat's instant query or a
    timeseries' range query, and PromQL promtool takes; each stat tells every state by one text
    and colour of its own, on each of its queries."""
    made = subprocess.run([sys.executable, os.path.join(top, "scripts", "grafana-dashboard.py")],
                          capture_output=True, text=True)
    committed = open(os.path.join(docs, "grafana-dashboard.json")).read()
    check("docs/grafana-dashboard.json is scripts/grafana-dashboard.py's output",
          made.returncode == 0 and made.stdout == committed, made.stderr or "they differ: run the script")
    exprs = []
    for p in dashboard_panels(d):
        for t in p["targets"]:
            exprs.append(t["expr"])
            kind = "instant" if t.get("instant") and not t.get("range") else "range"
            want = "instant" if p["type"] == "stat" else "range"
            check(f"{p['title']} {t['refId']}: a {want} query", kind == want, json.dumps(t))
    rules = os.path.join(tmp, "dashboard_rules.yml")
    variables = {"job": ["zulan", "zulan-bench"], "name": ["bench.1", "bench2"], "__range": "3600s",
                 "stale_after": "5"}
    with open(rules, "w") as f:
        f.write("groups:\n  - name: dashboard\n    rules:\n")
        for i, e in enumerate(exprs):
            f.write(f"      - record: dashboard:query{i}\n        expr: {json.dumps(interpolate(e, variables))}\n")
    r = subprocess.run([promtool, "check", "rules", rules], capture_output=True, text=True)
    check("dashboard queries are PromQL", r.returncode == 0, r.stdout + r.stderr)

    # A supply's stat: each state's code shown alike by every query, each state its own text
    # and colour, none of them a value's.
    for p in dashboard_panels(d):
        if p["type"] != "stat" or not p.get("repeat"):
            continue
        by_state = {}
        value_colors = set()
        for t in p["targets"]:
            config = field_config(p, t["refId"])
            for m in config["mappings"]:
                for text, color in ((o["text"], o["color"]) for o in m["options"].values()):
                    if text in STATE_TEXTS:
                        by_state.setdefault(text, set()).add(color)
                    else:
                        value_colors.add(color)
            value_colors.add(config["thresholds"]["steps"][0]["color"])
            for code in range(-1, -len(STATE_TEXTS) - 1, -1):
                check(f"{p['title']} {t['legendFormat']}: the code {code} is a state",
                      shown(code, config)[0] in STATE_TEXTS, repr(shown(code, config)))
        check("every state on every stat", sorted(by_state) == sorted(STATE_TEXTS), repr(by_state))
        colors = [next(iter(c)) for c in by_state.values() if len(c) == 1]
        check("a state has one colour", len(colors) == len(by_state), repr(by_state))
        check("each state its own colour, none a value's", len(set(colors)) == len(colors) and
              not set(colors) & value_colors, f"{by_state} values {value_colors}")


# ---------------------------------------------------------------------------- the bench

class Supply:
    """One simulated supply and the server that serves it, with what the test did to it."""

    def __init__(self, name, volts, amps, interval=0.2):
        self.name, self.volts, self.amps, self.interval = name, volts, amps, interval
        self.sim = self.server = None
        self.metrics = None          # the server's metrics address, host:port
        self.silenced = False        # its zulsim is stopped or ended
        self.dropped = False         # its server answers without it

    def reading(self):
        """(voltage, current, C.C.) into zulsim's 10 ohm load."""
        wanted = self.volts / 10
        return (self.amps * 10, self.amps, True) if wanted > self.amps else (self.volts, wanted, False)


def start_server(s, name=None, port=None):
    s.server = servers.start_serve(zulctl, ["--port", port or s.sim.path], "--metrics", s.metrics,
                                   "--name", name or s.name, "--interval", s.interval)
    s.scpi_port = s.server.scpi_port


def start_bench(tmp, supplies, alone):
    """Each supply's zulsim and its server; the scrape jobs' targets: {job: [host:port]}. The
    supplies in alone each have a server of their own (a target of the job for single
    servers: one to be killed, one with a poll interval of its own); the others are one bench,
    one server with a --supply each (one target of the job zulan-bench): what the stats must
    show follows from which server each supply has."""
    jobs = {"zulan": [], "zulan-bench": []}
    for s in supplies:
        s.sim = servers.start_sim(zulsim, tmp, s.name)
    for s in alone:
        s.metrics = f"127.0.0.1:{free_port()}"
        start_server(s)
        jobs["zulan"].append(s.metrics)
    bench = [s for s in supplies if s not in alone]
    metrics = f"127.0.0.1:{free_port()}"
    server = servers.start_serve(zulctl, [], "--metrics", metrics, "--name", "rack", "--interval", bench[0].interval,
                                 *[f"--supply={s.name}={s.sim.path},scpi=127.0.0.1:0" for s in bench], listen=None)
    for s in bench:
        s.server, s.metrics, s.scpi_port = server, metrics, server.scpi_ports[s.name]
    jobs["zulan-bench"].append(metrics)
    return jobs


def scrape_config(tmp, jobs):
    """docs/prometheus.yml with the test's targets, scraping every SCRAPE_S seconds; a job
    without targets left out."""
    config = yaml.safe_load(open(os.path.join(docs, "prometheus.yml")))
    kept = []
    for job in config["scrape_configs"]:
        if jobs.get(job["job_name"]):
            job.update(scrape_interval=f"{SCRAPE_S}s", scrape_timeout=f"{SCRAPE_S}s",
                       static_configs=[{"targets": jobs[job["job_name"]]}])
            kept.append(job)
    check("a job of docs/prometheus.yml for each kind of target",
          sorted(j["job_name"] for j in kept) == sorted(jobs), repr(jobs))
    config["scrape_configs"] = kept
    path = os.path.join(tmp, "prometheus.yml")
    with open(path, "w") as f:
        yaml.safe_dump(config, f)
    return path


def expected_stats(supplies, state):
    """{(panel, tile): text} that the stats must show: state(s) is None where the supply
    answers, else the state's text."""
    want = {}
    for s in supplies:
        st = state(s)
        v, i, cc = s.reading()
        values = {"Link": "answering", "Voltage": f"{v:.1f} V", "Current": f"{i:.2f} A",
                  "Mode": "C.C." if cc else "C.V.", "Program": "idle"}
        for tile, text in values.items():
            want[(s.name, tile)] = st or text
    return want


def servers_shown(supplies, killed):
    return {("Servers", s.metrics): "server down" if s.metrics in killed else "serving"
            for s in supplies}


def wait_for(what, grafana, want, timeout=30):
    """Until every stat of want shows its text; then each tile's colour: one per state. The
    time it was seen."""
    last = {}

    def matches():
        nonlocal last
        last = grafana.stats()
        return all(last.get(k, (None,))[0] == v for k, v in want.items())

    if not until(what, matches, timeout):
        for k, v in want.items():
            check(f"{what}: {k}", last.get(k, (None,))[0] == v, f"shows {last.get(k)}, want {v!r}")
        return time.time()
    colors = {}
    for k, v in want.items():
        if v in STATE_TEXTS:
            colors.setdefault(v, set()).add(last[k][1])
    check(f"{what}: a state's colour", all(len(c) == 1 for c in colors.values()), repr(colors))
    seen = time.time()
    # A few scrapes in this state before the next, for the timeseries' windows.
    time.sleep(3 * SCRAPE_S)
    return seen


def gaps(grafana, variables, start, end, windows):
    """Each timeseries' range query over start..end (steps of a second): no point of a supply
    within a window where it must not be drawn, at least one where it must.
    windows: [(name, from, to, drawn: {'current', 'served'})]; a panel that draws only current
    readings is 'current', one that draws whatever its server serves 'served'."""
    kinds = {"Output voltage": "current", "Output current": "current", "Output power": "current",
             "Energy per hour": "current", "Set-points": "current", "Charge delivered": "current",
             "Failed exchanges per minute": "served"}
    titles = [p["title"] for p in dashboard_panels(grafana.d) if p["type"] == "timeseries"]
    check("the timeseries panels", sorted(titles) == sorted(kinds), repr(titles))
    for p in dashboard_panels(grafana.d):
        if p["type"] != "timeseries":
            continue
        kind = kinds.get(p["title"])
        if not check(f"{p['title']}: a panel the test knows", kind, "add it to the table"):
            continue
        for t in p["targets"]:
            result = grafana.range(t["expr"], variables, start, end, 1)
            points = {}
            for series in result:
                points.setdefault(series["metric"].get("name"), []).extend(float(x) for x, _ in series["values"])
            for name, a, b, drawn in windows:
                got = [x for x in points.get(name, []) if a <= x < b]
                what = f"{p['title']} {t['refId']}: {name} from {a - start:.0f} s to {b - start:.0f} s"
                if kind in drawn:
                    check(f"{what}: drawn", got, f"no point; series {sorted(points)}")
                else:
                    check(f"{what}: a gap", not got, f"{len(got)} points, the first at {got[:1]}")


# ---------------------------------------------------------------------------- the run

with tempfile.TemporaryDirectory() as tmp:
    dash = json.load(open(os.path.join(docs, "grafana-dashboard.json")))
    documents(tmp, dash)

    steady = Supply("bench1", 12.0, 0.5)      # answers throughout, in C.C.
    silent = Supply("bench2", 6.0, 2.0)       # stopped, then answers again
    killed = Supply("bench3", 7.0, 2.0)       # its server killed
    lost = Supply("bench4", 8.0, 2.0)         # unplugged: zulsim ends
    slow = Supply("bench5", 9.0, 2.0, interval=3600)   # one reading, then stale
    supplies = [steady, silent, killed, lost, slow]
    try:
        t0 = time.time()
        jobs = start_bench(tmp, supplies, [killed, slow])
        for s in supplies:
            if s is not slow:    # a question makes the server poll faster: none for the slow one
                check(f"{s.name} set", scpi(s.scpi_port, f"VOLT {s.volts};CURR {s.amps}") == "1")
        prom_port = free_port()
        servers.start([prometheus, f"--config.file={scrape_config(tmp, jobs)}",
                              f"--storage.tsdb.path={tmp}/tsdb", f"--web.listen-address=127.0.0.1:{prom_port}"])
        base = f"http://127.0.0.1:{prom_port}"
        until("Prometheus ready", lambda: urllib.request.urlopen(base + "/-/ready", timeout=5).status == 200, 30)
        grafana = Grafana(dash, base, range_s=3600)

        # Every supply answers; the slow one's only reading grows old.
        def state(s):
            if s is slow:
                return "stale"
            if s.dropped:
                return "not served"
            if s.server.poll() is not None:
                return "server down"
            return "no reading" if s.silenced else None

        want = {**expected_stats(supplies, state), **servers_shown(supplies, set())}
        t_stale = wait_for("every supply answering, the slow one stale", grafana, want, 60)
        got = grafana.variables()
        check("the job variable", got["job"] == sorted(jobs), repr(got["job"]))
        check("the name variable", got["name"] == sorted(s.name for s in supplies), repr(got["name"]))

        # One supply falls silent, one is unplugged.
        silent.sim.send_signal(signal.SIGSTOP)
        lost.sim.terminate()
        silent.silenced = lost.silenced = True
        want = {**expected_stats(supplies, state), **servers_shown(supplies, set())}
        t_silent = wait_for("a silent supply and an unplugged one", grafana, want, 60)

        # A server killed: its supplies' server is down, the others go on.
        killed.server.send_signal(signal.SIGKILL)
        killed.server.wait()
        want = {**expected_stats(supplies, state), **servers_shown(supplies, {killed.metrics})}
        t_killed = wait_for("a server killed", grafana, want, 30)

        # The silent supply answers again; the killed server is back on its address without its
        # supply (a bench whose configuration no longer has it), serving another.
        t_cont = time.time()
        silent.sim.send_signal(signal.SIGCONT)
        silent.silenced = False
        killed.dropped = True
        # Another supply's line: the killed server could not give its own back (a line kept
        # open by its simulator stays exclusive after a SIGKILL, and only root may open it then).
        start_server(killed, name="bench6", port=servers.start_sim(zulsim, tmp, "bench6").path)
        check("bench6 set", scpi(killed.scpi_port, f"VOLT {killed.volts};CURR {killed.amps}") == "1")
        again = Supply("bench6", killed.volts, killed.amps)
        again.server = killed.server
        want = {**expected_stats(supplies + [again], state), **servers_shown(supplies, set())}
        t_back = wait_for("the silent supply back, the server back without its supply", grafana, want, 60)

        # What each timeseries drew meanwhile.
        end = time.time()
        start = math.floor(t0)
        variables = grafana.variables()
        gaps(grafana, variables, start, end, [
            (steady.name, t_stale, t_silent, {"current", "served"}),
            (steady.name, t_killed, end, {"current", "served"}),
            (silent.name, t_silent, t_cont, {"served"}),
            (silent.name, t_back, end, {"current", "served"}),
            (lost.name, t_silent, end, {"served"}),
            (killed.name, t_killed, end, set()),
            (again.name, t_back, end, {"current", "served"}),
            (slow.name, t_stale, end, {"served"}),
        ])
    finally:
        servers.stop_all()

servers.finish()
