#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""zulctl serve --http in a real browser (headless Chromium through chromium-driver and
Selenium, Debian's packages) against zulsim on a pseudo-terminal: the plot receives points,
the form puts VOLT and CURR on the wire, an out-of-range value shows the error and sends
nothing, Stop sends STOP, the keyboard works the plot, the page fits at 200 % zoom, the CSV
download is a log; an unplugged supply shows "lost" and then "back". Then, without a
browser, what another site or a stranger may not do.
Usage: web_test.py ZULCTL ZULSIM"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import servers  # noqa: E402
from servers import check, factor  # noqa: E402

zulctl, zulsim = sys.argv[1], sys.argv[2]


def start_sim(tmp, name, *extra):
    sim = servers.start_sim(zulsim, tmp, name, *extra)
    return sim.path, sim.wire


def start_server(link, *extra):
    # Port 0 for both: the system picks free ones, so parallel tests never collide.
    server = servers.start_serve(zulctl, ["--port", link], "--http", "127.0.0.1:0", *extra)
    return server, server.http_port


sent = servers.wire_commands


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


def request(url, data=None, headers=None, method=None):
    req = urllib.request.Request(url, data=data, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(req, timeout=10 * factor) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


def status_or_closed(url, data, headers):
    """The status, or "closed" when the server hung up before answering (a body it will
    not take may be cut off while it is still being sent)."""
    try:
        return request(url, data, headers)[0]
    except (ConnectionError, urllib.error.URLError):
        return "closed"


stop = servers.stop


def main(tmp):
    driver, profile = browser()
    try:
        link, wire = start_sim(tmp, "tty")
        server, port = start_server(link, "--interval", "0.2")
        base = f"http://127.0.0.1:{port}"
        driver.get(base + "/")
        plot = lambda d: int(d.find_element(By.ID, "plot").get_attribute("data-points") or 0)
        if wait_for(driver, "the plot receives points", lambda d: plot(d) >= 3):
            before = plot(driver)
            wait_for(driver, "the plot keeps receiving points", lambda d: plot(d) >= before + 3)
        check("C.V. shown", text(driver, "mode") == "C.V.", text(driver, "mode"))
        check("connected", text(driver, "connection") == "connected", text(driver, "connection"))
        check("the limits in the form", "30.0" in text(driver, "voltage-limit"), text(driver, "voltage-limit"))

        # The set-point form: VOLT and CURR on the wire, answered with what was applied.
        driver.find_element(By.ID, "voltage").send_keys("12.5")
        driver.find_element(By.ID, "current").send_keys("1.2")
        driver.find_element(By.ID, "set").click()
        wait_for(driver, "the set is answered", lambda d: text(d, "set-result").startswith("Applied"))
        check("what was applied", text(driver, "set-result") == "Applied: 12.5 V, 1.20 A", text(driver, "set-result"))
        commands = sent(wire)
        check("VOLT and CURR on the wire", "VOLT125" in commands and "CURR120" in commands, commands[-12:])
        wait_for(driver, "12.5 V into 10 ohm: C.C. at 1.2 A", lambda d: text(d, "mode") == "C.C.")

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

        # The program table: a step beyond the limits is refused and nothing sent; then the
        # table put and run for two cycles.
        fill = """const rows = document.querySelectorAll('#steps tbody tr');
                  rows.forEach((tr, k) => { const i = tr.querySelectorAll('input');
                    i[0].value = arguments[0]; i[1].value = '0.50'; i[2].value = '0'; i[3].value = String(10 + k); });"""
        driver.execute_script(fill, "45.0")
        driver.find_element(By.CSS_SELECTOR, "#cycles option[value='2']").click()
        driver.find_element(By.ID, "program-run").click()
        wait_for(driver, "the refused program is shown", lambda d: text(d, "program-result").startswith("Refused"))
        check("the refusal names the step's line", "line 2" in text(driver, "program-result"), text(driver, "program-result"))
        check("a refused program sends nothing", not any(c.startswith(("PROP", "RUNP")) for c in sent(wire)))
        driver.execute_script(fill, "6.0")
        driver.find_element(By.ID, "program-run").click()
        wait_for(driver, "the run is answered", lambda d: text(d, "program-result") == "Running 2 cycles")
        commands = sent(wire)
        check("ten steps and RUNP2 on the wire", len([c for c in commands if c.startswith("PROP")]) == 10
              and "RUNP2" in commands, commands[-12:])
        wait_for(driver, "the page shows the program running", lambda d: text(d, "program") == "running")

        # Stop sends STOP.
        driver.find_element(By.ID, "program-stop").click()
        wait_for(driver, "Stop is answered", lambda d: text(d, "program-result") == "Stopped")
        check("STOP on the wire", "STOP" in sent(wire), sent(wire)[-6:])

        # A pre-set memory stored and recalled from its row; a value beyond the limits stored
        # nowhere.
        row = driver.find_elements(By.CSS_SELECTOR, "#presets tbody tr")[1]
        inputs = row.find_elements(By.TAG_NAME, "input")
        inputs[0].send_keys("7.5")
        inputs[1].send_keys("0.8")
        driver.find_element(By.CSS_SELECTOR, "[aria-label='Store memory 2']").click()
        wait_for(driver, "the store is answered", lambda d: text(d, "preset-result").startswith("Memory 2 stored"))
        check("what was stored", text(driver, "preset-result") == "Memory 2 stored: 7.5 V, 0.80 A",
              text(driver, "preset-result"))
        check("PROM on the wire", any(c.startswith("PROM") for c in sent(wire)), sent(wire)[-4:])
        proms = [c for c in sent(wire) if c.startswith("PROM")]
        inputs[0].clear()
        inputs[0].send_keys("40")
        driver.find_element(By.CSS_SELECTOR, "[aria-label='Store memory 2']").click()
        wait_for(driver, "the refused store is shown", lambda d: text(d, "preset-result").startswith("Refused"))
        check("a refused memory sends nothing", [c for c in sent(wire) if c.startswith("PROM")] == proms)
        driver.find_element(By.CSS_SELECTOR, "[aria-label='Recall memory 2']").click()
        wait_for(driver, "the recall is answered", lambda d: text(d, "preset-result").startswith("Memory 2 recalled"))
        check("the recalled setting", text(driver, "preset-result").endswith("7.5 V, 0.80 A"), text(driver, "preset-result"))
        check("RUNM on the wire", any(c.startswith("RUNM") for c in sent(wire)), sent(wire)[-4:])

        # The plot from the keyboard: zoom in, pause.
        canvas = driver.find_element(By.ID, "plot")
        canvas.send_keys("+")
        wait_for(driver, "+ zooms in", lambda d: "(300 s)" in text(d, "plot-summary"))
        canvas.send_keys(" ")
        wait_for(driver, "Space pauses", lambda d: "paused" in text(d, "plot-summary"))
        check("Pause is pressed", driver.find_element(By.ID, "pause").get_attribute("aria-pressed") == "true")
        canvas.send_keys(Keys.HOME)
        wait_for(driver, "Home goes live", lambda d: "paused" not in text(d, "plot-summary"))

        # 200 % zoom: a 1280 pixel window with two device pixels to a CSS pixel.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 640, "height": 450, "deviceScaleFactor": 2, "mobile": False})
        time.sleep(0.3)
        width = driver.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
        check("at 200 % zoom the page fits its width", width[0] <= width[1], width)
        check("laid out at 640 CSS pixels", width[1] == 640, width)
        check("the plot still drawn", plot(driver) >= 3)
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        # The session's readings, as zulctl log writes them.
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

        # Without a browser: what a page of another site, or a stranger, may not do.
        api = base + "/api/set"
        body = json.dumps({"voltage": "3"}).encode()
        cases = [  # (headers, expected status)
            ({"Content-Type": "application/json", "Origin": "http://evil.example"}, 403),
            ({"Content-Type": "application/x-www-form-urlencoded", "Origin": base}, 415),
            ({"Content-Type": "text/plain"}, 415),
            ({"Content-Type": "application/json", "Host": "evil.example:%d" % port}, 403),
        ]
        for headers, want in cases:
            status, answer_headers, _ = request(api, body, headers)
            check(f"POST with {headers}", status == want, status)
            check("no CORS header", not any(h.lower().startswith("access-control") for h in answer_headers), answer_headers)
        for payload, want in [(b'{"voltage":{"a":1}}', {400}), (b'{"voltage":"3"', {400}), (b"[1]", {400}),
                              (b'{"voltage":"' + b"1" * 20000 + b'"}', {413, "closed"})]:
            status = status_or_closed(api, payload, {"Content-Type": "application/json"})
            check(f"the body {payload[:24]!r}", status in want, status)
        status, _, _ = request(api, method="GET")
        check("a GET sets nothing", status == 405, status)
        check("none of them reached the wire", [c for c in sent(wire) if c.startswith("VOLT")] == ["VOLT125"],
              [c for c in sent(wire) if c.startswith("VOLT")])
        check("the server ends cleanly", stop(server) == 0)

        # An unplugged adapter: "lost", then "back" when it is plugged in again.
        link2, _ = start_sim(tmp, "tty2", "--hangup-after", "3", "--back-after", "3")
        server2, port2 = start_server(link2, "--interval", "0.2")
        driver.get(f"http://127.0.0.1:{port2}/")
        wait_for(driver, "connected first", lambda d: text(d, "connection") == "connected")
        wait_for(driver, "the unplug shows lost", lambda d: text(d, "connection") == "lost", 10)
        wait_for(driver, "then back", lambda d: text(d, "connection") == "back", 15)
        check("the second server ends cleanly", stop(server2) == 0)

        # A token: the page and its API need it, and a wrong one gets nothing.
        token_file = os.path.join(tmp, "token")
        with open(token_file, "w") as f:
            f.write("s3cret-token-of-the-lab-0123\n")
        os.chmod(token_file, 0o644)
        link3, wire3 = start_sim(tmp, "tty3")
        loose = subprocess.run([zulctl, "--port", link3, "serve", "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
                                "--token-file", token_file], capture_output=True, text=True, timeout=30 * factor)
        check("a token file others may read is refused", loose.returncode == 2 and "chmod 600" in loose.stderr,
              (loose.returncode, loose.stderr))
        os.chmod(token_file, 0o600)
        # Another machine's reach without a token: refused before anything listens.
        for address in ["0.0.0.0:0", "[::]:0"]:
            open_ = subprocess.run([zulctl, "--port", link3, "serve", "--listen", "127.0.0.1:0", "--http", address],
                                   capture_output=True, text=True, timeout=30 * factor)
            check(f"--http {address} without a token is refused",
                  open_.returncode == 2 and "give --token-file" in open_.stderr, (open_.returncode, open_.stderr))
        server3, port3 = start_server(link3, "--token-file", token_file)
        base3 = f"http://127.0.0.1:{port3}"
        check("the state needs the token", request(base3 + "/state")[0] == 401)
        check("the events need the token", request(base3 + "/events")[0] == 401)
        status, _, _ = request(base3 + "/api/set", body, {"Content-Type": "application/json",
                                                          "Authorization": "Bearer s3cret-token-of-the-lab-0124"})
        check("a wrong token sets nothing", status == 401, status)
        status, _, answer = request(base3 + "/api/set", body, {"Content-Type": "application/json",
                                                               "Authorization": "Bearer s3cret-token-of-the-lab-0123"})
        check("the right token sets", status == 200 and json.loads(answer)["set_voltage_V"] == 3.0, (status, answer))
        driver.get(base3 + "/")
        wait_for(driver, "the page asks for the token", lambda d: d.find_elements(By.ID, "token"))
        field = driver.find_element(By.ID, "token")
        field.send_keys("s3cret-token-of-the-lab-0123")
        field.send_keys(Keys.ENTER)
        wait_for(driver, "signed in, the page shows the supply", lambda d: text(d, "connection") == "connected")
        cookie = driver.get_cookie("zulan_session") or {}
        check("the session cookie is HttpOnly and SameSite=Strict",
              cookie.get("httpOnly") is True and cookie.get("sameSite") == "Strict", cookie)
        check("the token is not in the URL", "s3cret" not in driver.current_url, driver.current_url)
        check("the third server ends cleanly", stop(server3) == 0)
        volts = [c for c in sent(wire3) if c.startswith("VOLT")]
        check("only the signed-in set reached the wire", volts == ["VOLT030"], volts)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


with tempfile.TemporaryDirectory() as tmp:
    try:
        main(tmp)
    finally:
        servers.stop_all()

servers.finish("all checks passed")
