#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes docs/grafana-dashboard.json, the Grafana dashboard of a lab of ZUL supplies (one
server per supply, or a bench of many behind one server), to stdout:

    scripts/grafana-dashboard.py > docs/grafana-dashboard.json

Every stat comes from Prometheus's own `up` (is the server there) and from zulan_up with the
age of the last reading (is the supply's reading current), so that a server gone, a supply
silent or lost, and a reading too old show as such, never as the last good value. An instant
query gives each supply one value: the reading where it is current, else a state code below
zero that every stat maps to the same text and colour. A timeseries keeps a supply's points
only while they are current, so a server gone or a supply silent is a gap, not a flat line
(Prometheus alone would carry a last value for up to five minutes, and increase() and rate()
for their whole window).

ctl_dashboard (tests/ctl/dashboard_test.py) checks that the file is this script's output and
evaluates every query against a real Prometheus."""
import json
import sys

DS = {"type": "prometheus", "uid": "${DS_PROMETHEUS}"}

# A supply is one (job, instance, name): a bench server is one target with many names.
KEY = "job, instance, name"
UP = 'up{job=~"$job"}'


def sel(metric):
    return f'{metric}{{job=~"$job", name=~"$name"}}'


# The reading's age when Prometheus scraped it: the scrape's time less the reading's. It does
# not grow with the scrape interval, only when the server has no newer reading to give.
AGE = (f"max by ({KEY}) (timestamp({sel('zulan_last_reading_timestamp_seconds')}) - "
       f"{sel('zulan_last_reading_timestamp_seconds')})")
# The supplies seen in the dashboard's range: those a stat shows even when nothing of them
# is scraped now.
KNOWN = f"max by ({KEY}) (last_over_time({sel('zulan_up')}[$__range]))"

# What a stat shows in place of a value, each state one text and one colour on every stat.
STATES = [
    (-1, "no reading", "red"),        # the server answers; the supply is silent or lost
    (-2, "stale", "orange"),          # the server's last reading is older than $stale_after
    (-3, "server down", "purple"),    # the target's scrape fails, or it is not scraped
    (-4, "not served", "#8e8e8e"),    # the server answers without this supply (a bench's
                                      # configuration changed)
]
ANSWERING = 1

# 1 where the supply's reading is current, else the state's code; first the server, as the
# samples of a server gone may still be in Prometheus's look-back.
LINK = (f"{KNOWN} * 0 - 3 unless on (job, instance) ({UP} == 1)"
        f" or ({AGE} > bool $stale_after) * -3 + 1 and on ({KEY}) ({sel('zulan_up')} == 1)"
        f" or max by ({KEY}) ({sel('zulan_up')} == 0) - 1"
        f" or {KNOWN} * 0 - 4")

# The same condition as LINK == 1 for a range query (no look-back over the whole range at each
# step): the server scraped, the supply answering, its reading young enough.
CURRENT = (f"({AGE} <= $stale_after and on ({KEY}) {sel('zulan_up')} == 1"
           f" and on (job, instance) {UP} == 1)")


def current_value(metric):
    """An instant query: the supply's value while current, else its state's code."""
    return f"max by ({KEY}) ({sel(metric)}) and on ({KEY}) ({LINK}) == 1 or ({LINK}) < 0"


def while_current(expr):
    return f"{expr} and on ({KEY}) {CURRENT}"


def while_served(expr):
    """expr while the supply's server is scraped and serves it: a counter's rate() would go on
    from its window's samples when the server is gone, or serves the supply no longer."""
    return f"{expr} and on ({KEY}) ({sel('zulan_up')} and on (job, instance) {UP} == 1)"


def mappings(values=()):
    """Value mappings: the given (value, text, colour) and every state."""
    options = {}
    for i, (value, text, color) in enumerate([*values, *STATES]):
        options[str(value)] = {"text": text, "color": color, "index": i}
    return [{"type": "value", "options": options}]


def thresholds(color):
    return {"mode": "absolute", "steps": [{"color": color, "value": None}]}


def target(ref, expr, legend, instant):
    t = {"refId": ref, "expr": expr, "legendFormat": legend, "datasource": DS}
    if instant:
        t.update(instant=True, range=False, format="time_series")
    else:
        t.update(instant=False, range=True)
    return t


def stat_options(text_mode="value_and_name"):
    return {
        "reduceOptions": {"calcs": ["lastNotNull"], "fields": "", "values": False},
        "colorMode": "background",
        "graphMode": "none",
        "textMode": text_mode,
        "orientation": "auto",
        "justifyMode": "auto",
    }


panel_ids = iter(range(1, 1000))


def row(title, y, repeat=None):
    p = {"id": next(panel_ids), "type": "row", "title": title, "collapsed": False, "panels": [],
         "gridPos": {"h": 1, "w": 24, "x": 0, "y": y}}
    if repeat:
        p["repeat"] = repeat
    return p


def servers_stat(y):
    return {
        "id": next(panel_ids),
        "type": "stat",
        "title": "Servers",
        "description": "Prometheus's own up for each zulctl serve it scrapes: a server gone, or one "
                       "that never started, is down.",
        "datasource": DS,
        "gridPos": {"h": 3, "w": 24, "x": 0, "y": y},
        "fieldConfig": {
            "defaults": {"unit": "none", "noValue": "no server scraped",
                         "mappings": mappings([(1, "serving", "green"), (0, "server down", "purple")]),
                         "thresholds": thresholds("purple")},
            "overrides": [],
        },
        "options": stat_options(),
        "targets": [target("A", UP, "{{instance}}", True)],
    }


# Each supply's stat: what its link is, its reading, its regulation and its program.
SUPPLY_STAT = [
    # ref, legend, query, unit, decimals, value mappings, colour of a plain value
    ("A", "Link", LINK, "none", 0, [(ANSWERING, "answering", "green")], "green"),
    ("B", "Voltage", current_value("zulan_output_voltage_volts"), "volt", 1, [], "blue"),
    ("C", "Current", current_value("zulan_output_current_amperes"), "amp", 2, [], "blue"),
    ("D", "Mode", current_value("zulan_output_constant_current"), "none", 0,
     [(0, "C.V.", "green"), (1, "C.C.", "yellow")], "yellow"),
    ("E", "Program", current_value("zulan_program_running"), "none", 0,
     [(0, "idle", "blue"), (1, "running", "green")], "green"),
]


def supply_stat(y):
    overrides = []
    for ref, _, _, unit, decimals, values, color in SUPPLY_STAT:
        overrides.append({
            "matcher": {"id": "byFrameRefID", "options": ref},
            "properties": [
                {"id": "unit", "value": unit},
                {"id": "decimals", "value": decimals},
                {"id": "mappings", "value": mappings(values)},
                {"id": "thresholds", "value": thresholds(color)},
            ],
        })
    return {
        "id": next(panel_ids),
        "type": "stat",
        "title": "$name",
        "description": "One supply: its link (answering, or why not), its reading, C.V. or C.C. and "
                       "its program. A reading is shown only while it is current: no reading (the "
                       "supply is silent or lost), stale (older than the stale-after variable), "
                       "server down, not served (its server answers without it).",
        "datasource": DS,
        "repeat": "name",
        "repeatDirection": "h",
        "maxPerRow": 6,
        "gridPos": {"h": 8, "w": 4, "x": 0, "y": y},
        "fieldConfig": {
            "defaults": {"unit": "none", "noValue": "no data", "mappings": mappings(),
                         "thresholds": thresholds("blue")},
            "overrides": overrides,
        },
        "options": stat_options(),
        "targets": [target(ref, expr, legend, True) for ref, legend, expr, *_ in SUPPLY_STAT],
    }


def timeseries(title, unit, x, y, targets, w=12, overrides=(), description=None):
    p = {
        "id": next(panel_ids),
        "type": "timeseries",
        "title": title,
        "datasource": DS,
        "gridPos": {"h": 8, "w": w, "x": x, "y": y},
        "fieldConfig": {
            "defaults": {"unit": unit,
                         "custom": {"lineWidth": 1, "fillOpacity": 0, "spanNulls": False,
                                    "showPoints": "never"}},
            "overrides": list(overrides),
        },
        "options": {"legend": {"displayMode": "list", "placement": "bottom"},
                    "tooltip": {"mode": "multi"}},
        "targets": [target(ref, expr, legend, False) for ref, expr, legend in targets],
    }
    if description:
        p["description"] = description
    return p


def panels():
    out = [row("Bench", 0), servers_stat(1), supply_stat(4), row("Readings", 12)]
    y = 13
    out += [
        timeseries("Output voltage", "volt", 0, y,
                   [("A", while_current(sel("zulan_output_voltage_volts")), "{{name}}")]),
        timeseries("Output current", "amp", 12, y,
                   [("A", while_current(sel("zulan_output_current_amperes")), "{{name}}")]),
        timeseries("Output power", "watt", 0, y + 8,
                   [("A", while_current(sel("zulan_output_power_watts")), "{{name}}")]),
        timeseries("Energy per hour", "watth", 12, y + 8,
                   [("A", while_current(f"increase({sel('zulan_output_energy_joules_total')}[1h]) / 3600"),
                     "{{name}}")],
                   description="Energy the server counted over the last hour, while the supply's "
                               "reading is current."),
        timeseries("Set-points", "volt", 0, y + 16,
                   [("A", while_current(sel("zulan_setpoint_voltage_volts")), "{{name}} voltage"),
                    ("B", while_current(sel("zulan_setpoint_current_amperes")), "{{name}} current")],
                   overrides=[{"matcher": {"id": "byFrameRefID", "options": "B"},
                               "properties": [{"id": "unit", "value": "amp"},
                                              {"id": "custom.axisPlacement", "value": "right"}]}]),
        timeseries("Charge delivered", "amph", 12, y + 16,
                   [("A", while_current(f"{sel('zulan_output_charge_coulombs_total')} / 3600"), "{{name}}")],
                   description="Charge the server counted since it started, while the supply's "
                               "reading is current."),
        timeseries("Failed exchanges per minute", "short", 0, y + 24,
                   [("A", while_served(f"rate({sel('zulan_exchange_failures_total')}[5m]) * 60"),
                     "{{name}} {{kind}}")], w=24,
                   description="While the server is scraped: a silent or lost supply shows here."),
    ]
    return out


def query_variable(name, label, query, sort=0):
    return {
        "name": name,
        "label": label,
        "type": "query",
        "datasource": DS,
        "query": {"query": query, "refId": name},
        "definition": query,
        "refresh": 2,
        "multi": True,
        "includeAll": True,
        "current": {"text": "All", "value": "$__all"},
        "sort": sort,
        "hide": 0,
    }


def dashboard():
    return {
        "__inputs": [{"name": "DS_PROMETHEUS", "label": "Prometheus", "description": "",
                      "type": "datasource", "pluginId": "prometheus", "pluginName": "Prometheus"}],
        "__requires": [
            {"type": "grafana", "id": "grafana", "name": "Grafana", "version": "9.0.0"},
            {"type": "datasource", "id": "prometheus", "name": "Prometheus", "version": "1.0.0"},
            {"type": "panel", "id": "stat", "name": "Stat", "version": ""},
            {"type": "panel", "id": "timeseries", "name": "Time series", "version": ""},
        ],
        "title": "ZUL power supplies",
        "description": "zulctl serve --metrics: one server per supply or a bench of many behind one.",
        "uid": "zulan-supplies",
        "tags": ["zulan", "power supply", "lab"],
        "timezone": "browser",
        "schemaVersion": 37,
        "version": 2,
        "editable": True,
        "refresh": "5s",
        "time": {"from": "now-6h", "to": "now"},
        "templating": {"list": [
            query_variable("job", "Job", "label_values(zulan_up, job)"),
            query_variable("name", "Supply", 'label_values(zulan_up{job=~"$job"}, name)', sort=1),
            {
                "name": "stale_after",
                "label": "Stale after (s)",
                "description": "A reading older than this when it was scraped is stale: a few "
                               "times the servers' --interval (5 fits the default of 1 s).",
                "type": "textbox",
                "query": "5",
                "current": {"text": "5", "value": "5"},
                "options": [{"selected": True, "text": "5", "value": "5"}],
                "hide": 0,
            },
        ]},
        "panels": panels(),
    }


if __name__ == "__main__":
    json.dump(dashboard(), sys.stdout, indent=2, ensure_ascii=False)
    sys.stdout.write("\n")
