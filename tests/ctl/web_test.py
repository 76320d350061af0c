#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""zulctl serve --http in a real browser (headless Chromium through chromium-driver and
Selenium, Debian's packages) against zulsim on a pseudo-terminal: the plot receives points
and keeps room above its highest reading, the state shows both set-points and the limits
and marks every value the supply has not confirmed lately with its age, the form puts VOLT
and CURR on the wire (once per click), an out-of-range value shows the error and sends
nothing, the program table runs with empty steps and names a refused step as the table
numbers it, Run while a program runs asks first (also from a second page), the page fits a
phone, 200 % zoom and a desktop, the CSV download is a log kept in the state folder within
its bounds; an unplugged or silent supply shows "lost" or "silent" and the age of what is
old. Then, without a browser, what another site or a stranger may not do, the Host names the
server prints, the caps on connections and bodies; and with a token: signing in and out, a
wrong token, the limit on failed tries, a session that ends, and a restart of the server.
Usage: web_test.py ZULCTL ZULSIM"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
from servers import check, factor  # noqa: E402

zulctl, zulsim = sys.argv[1], sys.argv[2]
TOKEN = "s3cret-token-of-the-lab-0123"


def start_sim(tmp, name, *extra):
    sim = servers.start_sim(zulsim, tmp, name, *extra)
    return sim.path, sim.wire


def state_home(tmp, name):
    return os.path.join(tmp, name + ".state")


def state_env(tmp, name):
    """The environment of a server whose state folder is TMP/NAME.state/zulan."""
    return dict(os.environ, XDG_STATE_HOME=state_home(tmp, name))


def start_server(link, tmp, *extra, http_address="127.0.0.1:0", state="state"):
    # Port 0 for both by default: the system picks free ones, so parallel tests never collide.
    server = servers.start_serve(zulctl, ["--port", link], "--http", http_address, *extra, env=state_env(tmp, state))
    return server, server.http_port


sent = servers.wire_commands
stop = servers.stop


def browser():
    chromium = servers.need("chromium")
    o = webdriver.ChromeOptions()
    o.binary_location = chromium
    profile = tempfile.mkdtemp(prefix="zulan-chromium-")
    for a in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              f"--user-data-dir={profile}", "--window-size=1280,900"]:
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")   # Chromium's sandbox cannot run as root
    driver = webdriver.Chrome(service=Service(servers.need("chromedriver", "chromium-driver")), options=o)
    return driver, profile


def wait_for(driver, what, condition, seconds=10):
    try:
        WebDriverWait(driver, seconds * factor, poll_frequency=0.05).until(lambda d: condition(d))
        return True
    except Exception:
        check(what, False, "not within %g s" % (seconds * factor))
        return False


def text(driver, id):
    return driver.find_element(By.ID, id).text


def classes(driver, id):
    return (driver.find_element(By.ID, id).get_attribute("class") or "").split()


def request(url, data=None, headers=None, method=None, source=None):
    """(status, headers, body) of one request on a connection of its own, from the address
    source when given (another loopback address is another client)."""
    u = urllib.parse.urlsplit(url)
    c = http.client.HTTPConnection(u.hostname, u.port, timeout=10 * factor,
                                   source_address=(source, 0) if source else None)
    try:
        c.request(method or ("POST" if data is not None else "GET"), u.path + ("?" + u.query if u.query else ""),
                  body=data, headers=headers or {})
        r = c.getresponse()
        return r.status, dict(r.getheaders()), r.read().decode(errors="replace")
    finally:
        c.close()


def post_json(url, body, headers=None, source=None):
    h = {"Content-Type": "application/json"}
    h.update(headers or {})
    return request(url, json.dumps(body).encode() if not isinstance(body, bytes) else body, h, source=source)


def js_click(driver, element):
    driver.execute_script("arguments[0].click()", element)


def fill_steps(driver, steps):
    """The program table: steps maps a step (1-10) to its four values; the others emptied."""
    driver.execute_script("""
        const steps = arguments[0];
        document.querySelectorAll('#steps tbody tr').forEach((tr, k) => {
          const v = steps[k + 1] || ['', '', '', ''];
          tr.querySelectorAll('input').forEach((input, n) => { input.value = v[n]; });
        });""", {str(k): v for k, v in steps.items()})


# --------------------------------------------------------------------------- the page itself

def the_page(driver, tmp):
    link, wire = start_sim(tmp, "tty")
    server, port = start_server(link, tmp, "--interval", "0.2")
    base = f"http://127.0.0.1:{port}"
    driver.get(base + "/")
    plot = lambda d: int(d.find_element(By.ID, "plot").get_attribute("data-points") or 0)
    if wait_for(driver, "the plot receives points", lambda d: plot(d) >= 3):
        before = plot(driver)
        wait_for(driver, "the plot keeps receiving points", lambda d: plot(d) >= before + 3)
    check("C.V. shown", text(driver, "mode") == "C.V.", text(driver, "mode"))
    check("connected", text(driver, "connection") == "connected", text(driver, "connection"))
    check("the limits in the form", "30.0" in text(driver, "voltage-limit"), text(driver, "voltage-limit"))
    check("the limits shown", text(driver, "limits") == "30.0 V, 2.50 A", text(driver, "limits"))
    check("the set-point shown", text(driver, "set-point") == "5.0 V, 1.00 A", text(driver, "set-point"))
    check("a favicon", driver.find_element(By.CSS_SELECTOR, "link[rel=icon]").get_attribute("href").endswith("/favicon.svg"))

    # The live region speaks changes of state only: nothing while the readings go on.
    check("no live region on the whole status",
          driver.find_element(By.CSS_SELECTOR, ".status").get_attribute("aria-live") is None)
    driver.execute_script("""window.spoken = [];
        new MutationObserver(() => window.spoken.push(document.getElementById('announce').textContent))
          .observe(document.getElementById('announce'), {childList: true, characterData: true, subtree: true});""")
    received = driver.execute_script("return window.zulan.received")
    wait_for(driver, "ten more readings", lambda d: d.execute_script("return window.zulan.received") >= received + 10)
    check("nothing announced while only the readings change", driver.execute_script("return window.spoken") == [],
          driver.execute_script("return window.spoken"))

    # The set-point form: VOLT and CURR on the wire once per click, answered with what was
    # applied; in C.C. both set-points still shown.
    driver.find_element(By.ID, "voltage").send_keys("12.5")
    driver.find_element(By.ID, "current").send_keys("1.2")
    ActionChains(driver).double_click(driver.find_element(By.ID, "set")).perform()
    wait_for(driver, "the set is answered", lambda d: text(d, "set-result").startswith("Applied"))
    check("what was applied", text(driver, "set-result") == "Applied: 12.5 V, 1.20 A", text(driver, "set-result"))
    commands = sent(wire)
    check("a double click: VOLT and CURR on the wire once", commands.count("VOLT125") == 1 and commands.count("CURR120") == 1,
          commands[-12:])
    wait_for(driver, "12.5 V into 10 ohm: C.C. at 1.2 A", lambda d: text(d, "mode") == "C.C.")
    check("in C.C. both set-points shown", text(driver, "set-point") == "12.5 V, 1.20 A", text(driver, "set-point"))
    wait_for(driver, "the change of mode announced", lambda d: "Mode: C.C." in text(d, "announce") or
             "Mode: C.C." in " ".join(d.execute_script("return window.spoken")))

    # Out of range: the error on the page, nothing on the wire.
    sets_before = [c for c in sent(wire) if c.startswith(("VOLT", "CURR"))]
    v = driver.find_element(By.ID, "voltage")
    v.clear()
    v.send_keys("31")
    driver.find_element(By.ID, "current").clear()
    v.send_keys(Keys.ENTER)   # the keyboard submits the form
    wait_for(driver, "the refusal is shown", lambda d: text(d, "set-result").startswith("Refused"))
    check("the reason", "above the limit 30.0 V" in text(driver, "set-result"), text(driver, "set-result"))
    time.sleep(0.5 * factor)
    sets_after = [c for c in sent(wire) if c.startswith(("VOLT", "CURR"))]
    check("a refused value sends nothing", sets_after == sets_before, sets_after[len(sets_before):])

    # The program table: (what the table holds, the answer shown, the steps on the wire). A
    # step left empty goes as the design's cleared step; a refusal names the step as the
    # table numbers it, and sends nothing.
    full = {k: ["6.0", "0.50", "0", str(10 + k)] for k in range(1, 11)}
    cases = [
        ("a voltage beyond the limit in step 4", {**full, 4: ["45.0", "0.50", "0", "14"]},
         lambda t: t.startswith("Refused: program step 4:") and "45.0" in t, None),
        ("step 3 filled in part", {1: full[1], 3: ["7.0", "", "", ""]},
         lambda t: t == "Not sent: step 3: give its current and minutes and seconds too, or leave the whole step empty", None),
        ("two steps, the rest empty", {1: ["6.0", "0.50", "0", "30"], 2: ["7.0", "0.60", "1", "5"]},
         lambda t: t == "Running 2 cycles",
         ["PROP00600500030", "PROP10700600105"] + ["PROP%d0000000000" % k for k in range(2, 10)]),
    ]
    driver.find_element(By.CSS_SELECTOR, "#cycles option[value='2']").click()
    for what, steps, answer, wanted in cases:
        fill_steps(driver, steps)
        before = len(sent(wire))
        js_click(driver, driver.find_element(By.ID, "program-result"))
        driver.execute_script("document.getElementById('program-result').textContent = ''")
        driver.find_element(By.ID, "program-run").click()
        wait_for(driver, f"{what}: answered", lambda d: text(d, "program-result") not in ("", "Sending…"))
        shown = text(driver, "program-result")
        check(f"{what}: the answer", answer(shown), shown)
        props = [c for c in sent(wire)[before:] if c.startswith(("PROP", "RUNP"))]
        if wanted is None:
            check(f"{what}: nothing on the wire", props == [], props)
        else:
            check(f"{what}: the steps and RUNP2 on the wire", props == wanted + ["RUNP2"], props)
    wait_for(driver, "the page shows the program running", lambda d: text(d, "program") == "running")
    js_click(driver, driver.find_element(By.ID, "program-stop"))
    wait_for(driver, "Stop is answered", lambda d: text(d, "program-result") == "Stopped")
    check("STOP on the wire", "STOP" in sent(wire), sent(wire)[-6:])
    wait_for(driver, "the program idle again", lambda d: text(d, "program") == "idle")

    run_while_running(driver, base, wire, full)
    double_clicks(driver, wire)
    presets(driver, wire)
    headroom(driver, base)

    # The plot from the keyboard: zoom in, pause.
    canvas = driver.find_element(By.ID, "plot")
    driver.find_element(By.ID, "live").click()
    while "(600 s)" not in text(driver, "plot-summary"):
        driver.find_element(By.ID, "zoom-out").click()
    canvas.send_keys("+")
    wait_for(driver, "+ zooms in", lambda d: "(300 s)" in text(d, "plot-summary"))
    canvas.send_keys(" ")
    wait_for(driver, "Space pauses", lambda d: "paused" in text(d, "plot-summary"))
    check("Pause is pressed", driver.find_element(By.ID, "pause").get_attribute("aria-pressed") == "true")
    canvas.send_keys(Keys.HOME)
    wait_for(driver, "Home goes live", lambda d: "paused" not in text(d, "plot-summary"))

    layouts(driver, plot)
    download(driver, link, tmp)
    state_keys(base)
    requests_refused(base, port, wire)
    check("the server ends cleanly", stop(server) == 0)


def run_while_running(driver, base, wire, full):
    """Run while a program runs (started from any page or front end): refused with a
    message unless the user answers "Replace the running program?" with yes; the same from a
    second page, and through the API without replace_running."""
    fill_steps(driver, full)
    driver.find_element(By.CSS_SELECTOR, "#cycles option[value='0']").click()
    driver.find_element(By.ID, "program-run").click()
    wait_for(driver, "an endless run", lambda d: text(d, "program-result") == "Running until stopped")
    wait_for(driver, "the page shows it running", lambda d: text(d, "program") == "running")
    first = driver.current_window_handle
    driver.switch_to.new_window("window")
    second = driver.current_window_handle
    driver.get(base + "/")
    wait_for(driver, "the second page shows the run", lambda d: text(d, "program") == "running")
    for page, handle in [("the first page", first), ("a second page", second)]:
        driver.switch_to.window(handle)
        fill_steps(driver, full)
        driver.find_element(By.CSS_SELECTOR, "#cycles option[value='0']").click()
        for answer, button, result, wanted in [
                ("keep it", "replace-no", "Not run: the running program goes on", 0),
                ("replace it", "replace-yes", "Running until stopped", 11)]:
            before = len(sent(wire))
            driver.find_element(By.ID, "program-run").click()
            dialog = driver.find_element(By.ID, "replace-dialog")
            if not wait_for(driver, f"{page}: the question is asked", lambda d: dialog.get_attribute("open") is not None):
                continue
            check(f"{page}: the question", "Replace the running program?" in dialog.text, dialog.text)
            driver.find_element(By.ID, button).click()
            wait_for(driver, f"{page}, {answer}: answered", lambda d: text(d, "program-result") == result)
            time.sleep(0.3 * factor)
            props = [c for c in sent(wire)[before:] if c.startswith(("PROP", "RUNP"))]
            check(f"{page}, {answer}: the steps and RUNP on the wire", len(props) == wanted and
                  (wanted == 0 or props[-1] == "RUNP0"), props)
    driver.close()
    driver.switch_to.window(first)
    # A script that does not ask to replace it: refused, nothing sent; asking: it runs.
    body = {"cycles": "1", "program": "step,voltage_V,current_A,minutes,seconds\n" +
            "".join(f"{k},5.0,0.50,0,30\n" for k in range(1, 11))}
    for ask, status, wanted in [(None, 422, 0), (False, 422, 0), (True, 200, 11)]:
        b = dict(body)
        if ask is not None:
            b["replace_running"] = ask
        before = len(sent(wire))
        got, _, answer = post_json(base + "/api/program/run", b)
        a = json.loads(answer)
        check(f"replace_running {ask}: the status", got == status, (got, answer))
        if status == 422:
            check(f"replace_running {ask}: the reason", "a program is running" in a["why"] and a.get("running") is True, a)
        props = [c for c in sent(wire)[before:] if c.startswith(("PROP", "RUNP"))]
        check(f"replace_running {ask}: on the wire", len(props) == wanted, props)
    got, _, answer = post_json(base + "/api/program/run", {"cycles": "1", "replace_running": "yes"})
    check("replace_running must be a boolean", got == 400, (got, answer))
    js_click(driver, driver.find_element(By.ID, "program-stop"))
    wait_for(driver, "stopped again", lambda d: text(d, "program-result") == "Stopped")
    wait_for(driver, "idle again", lambda d: text(d, "program") == "idle")


def fill_memory(driver, memory, volts, amperes):
    """A pre-set memory's row typed in."""
    inputs = driver.find_elements(By.CSS_SELECTOR, "#presets tbody tr")[memory - 1].find_elements(By.TAG_NAME, "input")
    for field, value in zip(inputs, [volts, amperes]):
        field.clear()
        field.send_keys(value)


def double_clicks(driver, wire):
    """A double click on each button that sends something: its request once."""
    driver.find_element(By.CSS_SELECTOR, "#cycles option[value='1']").click()
    fill_steps(driver, {1: ["3.0", "0.30", "0", "20"]})
    fill_memory(driver, 3, "4.5", "0.40")
    cases = [  # (button, the answer shown, the commands it sends)
        ("program-run", ("program-result", "Running 1 cycle"), ("PROP", "RUNP")),
        ("program-stop", ("program-result", "Stopped"), ("STOP",)),
        ("[aria-label='Store memory 3']", ("preset-result", "Memory 3 stored"), ("PROM",)),
        ("[aria-label='Recall memory 3']", ("preset-result", "Memory 3 recalled"), ("RUNM",)),
        ("preset-read", ("preset-result", "The nine memories"), ("GETM",)),
        ("program-read", ("program-result", "The program, as the supply holds it"), ("GETP",)),
    ]
    for what, (out, answer), prefixes in cases:
        element = driver.find_element(By.CSS_SELECTOR, what if what.startswith("[") else "#" + what)
        driver.execute_script("document.getElementById(arguments[0]).textContent = ''", out)
        before = len(sent(wire))
        ActionChains(driver).double_click(element).perform()
        wait_for(driver, f"a double click on {what}: answered", lambda d: text(d, out).startswith(answer))
        time.sleep(0.5 * factor)
        got = [c for c in sent(wire)[before:] if c.startswith(prefixes)]
        once = {"PROP": 10, "RUNP": 1, "STOP": 1, "PROM": 1, "RUNM": 1, "GETM": 2, "GETP": 2}
        wanted = sum(once[p] for p in prefixes)
        # The stored memories and program are read twice and taken when both reads agree.
        check(f"a double click on {what}: sent once", len(got) == wanted, got)
        check(f"a double click on {what}: the button enabled again", element.is_enabled())


def presets(driver, wire):
    """A pre-set memory stored and recalled from its row; a value beyond the limits stored nowhere."""
    fill_memory(driver, 2, "7.5", "0.8")
    driver.find_element(By.CSS_SELECTOR, "[aria-label='Store memory 2']").click()
    wait_for(driver, "the store is answered", lambda d: text(d, "preset-result").startswith("Memory 2 stored"))
    check("what was stored", text(driver, "preset-result") == "Memory 2 stored: 7.5 V, 0.80 A", text(driver, "preset-result"))
    check("PROM on the wire", any(c.startswith("PROM2") for c in sent(wire)), sent(wire)[-4:])
    proms = [c for c in sent(wire) if c.startswith("PROM")]
    fill_memory(driver, 2, "40", "0.8")
    driver.find_element(By.CSS_SELECTOR, "[aria-label='Store memory 2']").click()
    wait_for(driver, "the refused store is shown", lambda d: text(d, "preset-result").startswith("Refused"))
    check("a refused memory sends nothing", [c for c in sent(wire) if c.startswith("PROM")] == proms)
    driver.find_element(By.CSS_SELECTOR, "[aria-label='Recall memory 2']").click()
    wait_for(driver, "the recall is answered", lambda d: text(d, "preset-result").startswith("Memory 2 recalled"))
    check("the recalled setting", text(driver, "preset-result").endswith("7.5 V, 0.80 A"), text(driver, "preset-result"))
    check("RUNM on the wire", any(c.startswith("RUNM") for c in sent(wire)), sent(wire)[-4:])


def trace_rows(driver, panel, seconds):
    """The canvas rows where the panel's trace colour is drawn over the last `seconds` of
    the view."""
    return driver.execute_script("""
        const [k, seconds] = arguments;
        const p = window.zulan.layout[k], c = document.getElementById('plot');
        const x0 = Math.round(p.right - seconds / 10 * (p.right - p.left)), x1 = Math.round(p.right) - 2;
        const img = c.getContext('2d').getImageData(x0, 0, x1 - x0, c.height).data;
        const want = [parseInt(p.colour.slice(1, 3), 16), parseInt(p.colour.slice(3, 5), 16), parseInt(p.colour.slice(5, 7), 16)];
        const rows = [];
        for (let y = 0; y < c.height; ++y) {
          let n = 0;
          for (let x = 0; x < x1 - x0; ++x) {
            const i = (y * (x1 - x0) + x) * 4;
            // The trace's hue, however its edges blend with the white: its own channel well above the others.
            const own = want.indexOf(Math.max(...want)), others = [0, 1, 2].filter((c) => c !== own);
            if (others.every((c) => img[i + own] - img[i + c] > 50)) ++n;
          }
          if (n >= (x1 - x0) / 2 && y >= p.y0 - 3 && y <= p.y1 + 3) rows.push(y);
        }
        return {rows, y0: p.y0, y1: p.y1, top: p.top};""", panel, seconds)


def headroom(driver, base):
    """A reading equal to a round top (10.0 V, 1.00 A, 10.0 W in C.C.) is drawn inside its
    panel with room above it, where the panel's scale puts it; a reading of 0 is not lost
    in the bottom line."""
    post_json(base + "/api/set", {"voltage_set_V": "20", "current_set_A": "1.00"})
    wait_for(driver, "C.C. at 1.00 A", lambda d: text(d, "current-now") == "1.00 A" and text(d, "voltage-now") == "10.0 V")
    for _ in range(6):
        driver.find_element(By.ID, "zoom-in").click()
    wait_for(driver, "a view of 10 s", lambda d: "(10 s)" in text(d, "plot-summary"))
    time.sleep(3)
    for k, (name, value) in enumerate([("voltage", 10.0), ("current", 1.0), ("power", 10.0)]):
        got = trace_rows(driver, k, 2)
        rows = got["rows"]
        if check(f"the {name} trace at {value} is drawn", rows, got):
            expected = got["y1"] - value / got["top"] * (got["y1"] - got["y0"])
            check(f"the {name} panel's top above {value}", got["top"] > value, got["top"])
            check(f"the {name} trace below the frame line", min(rows) >= got["y0"] + 3, got)
            check(f"the {name} trace where the scale puts it", abs((min(rows) + max(rows)) / 2 - expected) <= 3,
                  (rows, expected))
    post_json(base + "/api/set", {"voltage_set_V": "0"})
    wait_for(driver, "0.0 V", lambda d: text(d, "voltage-now") == "0.0 V")
    time.sleep(3)
    got = trace_rows(driver, 0, 2)
    check("a reading of 0 V drawn on the bottom line", got["rows"] and max(got["rows"]) >= got["y1"] - 2, got)
    post_json(base + "/api/set", {"voltage_set_V": "5.0", "current_set_A": "1.00"})


def layouts(driver, plot):
    """Desktop, a 375 px phone and 200 % zoom: no sideways scrolling, every control in sight."""
    cases = [  # (what, width, height, device pixels a CSS pixel, mobile)
        ("a desktop", 1280, 900, 1, False),
        ("a 375 px phone", 375, 740, 3, True),
        ("200 % zoom", 640, 450, 2, False),
    ]
    for what, w, h, scale, mobile in cases:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": w, "height": h, "deviceScaleFactor": scale, "mobile": mobile})
        time.sleep(0.3)
        got = driver.execute_script("""
            const out = [];
            for (const e of document.querySelectorAll('main *, header *')) {
              const r = e.getBoundingClientRect();
              if (r.width && (r.left < -0.5 || r.right > window.innerWidth + 0.5)) out.push(e.id || e.getAttribute('aria-label') || e.tagName);
              if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible' && !e.closest('.hidden'))
                out.push('scrolls: ' + (e.id || e.tagName));
            }
            return [document.documentElement.scrollWidth, window.innerWidth, out];""")
        check(f"{what}: the page fits its width", got[0] <= got[1], got[:2])
        check(f"{what}: laid out at {w} CSS pixels", got[1] == w, got[:2])
        check(f"{what}: every control in sight, nothing scrolls sideways", got[2] == [], got[2][:12])
        check(f"{what}: the plot still drawn", plot(driver) >= 3)
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def download(driver, link, tmp):
    """The readings, as zulctl log writes them, from the state folder."""
    csv = driver.execute_async_script(
        "const done = arguments[0]; fetch('/readings.csv').then(r => r.text()).then(done)")
    lines = csv.splitlines()
    version = subprocess.run([zulctl, "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    check("the CSV's header", lines[:2] == ["# " + version, "# port " + link], lines[:3])
    columns = "time_s,time_utc,voltage_V,current_A,power_W,mode,running,charge_Ah,energy_Wh"
    check("the CSV's columns", columns in lines, lines[:7])
    rows = lines[lines.index(columns) + 1:] if columns in lines else []
    row = r"[0-9.]+,\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,[0-9.]+,[0-9.]+,[0-9.]+,C[VC],[01],[0-9.]+,[0-9.]+"
    check("rows of readings", len(rows) >= 5 and all(re.fullmatch(row, r) for r in rows), rows[:3])
    folder = os.path.join(state_home(tmp, "state"), "zulan", "tty.readings")
    kept = sorted(n for n in os.listdir(folder) if n.endswith(".csv"))
    on_disk = "".join(open(os.path.join(folder, n)).read() for n in kept)
    check("the download is the files of the state folder", on_disk.startswith(csv[:len(csv) // 2]) and len(csv) > 200,
          (kept, len(csv), len(on_disk)))
    modes = [oct(os.stat(os.path.join(folder, n)).st_mode & 0o777) for n in kept] + [oct(os.stat(folder).st_mode & 0o777)]
    check("the state folder and its files for their owner alone", set(modes) == {"0o600", "0o700"}, modes)


def state_keys(base):
    """The state in the one vocabulary, the old keys beside the new with the same values."""
    status, _, body = request(base + "/state")
    s = json.loads(body)
    for new, old in [("voltage_set_V", "set_voltage_V"), ("current_set_A", "set_current_A"),
                     ("voltage_max_V", "limit_voltage_V"), ("current_max_A", "limit_current_A")]:
        check(f"/state: {new} beside {old}", new in s and s.get(new) == s.get(old), (s.get(new), s.get(old)))
    for key in ["t", "time", "voltage_V", "current_A", "power_W", "mode", "running", "charge_Ah", "energy_Wh"]:
        check(f"/state: {key}", key in s, sorted(s))
    check("/state: running beside the old program", s.get("program") == ("running" if s.get("running") else "idle"), s)
    check("/state: time is the reading's", re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", s.get("time", "")), s)


def requests_refused(base, port, wire):
    """Without a browser: what a page of another site, or a stranger, may not do; the media
    type and the body's size; the Host names the server answers."""
    api = base + "/api/set"
    volts_before = [c for c in sent(wire) if c.startswith("VOLT")]
    cases = [  # (headers, body, expected status, the VOLT it sends or None)
        ({"Content-Type": "application/json", "Origin": "http://evil.example"}, {"voltage": "3"}, 403, None),
        ({"Content-Type": "application/x-www-form-urlencoded", "Origin": base}, {"voltage": "3"}, 415, None),
        ({"Content-Type": "text/plain"}, {"voltage": "3"}, 415, None),
        ({"Content-Type": "application/jsonx"}, {"voltage": "3"}, 415, None),
        ({"Content-Type": "application/json", "Host": "evil.example:%d" % port}, {"voltage": "3"}, 403, None),
        ({"Content-Type": "application/json", "Host": "127.0.0.1:%d" % (port + 1)}, {"voltage": "3"}, 403, None),
        ({"Content-Type": "Application/JSON; charset=UTF-8"}, {"voltage": "3.1"}, 200, "VOLT031"),
        ({"Content-Type": "application/json;charset=utf-8"}, {"voltage_set_V": 3.2}, 200, "VOLT032"),
        ({"Content-Type": "application/json", "Host": "LOCALHOST:%d" % port}, {"voltage": "3.3"}, 200, "VOLT033"),
        ({"Content-Type": "application/json", "Host": "[::1]:%d" % port}, {"voltage": "3.4"}, 200, "VOLT034"),
        ({"Content-Type": "application/json"}, b'{"voltage":{"a":1}}', 400, None),
        ({"Content-Type": "application/json"}, b'{"voltage":"3"', 400, None),
        ({"Content-Type": "application/json"}, b"[1]", 400, None),
        ({"Content-Type": "application/json"}, b'{"voltage":"3","voltage":"4"}', 400, None),
        ({"Content-Type": "application/json"}, {"voltage": "3", "voltage_set_V": "4"}, 400, None),
        ({"Content-Type": "application/json"}, b'{"voltage":"' + b"1" * 20000 + b'"}', 413, None),
        # Read whole (no 413) and refused by the set-point's own reader.
        ({"Content-Type": "application/json"}, b'{"voltage":"' + b"1" * 16000 + b'"}', 400, None),
        ({"Content-Type": "application/json"}, {"voltage_set_V": 3, "volts": 4}, 400, None),
        ({"Content-Type": "application/json"}, {"voltage_set_V": "3.5", "current_set_A": None}, 200, "VOLT035"),
    ]
    wanted = list(volts_before)
    for headers, body, want, volt in cases:
        status, answer_headers, answer = post_json(api, body, headers)
        check(f"POST {headers} {str(body)[:30]}", status == want, (status, answer[:120]))
        check("no CORS header", not any(h.lower().startswith("access-control") for h in answer_headers), answer_headers)
        if volt:
            wanted.append(volt)
    status, _, _ = request(api, method="GET")
    check("a GET sets nothing", status == 405, status)
    volts = [c for c in sent(wire) if c.startswith("VOLT")]
    check("only the accepted sets reached the wire", volts == wanted, volts[len(volts_before):])
    for path in ["/favicon.ico", "/favicon.svg"]:
        status, headers, body = request(base + path)
        check(f"{path}: the icon", status == 200 and headers.get("Content-Type") == "image/svg+xml" and "<svg" in body,
              (status, headers.get("Content-Type")))


def connection_caps(tmp):
    """16 connections an address, 32 in all: one more is answered 503 with a message (a
    server of its own: a browser keeps connections open)."""
    link, _ = start_sim(tmp, "caps")
    server, port = start_server(link, tmp, state="caps")
    base = f"http://127.0.0.1:{port}"
    def hold(source):
        s = socket.socket()
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        s.settimeout(10 * factor)
        check(f"a stream from {source}", s.recv(100).startswith(b"HTTP/1.1 200"))
        return s

    held = [hold("127.0.0.1") for _ in range(16)]
    for case, source, want in [("a 17th from one address", "127.0.0.1", "too many connections from your address"),
                               ("a 33rd in all", "127.0.0.3", "all the connections it takes")]:
        if case == "a 33rd in all":
            held += [hold("127.0.0.2") for _ in range(16)]
        status, headers, body = request(base + "/state", source=source)
        check(f"{case}: 503", status == 503, status)
        check(f"{case}: the message", want in body, body)
    for s in held:
        s.close()
    servers.until("served again once they are closed", lambda: request(base + "/state")[0] == 200, 10)
    check("the caps' server ends cleanly", stop(server) == 0)


# --------------------------------------------------------------------------- breaks

def breaks(driver, tmp):
    """An unplugged adapter and a supply that falls silent: the connection says so, the old
    values are marked with their age (growing), nothing old is shown as current, and the
    state comes back."""
    # Each break comes after the page has loaded, however slow the machine.
    cases = [  # (what, zulsim's options, --interval, the connection shown, what it shows after, the exit code)
        ("an unplugged adapter", ["--hangup-after", 5 * factor, "--back-after", 8], "0.2", "lost", "back", 0),
        # Some ten polls a second apart; a supply that does not answer ENDS at the end: exit
        # code 1 (it may stay in remote).
        ("a silent supply", ["--silent-after", int(4 + 8 * factor)], "1", "silent", None, 1),
    ]
    for n, (what, options, interval, shown, after, code) in enumerate(cases):
        link, _ = start_sim(tmp, f"break{n}", *options)
        server, port = start_server(link, tmp, "--interval", interval, state=f"break{n}")
        driver.get(f"http://127.0.0.1:{port}/")
        wait_for(driver, f"{what}: connected first", lambda d: text(d, "connection") == "connected")
        check(f"{what}: the reading current", "ago" not in text(driver, "voltage-now") and "old" not in classes(driver, "voltage-now"))
        if not wait_for(driver, f"{what}: shows {shown}", lambda d: text(d, "connection") == shown, 15):
            stop(server)
            continue
        time.sleep(2.5)
        for field in ["voltage-now", "current-now", "power-now", "mode", "program"]:
            got = text(driver, field)
            check(f"{what}: {field} marked with its age", re.search(r"\(\d+ s ago\)$", got) and "old" in classes(driver, field), got)
        for field in ["set-point", "limits"]:
            got = text(driver, field)
            check(f"{what}: {field} never shown as current", got == "–" or ("ago" in got and "old" in classes(driver, field)), got)
        age = lambda: int(re.search(r"\((\d+) s ago\)", text(driver, "voltage-now")).group(1))
        first = age()
        time.sleep(2.2)
        check(f"{what}: the age grows", age() >= first + 2, (first, age()))
        if after:
            wait_for(driver, f"{what}: then {after}", lambda d: text(d, "connection") == after, 15)
            wait_for(driver, f"{what}: the reading current again", lambda d: "ago" not in text(d, "voltage-now"), 10)
            wait_for(driver, f"{what}: the set-point read again", lambda d: text(d, "set-point") == "5.0 V, 1.00 A", 10)
        check(f"{what}: the server ends as it should", stop(server) == code)


def download_cut_short(driver, tmp):
    """A supply that falls silent in the middle of the program's download: the page names
    the step not taken and those written as its table numbers them, and nothing is run."""
    # It answers the probe, SESS, GEEP, the first reading, the run's check of the reading
    # and a few steps; a poll a minute keeps the count.
    link, wire = start_sim(tmp, "cut", "--silent-after", "8")
    server, port = start_server(link, tmp, "--interval", "60", state="cut")
    driver.get(f"http://127.0.0.1:{port}/")
    wait_for(driver, "connected", lambda d: text(d, "connection") == "connected")
    fill_steps(driver, {k: ["5.0", "0.50", "0", "30"] for k in range(1, 11)})
    driver.find_element(By.ID, "program-run").click()
    wait_for(driver, "the cut download answered", lambda d: text(d, "program-result").startswith("Refused"), 20)
    shown = text(driver, "program-result")
    m = re.fullmatch(r"Refused: the supply did not answer step (\d+) \(PROP(\d)\); steps 1-(\d+) written, (\d+)-10 not",
                     shown)
    check("the step not taken, as the table numbers it", m and int(m.group(1)) == int(m.group(2)) + 1 ==
          int(m.group(3)) + 1 == int(m.group(4)), shown)
    commands = sent(wire)
    check("nothing run", not any(c.startswith("RUNP") for c in commands), commands)
    check("the server ends as it should (ENDS not answered)", stop(server) == 1)


# --------------------------------------------------------------------------- the state folder

def kept_readings(tmp):
    """The readings kept: what earlier runs left beyond a day goes, and the oldest beyond
    --keep-readings; this run's parts stay within it; the download is a log zulctl plot reads."""
    folder = os.path.join(state_home(tmp, "kept"), "zulan", "kept.readings")
    os.makedirs(folder, mode=0o700)
    header = ("# zulctl 1.0.0\n# port /dev/ttyUSB0\n# start 2026-12-31T10:00:00+00:00\n# set-point 5.0 V 1.00 A\n"
              "# limits 30.0 V 2.50 A\ntime_s,time_utc,voltage_V,current_A,power_W,mode,running,charge_Ah,energy_Wh\n")
    now = time.time()

    def part(run, n, hours_ago, rows):
        path = os.path.join(folder, "%06d-%06d.csv" % (run, n))
        with open(path, "w") as f:
            f.write(header if n == 0 else "".join(
                "%.3f,2026-12-31T10:00:00.000Z,5.0,0.50,2.500,CV,0,0.000000,0.000000\n" % (n * 100 + k) for k in range(rows)))
        os.utime(path, (now - hours_ago * 3600, now - hours_ago * 3600))
        return os.path.basename(path)

    old = [part(1, 0, 30, 0), part(1, 1, 30, 50), part(1, 2, 25, 50)]
    recent = [part(2, 0, 20, 0)] + [part(2, n, 20 - n, 100) for n in range(1, 16)]   # about 7 kB each
    link, _ = start_sim(tmp, "kept")
    server, port = start_server(link, tmp, "--interval", "0", "--keep-readings", "64k", state="kept")
    left = sorted(os.listdir(folder))
    check("a day old: gone, with its header", not any(n in left for n in old), left)
    dropped = [n for n in recent[1:] if n not in left]
    check("beyond 64k: the oldest parts gone", dropped and dropped == recent[1:1 + len(dropped)], left)
    check("beyond 64k: the newer parts and the header kept", recent[0] in left and recent[-1] in left, left)
    def total():
        return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))

    check("the parts stay within 64k and a sixteenth", total() <= 64 * 1024 * 17 // 16,
          (total(), sorted(os.listdir(folder))))
    servers.until("this run's readings go on to new parts",
                  lambda: len([n for n in os.listdir(folder) if n.startswith("000003-")]) >= 4, 30)
    check("the parts stay within 64k and a sixteenth", total() <= 64 * 1024 * 17 // 16,
          (total(), sorted(os.listdir(folder))))
    status, headers, csv = request(f"http://127.0.0.1:{port}/readings.csv")
    check("the download", status == 200 and headers.get("Content-Type", "").startswith("text/csv"), (status, headers))
    check("the download says where readings were dropped", "# earlier readings of this run were dropped" in csv, csv[:600])
    with open(os.path.join(tmp, "kept.csv"), "w") as f:
        f.write(csv)
    plot = subprocess.run([zulctl, "plot", os.path.join(tmp, "kept.csv"), "-o", os.path.join(tmp, "kept.svg")],
                          capture_output=True, text=True, timeout=60 * factor)
    check("zulctl plot reads the download", plot.returncode == 0, plot.stderr)
    # A second server of the same name does not write the same folder.
    link2, _ = start_sim(tmp, "kept2")
    second = servers.start_serve(zulctl, ["--port", link2], "--name", "kept", "--http", "127.0.0.1:0",
                                 env=state_env(tmp, "kept"))
    status, _, body = request(f"http://127.0.0.1:{second.http_port}/readings.csv")
    check("a second server of the name: no download, and why", status == 503 and "another zulctl serve" in body, (status, body))
    check("the second server ends cleanly", stop(second) == 0)
    check("the server ends cleanly", stop(server) == 0)


# --------------------------------------------------------------------------- a token

def write_token(tmp, name, token=TOKEN):
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        f.write(token + "\n")
    os.chmod(path, 0o600)
    return path


def sign_in(driver, base, token):
    driver.get(base + "/")
    if not wait_for(driver, "the page asks for the token", lambda d: d.find_elements(By.ID, "token")):
        return
    field = driver.find_element(By.ID, "token")
    field.send_keys(token)
    field.send_keys(Keys.ENTER)


def with_token(driver, tmp):
    token_file = os.path.join(tmp, "token")
    with open(token_file, "w") as f:
        f.write(TOKEN + "\n")
    os.chmod(token_file, 0o644)
    link, wire = start_sim(tmp, "tok")
    loose = subprocess.run([zulctl, "--port", link, "serve", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                            "--token-file", token_file], capture_output=True, text=True, timeout=30 * factor,
                           env=state_env(tmp, "tok"))
    check("a token file others may read is refused", loose.returncode == 2 and "chmod 600" in loose.stderr,
          (loose.returncode, loose.stderr))
    os.chmod(token_file, 0o600)
    # Another machine's reach without a token: refused before anything listens.
    for address in ["0.0.0.0:0", "[::]:0"]:
        open_ = subprocess.run([zulctl, "--port", link, "serve", "--listen", "127.0.0.1:0", "--http", address],
                               capture_output=True, text=True, timeout=30 * factor, env=state_env(tmp, "tok"))
        check(f"--http {address} without a token is refused",
              open_.returncode == 2 and "give --token-file" in open_.stderr, (open_.returncode, open_.stderr))
    server, port = start_server(link, tmp, "--token-file", token_file, "--interval", "0.2", state="tok")
    base = f"http://127.0.0.1:{port}"
    check("the state needs the token", request(base + "/state")[0] == 401)
    check("the events need the token", request(base + "/events")[0] == 401)
    # The bearer scheme in any case; a wrong token sets nothing (from an address of its own:
    # a wrong token counts as a failed try).
    cases = [  # (Authorization, the voltage asked, status)
        ("Bearer " + TOKEN[:-1] + "4", "2.9", 401),
        ("Basic " + TOKEN, "2.9", 401),
        ("Bearer " + TOKEN, "3.0", 200),
        ("bearer " + TOKEN, "3.1", 200),
        ("BEARER  " + TOKEN, "3.2", 200),
    ]
    for authorization, volts, want in cases:
        status, _, answer = post_json(base + "/api/set", {"voltage": volts}, {"Authorization": authorization},
                                      source="127.0.0.4")
        check(f"Authorization: {authorization.split()[0]}...: {want}", status == want, (status, answer))
    volts = [c for c in sent(wire) if c.startswith("VOLT")]
    check("only the right tokens set", volts == ["VOLT030", "VOLT031", "VOLT032"], volts)

    # A wrong token on the sign-in page: a message; the right one: the page.
    sign_in(driver, base, "not-the-token-at-all")
    wait_for(driver, "a wrong token: a message", lambda d: d.find_elements(By.ID, "login-result") and
             text(d, "login-result") == "That is not the server's token.")
    sign_in(driver, base, TOKEN)
    wait_for(driver, "signed in, the page shows the supply", lambda d: d.find_elements(By.ID, "connection") and
             text(d, "connection") == "connected")
    cookie = driver.get_cookie(f"zulan_session_{port}") or {}
    check("the session cookie is HttpOnly and SameSite=Strict, and expires",
          cookie.get("httpOnly") is True and cookie.get("sameSite") == "Strict" and cookie.get("expiry"), cookie)
    check("the token is not in the URL", "s3cret" not in driver.current_url, driver.current_url)

    # Failed tries: blocked after five from one address, with one line on stderr; another
    # address signs in meanwhile.
    source = "127.0.0.5"
    form = {"Content-Type": "application/x-www-form-urlencoded", "Origin": base}
    statuses = [request(base + "/login", b"token=wrong-" + str(n).encode(), form, source=source)[0] for n in range(5)]
    check("five wrong tokens: refused", statuses == [403] * 5, statuses)
    status, headers, page = request(base + "/login", ("token=" + TOKEN).encode(), form, source=source)
    check("then even the right one is refused for a while", status == 429 and "Retry-After" in headers and
          "Too many wrong tokens" in page, (status, headers))
    check("the block logged in one line", len(re.findall(r"wrong tokens from 127\.0\.0\.5", server.text())) == 1,
          server.text()[-400:])
    status, headers, _ = request(base + "/login", ("token=" + TOKEN).encode(), form, source="127.0.0.6")
    check("another address signs in", status == 303 and "Set-Cookie" in headers, (status, headers))

    # Sign-out: back to sign-in, and the session is gone.
    session = cookie.get("value", "")
    driver.find_element(By.CSS_SELECTOR, "#sign-out button").click()
    wait_for(driver, "signed out", lambda d: d.find_elements(By.ID, "login-result") and text(d, "login-result") == "Signed out.")
    status, _, _ = request(base + "/state", headers={"Cookie": f"zulan_session_{port}={session}"})
    check("the session ended with the sign-out", status == 401, status)

    # A restart: the open page goes on with its session (kept in the state folder).
    sign_in(driver, base, TOKEN)
    wait_for(driver, "signed in again", lambda d: d.find_elements(By.ID, "connection") and text(d, "connection") == "connected")
    check("the server ends cleanly", stop(server) == 0)
    wait_for(driver, "the page says it has lost the server", lambda d: text(d, "connection") == "server lost")
    server, _ = start_server(link, tmp, "--token-file", token_file, "--interval", "0.2",
                             http_address=f"127.0.0.1:{port}", state="tok")
    wait_for(driver, "after a restart the page goes on", lambda d: d.current_url == base + "/" and
             text(d, "connection") == "connected", 15)
    check("the state answered after the restart", driver.execute_async_script(
        "const done = arguments[0]; fetch('/state').then(r => done(r.status))") == 200)

    # A session that ends while its page is open: the page goes back to sign-in by itself.
    sessions = os.path.join(state_home(tmp, "tok"), "zulan", "tok.sessions")
    check("the sessions file for its owner alone", oct(os.stat(sessions).st_mode & 0o777) == "0o600",
          oct(os.stat(sessions).st_mode))
    check("the sessions file holds no token", TOKEN not in open(sessions).read())
    check("the server ends cleanly again", stop(server) == 0)
    kept = open(sessions).read()
    ends = time.time() + 6 * factor
    with open(sessions, "w") as f:
        f.write(re.sub(r"^(session \S+) \d+$", lambda m: "%s %d" % (m.group(1), ends), kept, flags=re.M))
    server, _ = start_server(link, tmp, "--token-file", token_file, "--interval", "0.2",
                             http_address=f"127.0.0.1:{port}", state="tok")
    wait_for(driver, "connected until the session ends", lambda d: text(d, "connection") == "connected", 15)
    wait_for(driver, "the ended session's page goes to sign-in", lambda d: d.find_elements(By.ID, "login-result") and
             text(d, "login-result") == "The session has ended: sign in again.", 15)

    # A new token ends the sessions of the old one.
    sign_in(driver, base, TOKEN)
    wait_for(driver, "signed in once more", lambda d: d.find_elements(By.ID, "connection") and text(d, "connection") == "connected")
    check("the server ends cleanly once more", stop(server) == 0)
    new_token = write_token(tmp, "token2", "another-token-of-the-lab-4567")
    server, _ = start_server(link, tmp, "--token-file", new_token, "--interval", "0.2",
                             http_address=f"127.0.0.1:{port}", state="tok")
    driver.refresh()
    wait_for(driver, "a new token: back to sign-in", lambda d: d.find_elements(By.ID, "token"), 15)
    check("the last server ends cleanly", stop(server) == 0)


def host_names(tmp):
    """The URL the server prints is answered: --http 127.0.0.2:PORT, localhost:PORT, and the
    machine's name when it names a loopback address."""
    cases = ["127.0.0.2:0", "localhost:0"]
    name = socket.gethostname()
    try:
        if all(a[4][0].startswith("127.") or a[4][0] == "::1" for a in socket.getaddrinfo(name, None)):
            cases.append(name + ":0")
    except OSError:
        pass
    for n, address in enumerate(cases):
        link, _ = start_sim(tmp, f"host{n}")
        server, port = start_server(link, tmp, http_address=address, state=f"host{n}")
        status, _, body = request(server.page_url)
        check(f"--http {address}: {server.page_url} answers", status == 200 and "<canvas" in body, (status, body[:100]))
        status, _, _ = request(server.page_url + "state")
        check(f"--http {address}: its state too", status == 200, status)
        check(f"--http {address}: the server ends cleanly", stop(server) == 0)


# --------------------------------------------------------------------------- a bench

def card(driver, name, field):
    """The text of a field (voltage, current, power, mode, program, connection) of a supply's
    card on the bench's page."""
    return driver.execute_script(
        "const e = document.querySelector(`[data-supply='${arguments[0]}'] dd.${arguments[1]}`);"
        "return e ? e.textContent : null", name, field)


def card_classes(driver, name, field):
    return driver.execute_script(
        "return [...document.querySelector(`[data-supply='${arguments[0]}'] dd.${arguments[1]}`).classList]", name, field)


def drawn(driver, name):
    """How many readings of the supply the bench's page has drawn, and the last one's time."""
    return driver.execute_script("""
        const c = window.zulan.supplies[arguments[0]];
        return c ? [c.drawn.length, c.drawn.length ? c.drawn[c.drawn.length - 1][0] : 0] : [0, 0];""", name)


def dechunked(raw):
    """The body of an HTTP/1.1 answer in chunks (cut short where the bytes end)."""
    body, at = b"", raw.index(b"\r\n\r\n") + 4
    while True:
        end = raw.find(b"\r\n", at)
        if end < 0:
            return body
        size = int(raw[at:end].split(b";")[0], 16)
        body += raw[end + 2:end + 2 + size]
        at = end + 2 + size + 2
        if size == 0 or at > len(raw):
            return body


def state_events(base, paths, seconds):
    """The supplies' names of the state events each event stream (path -> its names) sent
    within the same `seconds` of the server's clock (the events' "now"), from a second after
    they were opened."""
    u = urllib.parse.urlsplit(base)
    streams = {}
    for path in paths:
        s = socket.create_connection(("127.0.0.1", u.port), timeout=10 * factor)
        s.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path.encode(), u.netloc.encode()))
        s.settimeout(0.05)
        streams[path] = [s, b""]
    t0 = time.time() + 1
    t1 = t0 + seconds
    try:
        # A moment more for the last events of the span on their way.
        while time.time() < t1 + 0.5 * factor:
            for entry in streams.values():
                try:
                    entry[1] += entry[0].recv(65536)
                except socket.timeout:
                    pass
    finally:
        for s, _ in streams.values():
            s.close()
    got = {}
    for path, (_, raw) in streams.items():
        events = [json.loads(m) for m in re.findall(rb"event: state\ndata: (.*)\n\n", dechunked(raw))]
        got[path] = [e["name"] for e in events if t0 <= e["now"] < t1]
    return got


def bench_page(driver, tmp):
    """One server for a bench of five supplies: one answering, one that falls silent
    (SIGSTOP), one unplugged (its zulsim ended), one slow (its replies 150 ms late) and one
    whose adapter is not there at all. The bench's page shows each one's state and reading
    and keeps drawing the others while one is silent; each supply's page, state, API and
    download under /NAME/ are that supply's and reach its wire alone; a supply's slow queue
    of changes holds up no other's; the bench's stream sends as many events of a supply as
    the supply's own."""
    sims = {
        "ok": servers.start_sim(zulsim, tmp, "bench-ok"),
        "quiet": servers.start_sim(zulsim, tmp, "bench-quiet"),
        "gone": servers.start_sim(zulsim, tmp, "bench-gone"),
        "slow": servers.start_sim(zulsim, tmp, "bench-slow", "--late", "150"),
    }
    missing = os.path.join(tmp, "bench-missing")   # a link to nothing: an adapter not plugged in
    order = ["ok", "quiet", "gone", "slow", "missing"]
    ports = {**{n: sim.path for n, sim in sims.items()}, "missing": missing}
    supplies = [(n, ports[n], "127.0.0.1:0") if n == "ok" else (n, ports[n]) for n in order]
    for name in [".", ".."]:
        refused = subprocess.run([zulctl, "serve", "--supply", f"{name}={ports['ok']}", "--http", "127.0.0.1:0"],
                                 capture_output=True, text=True, timeout=30 * factor, env=state_env(tmp, "bench"))
        check(f"a supply named {name} has no folder: refused", refused.returncode == 2 and
              "has no page of its own" in refused.stderr, (refused.returncode, refused.stderr))
    server = servers.start_bench(zulctl, supplies, "--name", "lab", "--http", "127.0.0.1:0", "--interval", "0.2",
                                 env=state_env(tmp, "bench"))
    base = f"http://127.0.0.1:{server.http_port}"
    check("each supply with scpi= prints its address", list(server.scpi_ports) == ["ok"], server.scpi_ports)
    check("its SCPI answers", servers.scpi(server.scpi_ports["ok"], "MEAS:VOLT?") == "5.0")
    links = lambda: {s["name"]: s["link"] for s in json.loads(request(base + "/state")[2])["supplies"]}
    servers.until("the bench's supplies answer", lambda: all(links()[n] == "answering" for n in sims), 20)
    check("/state: the bench's supplies in order", list(links()) == order, links())

    driver.get(base + "/")
    wait_for(driver, "the bench's page shows its supplies", lambda d: d.execute_script(
        "return [...document.querySelectorAll('[data-supply]')].map(e => e.dataset.supply)") == order)
    check("the bench's name", text(driver, "name") == "– lab", text(driver, "name"))
    hrefs = driver.execute_script("return [...document.querySelectorAll('[data-supply] a.open')].map(a => a.href)")
    check("each supply's page linked from its card", hrefs == [f"{base}/{n}/" for n in order], hrefs)
    for name, connection, voltage in [("ok", "connected", "5.0 V"), ("quiet", "connected", "5.0 V"),
                                      ("gone", "connected", "5.0 V"), ("slow", "connected", "5.0 V"),
                                      ("missing", "starting", "–")]:
        wait_for(driver, f"{name}: {connection}, {voltage}", lambda d: card(d, name, "connection") == connection and
                 card(d, name, "voltage") == voltage)
        check(f"{name}: the mode", card(driver, name, "mode") == ("C.V." if voltage != "–" else "–"),
              card(driver, name, "mode"))
        check(f"{name}: the program", card(driver, name, "program") == ("idle" if voltage != "–" else "–"),
              card(driver, name, "program"))

    # One falls silent, one is unplugged: each shows so, its values marked with their age; the
    # others go on.
    sims["quiet"].send_signal(signal.SIGSTOP)
    sims["gone"].terminate()
    for name, shown in [("quiet", "silent"), ("gone", "lost")]:
        wait_for(driver, f"{name}: shows {shown}", lambda d: card(d, name, "connection") == shown, 15)
        wait_for(driver, f"{name}: its reading marked with its age", lambda d: re.search(
            r"^5\.0 V \(\d+ s ago\)$", card(d, name, "voltage") or "") and "old" in card_classes(d, name, "voltage"))
        check(f"{name}: its connection marked", shown in card_classes(driver, name, "connection"))
    for name in ["ok", "slow"]:
        check(f"{name}: still connected, its reading current", card(driver, name, "connection") == "connected" and
              "old" not in card_classes(driver, name, "voltage"), (card(driver, name, "connection"),
                                                                   card(driver, name, "voltage")))
    check("/state: silent and lost", {n: links()[n] for n in ["quiet", "gone", "missing"]} ==
          {"quiet": "silent", "gone": "lost", "missing": "starting"}, links())
    before = {n: drawn(driver, n) for n in order}
    for name in ["ok", "slow"]:
        wait_for(driver, f"{name}'s plot goes on while one is silent",
                 lambda d: drawn(d, name)[0] >= before[name][0] + 5 and drawn(d, name)[1] > before[name][1])
    for name in ["quiet", "gone", "missing"]:
        check(f"{name}'s plot draws nothing new", drawn(driver, name) == before[name], (before[name], drawn(driver, name)))

    # A supply's own page under /NAME/: the whole page, its changes on its wire alone.
    first = driver.current_window_handle
    driver.switch_to.new_window("window")
    driver.get(base + "/ok/")
    wait_for(driver, "/ok/: the supply's page, connected", lambda d: text(d, "connection") == "connected")
    check("/ok/: its name", text(driver, "name") == "– ok", text(driver, "name"))
    back = driver.find_element(By.ID, "bench")
    check("/ok/: the way back to the bench", back.is_displayed() and back.get_attribute("href") == base + "/", back.text)
    driver.find_element(By.ID, "voltage").send_keys("12.0")
    driver.find_element(By.ID, "set").click()
    wait_for(driver, "/ok/: the set is answered", lambda d: text(d, "set-result").startswith("Applied"))
    check("/ok/: what was applied", text(driver, "set-result") == "Applied: 12.0 V, 1.00 A", text(driver, "set-result"))
    volts = {n: [c for c in sent(sim.wire) if c.startswith("VOLT")] for n, sim in sims.items()}
    check("a change on /ok/ reaches its wire only", volts == {"ok": ["VOLT120"], "quiet": [], "gone": [], "slow": []}, volts)
    driver.get(base + "/quiet/")
    wait_for(driver, "/quiet/: its own page shows it silent", lambda d: text(d, "connection") == "silent", 15)
    check("/quiet/: its reading marked with its age", "ago" in text(driver, "voltage-now"), text(driver, "voltage-now"))
    driver.close()
    driver.switch_to.window(first)
    wait_for(driver, "the bench's page shows the change", lambda d: card(d, "ok", "voltage") == "10.0 V")

    # Each supply's API, state and download, its own.
    status, _, answer = post_json(base + "/slow/api/set", {"voltage_set_V": "7.5"})
    check("/slow/api/set answers for slow", status == 200 and json.loads(answer).get("voltage_set_V") == 7.5,
          (status, answer))
    volts = {n: [c for c in sent(sim.wire) if c.startswith("VOLT")] for n, sim in sims.items()}
    check("... and reaches slow's wire only", volts == {"ok": ["VOLT120"], "quiet": [], "gone": [], "slow": ["VOLT075"]},
          volts)
    for name in order:
        status, _, body = request(f"{base}/{name}/state")
        check(f"/{name}/state: its own", status == 200 and json.loads(body)["name"] == name and
              json.loads(body)["bench"] == "lab", (status, body[:80]))
        status, headers, csv = request(f"{base}/{name}/readings.csv")
        if name == "missing":
            check("/missing/readings.csv: nothing read, nothing kept", status == 200 and csv == "", (status, csv[:200]))
            continue
        check(f"/{name}/readings.csv: its own readings", status == 200 and csv.splitlines()[1:2] == ["# port " + ports[name]]
              and f'filename="zulan-{name}-readings.csv"' in headers.get("Content-Disposition", ""), (status, csv[:200]))
    status, _, body = post_json(base + "/quiet/api/set", {"voltage_set_V": "3.0"})
    check("/quiet/api/set: refused while it does not answer", status == 422 and "answer" in json.loads(body)["why"],
          (status, body))

    # A supply's slow changes hold up no other's: four program reads queued for slow (each
    # some late replies, most of a second), then a change for ok, answered before slow's first.
    done = []
    readers = [threading.Thread(target=lambda: done.append(("slow", post_json(base + "/slow/api/program/read", {})[0])))
               for _ in range(4)]
    for t in readers:
        t.start()
    time.sleep(0.1)
    status, _, _ = post_json(base + "/ok/api/set", {"voltage_set_V": "6.0"})
    done.append(("ok", status))
    for t in readers:
        t.join(30 * factor)
    check("ok's change answered before any of slow's", done == [("ok", 200)] + [("slow", 200)] * 4, done)

    # Paths: the supply's folder without its slash, one that is no supply's, and the
    # refusals of the one-supply server for every folder.
    status, headers, _ = request(base + "/ok")
    check("/ok: to /ok/", status == 303 and headers.get("Location") == "/ok/", (status, headers.get("Location")))
    check("/nosuch/: no page", request(base + "/nosuch/state")[0] == 404)
    status, _, body = post_json(base + "/api/set", {"voltage_set_V": "3"})
    check("the bench's /api/set: none, and where each supply's is", status == 404 and "/NAME/api/" in body, (status, body))
    for what, headers, body, want in [
            ("another site's page", {"Origin": "http://evil.example"}, {"voltage": "3"}, 403),
            ("another Host", {"Host": "evil.example:%d" % server.http_port}, {"voltage": "3"}, 403),
            ("a body over 16 KiB", {}, b'{"voltage":"' + b"1" * 20000 + b'"}', 413),
            ("not JSON", {"Content-Type": "text/plain"}, {"voltage": "3"}, 415)]:
        status, _, _ = post_json(base + "/slow/api/set", body, headers)
        check(f"/slow/api/set, {what}: {want}", status == want, status)
    check("the refused changes sent nothing", [c for c in sent(sims["slow"].wire) if c.startswith("VOLT")] == ["VOLT075"])

    # One event of a supply on the bench's stream for each on its own.
    got = state_events(base, ["/events", "/ok/events", "/slow/events"], 3)
    for name in ["ok", "slow"]:
        bench_n, own_n = got["/events"].count(name), len(got[f"/{name}/events"])
        check(f"the bench's stream: as many events of {name} as its own", own_n >= 5 and bench_n == own_n,
              (bench_n, own_n))
    check("a supply's stream: its events only", set(got["/ok/events"]) == {"ok"}, set(got["/ok/events"]))

    bench_plot = lambda d: min(int(d.execute_script(
        f"return document.querySelector(\"[data-supply='{n}'] canvas\").dataset.points") or 0) for n in ["ok", "slow"])
    layouts(driver, bench_plot)
    sims["quiet"].send_signal(signal.SIGCONT)
    code = stop(server)
    check("the bench's server ends (a supply lost: exit code 1)", code == 1, code)


def bench_sign_in(driver, tmp):
    """One token and one sign-in for the whole bench: signed in on a supply's page, the bench's
    page and every other supply's are open too; the sessions are the bench's
    (STATE/BENCH.sessions); wrong tokens count alike on every folder's sign-in."""
    token_file = write_token(tmp, "bench-token")
    a, b = (servers.start_sim(zulsim, tmp, n) for n in ["tok-a", "tok-b"])
    server = servers.start_bench(zulctl, [("a", a.path), ("b", b.path)], "--name", "lab2", "--http", "127.0.0.1:0",
                                 "--token-file", token_file, "--interval", "0.2", env=state_env(tmp, "bench-tok"))
    base = f"http://127.0.0.1:{server.http_port}"
    for path in ["/state", "/events", "/a/state", "/b/events"]:
        check(f"{path} needs the token", request(base + path)[0] == 401)
    driver.get(base + "/b/")
    wait_for(driver, "/b/ asks for the token on its own sign-in page", lambda d: d.current_url == base + "/b/login" and
             d.find_elements(By.ID, "token"))
    check("/b/login: the page's style", driver.execute_script(
        "return getComputedStyle(document.body).maxWidth") == "1152px")
    field = driver.find_element(By.ID, "token")
    field.send_keys(TOKEN)
    field.send_keys(Keys.ENTER)
    wait_for(driver, "signed in: back on /b/", lambda d: d.current_url == base + "/b/" and
             d.find_elements(By.ID, "connection") and text(d, "connection") == "connected")
    driver.get(base + "/")
    wait_for(driver, "the bench's page with the same sign-in", lambda d: card(d, "a", "connection") == "connected")
    sessions = os.path.join(state_home(tmp, "bench-tok"), "zulan")
    check("the sessions are the bench's", sorted(n for n in os.listdir(sessions) if n.endswith(".sessions")) ==
          ["lab2.sessions"], os.listdir(sessions))
    source, form = "127.0.0.7", {"Content-Type": "application/x-www-form-urlencoded", "Origin": base}
    statuses = [request(f"{base}/{'ab'[n % 2]}/login", b"token=wrong-%d" % n, form, source=source)[0] for n in range(5)]
    check("five wrong tokens on the supplies' sign-ins", statuses == [403] * 5, statuses)
    status, _, _ = request(base + "/login", ("token=" + TOKEN).encode(), form, source=source)
    check("then the bench's sign-in refuses that address too", status == 429, status)
    driver.find_element(By.CSS_SELECTOR, "#sign-out button").click()
    wait_for(driver, "signed out from the bench's page", lambda d: d.current_url == base + "/login?signed-out")
    check("the bench's server ends cleanly", stop(server) == 0)


def main(tmp):
    driver, profile = browser()
    try:
        the_page(driver, tmp)
        breaks(driver, tmp)
        download_cut_short(driver, tmp)
        with_token(driver, tmp)
        bench_page(driver, tmp)
        bench_sign_in(driver, tmp)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    kept_readings(tmp)
    connection_caps(tmp)
    host_names(tmp)


with tempfile.TemporaryDirectory() as tmp:
    try:
        main(tmp)
    finally:
        servers.stop_all()

servers.finish("all checks passed")
