// SPDX-License-Identifier: GPL-3.0-or-later
// The page of zulctl serve --http: the readings from the server's event stream drawn on a
// canvas (voltage, current, power; the last ten minutes; zoom, pan, pause), the supply's
// state with the age of every value it has not confirmed lately, and the controls, each
// change posted as JSON once per click and answered with what the supply was given.
"use strict";

const $ = (id) => document.getElementById(id);
const keep_s = 600;                 // the server keeps the same
const points = [];                  // [t (Unix s), V, A, cc (0/1)]
const view = { span: 600, end: null, paused: false };
let state = {};                     // the server's last state
let heard = null;                   // when it came: { server: its clock, client: ours, offset }
let streamOk = false;               // the event stream is open
let opening = false;                // a stream is being opened (at load, or back in sight)
let drawPending = false;
// For the benchmarks and the tests: when each reading was drawn, and where the panels are.
window.zulan = { points, drawn: [], received: 0, layout: [] };

function fmt(v, d) { return typeof v === "number" ? v.toFixed(d) : "–"; }

// --- the state, with ages ---------------------------------------------------------------

function serverNow() { return Date.now() / 1000 + (heard ? heard.offset : 0); }
function interval() { return typeof state.interval_s === "number" ? state.interval_s : 1; }
// A value is current while it is no older than a poll and a second (the exchange and the
// event's way).
function staleAfter() { return interval() + 1; }
// The server has said nothing for longer than it would while it runs.
function serverQuiet() { return !heard || Date.now() / 1000 - heard.client > interval() + 5; }
function serverThere() { return (streamOk || opening) && !serverQuiet(); }

function ageText(s) {
  s = Math.max(0, s);
  if (s < 60) return Math.round(s) + " s ago";
  if (s < 3600) return Math.round(s / 60) + " min ago";
  if (s < 2 * 86400) return Math.round(s / 3600) + " h ago";
  return Math.round(s / 86400) + " d ago";
}

// text, with its age when age is not null; "–" for what is not known.
function show(id, text, age) {
  const e = $(id);
  const old = age !== null && text !== "–";
  const t = old ? text + " (" + ageText(age) + ")" : text;
  if (e.textContent !== t)
    e.textContent = t;
  e.classList.toggle("old", old);
}

function readingAge() {
  const s = state;
  if (typeof s.t !== "number")
    return null;
  const age = serverNow() - s.t;
  return s.fresh && serverThere() && age <= staleAfter() ? null : age;
}

// A set-point or the limits: current while the supply answers and the server speaks;
// else as old as the moment the supply stopped answering (or the server was last heard).
function knownAge(current) {
  if (!heard)
    return null;
  if (current && serverThere() && serverNow() - heard.server <= staleAfter())
    return null;
  const until = current ? heard.server : (state.since || heard.server);
  return serverNow() - until;
}

let streamFailed = false;            // the stream has failed since the page was loaded
function connectionText() {
  if (!heard)
    return streamFailed ? "server lost" : "connecting";
  if (!serverThere())
    return "server lost";
  return state.connection || "–";
}

function render() {
  const s = state;
  const have = typeof s.t === "number";
  const age = readingAge();
  $("name").textContent = s.name ? "– " + s.name : "";
  show("voltage-now", have ? fmt(s.voltage_V, 1) + " V" : "–", age);
  show("current-now", have ? fmt(s.current_A, 2) + " A" : "–", age);
  show("power-now", have ? fmt(s.power_W, 2) + " W" : "–", age);
  show("mode", !have ? "–" : s.mode === "CC" ? "C.C." : "C.V.", age);
  show("program", !have ? "–" : s.running ? "running" : "idle", age);
  const setKnown = typeof s.voltage_set_V === "number";
  show("set-point", setKnown ? fmt(s.voltage_set_V, 1) + " V, " + fmt(s.current_set_A, 2) + " A" : "–",
       setKnown ? knownAge(s.set_point_current) : null);
  const limitsKnown = typeof s.voltage_max_V === "number";
  show("limits", limitsKnown ? fmt(s.voltage_max_V, 1) + " V, " + fmt(s.current_max_A, 2) + " A" : "–",
       limitsKnown ? knownAge(s.limits_current) : null);
  const c = $("connection"), text = connectionText();
  if (c.textContent !== text) {
    c.textContent = text;
    c.className = serverThere() ? s.connection : "gone";
  }
  $("voltage-limit").textContent = limitsKnown ? "(0–" + fmt(s.voltage_max_V, 1) + ")" : "";
  $("current-limit").textContent = limitsKnown ? "(0–" + fmt(s.current_max_A, 2) + ")" : "";
  $("sign-out").hidden = !s.sign_out;
  announce();
}

// The live region hears the changes of state only, not every reading.
let spoken = null;
function announce() {
  const now = { Connection: connectionText(), Mode: $("mode").textContent.replace(/ \(.*\)$/, ""),
                Program: $("program").textContent.replace(/ \(.*\)$/, "") };
  if (spoken) {
    const changes = Object.keys(now).filter((k) => now[k] !== spoken[k] && now[k] !== "–").map((k) => k + ": " + now[k]);
    if (changes.length)
      $("announce").textContent = changes.join(". ") + ".";
  }
  spoken = now;
}

function showState(s) {
  state = s;
  const client = Date.now() / 1000;
  heard = { server: s.now, client, offset: s.now - client };
  render();
}

function addPoint(s) {
  if (!s.fresh || typeof s.t !== "number")
    return false;
  if (points.length && s.t <= points[points.length - 1][0])
    return false;
  points.push([s.t, s.voltage_V, s.current_A, s.mode === "CC" ? 1 : 0]);
  while (points.length && points[0][0] < s.t - keep_s)
    points.shift();
  return true;
}

function scheduleDraw(t) {
  if (t !== undefined)
    window.zulan.pendingT = t;
  if (drawPending)
    return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    draw();
    if (window.zulan.pendingT !== undefined) {
      window.zulan.drawn.push([window.zulan.pendingT, Date.now() / 1000]);
      if (window.zulan.drawn.length > 1000)
        window.zulan.drawn.shift();
      window.zulan.pendingT = undefined;
    }
  });
}

// --- the plot ---------------------------------------------------------------------------

// The panel's top and grid step: a round number above the highest value with room to spare
// (a twentieth at least), so that a value at the top is drawn inside the frame, not on it.
function niceTop(max) {
  if (!(max > 0))
    return { top: 1, step: 0.2 };
  const raw = max / 4, p = Math.pow(10, Math.floor(Math.log10(raw)));
  const step = raw <= p ? p : raw <= 2 * p ? 2 * p : raw <= 5 * p ? 5 * p : 10 * p;
  return { top: Math.ceil(max * 1.05 / step - 1e-9) * step, step };
}

function typicalGap() {
  const n = Math.min(points.length - 1, 20);
  if (n < 1)
    return 1;
  const d = [];
  for (let k = points.length - n; k < points.length; ++k)
    d.push(points[k][0] - points[k - 1][0]);
  d.sort((a, b) => a - b);
  return d[Math.floor(n / 2)];
}

function draw() {
  const canvas = $("plot");
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(200, Math.round(canvas.clientWidth * ratio));
  const h = Math.max(150, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  const g = canvas.getContext("2d");
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.fillStyle = "#fff";
  g.fillRect(0, 0, w, h);
  const latest = points.length ? points[points.length - 1][0] : Date.now() / 1000;
  const end = view.paused || view.end !== null ? (view.end ?? latest) : latest;
  const start = end - view.span;
  const font = Math.round(12 * ratio);
  g.font = font + "px sans-serif";
  const left = 6 * font, right = w - font, top = font, bottom = h - 2.5 * font;
  const panelH = (bottom - top - 2 * font) / 3;
  const x = (t) => left + (t - start) / view.span * (right - left);
  const gap = Math.max(3 * typicalGap(), 3);
  const inView = points.filter((p) => p[0] >= start - gap && p[0] <= end + gap);
  const panels = [
    { name: "Voltage (V)", colour: "#c00000", v: (p) => p[1], d: 1 },
    { name: "Current (A), shaded: C.C.", colour: "#0000c0", v: (p) => p[2], d: 2 },
    { name: "Power (W)", colour: "#008000", v: (p) => p[1] * p[2], d: 2 },
  ];
  const layout = [];
  panels.forEach((panel, k) => {
    const y0 = top + k * (panelH + font), y1 = y0 + panelH;
    let max = 0;
    for (const p of inView)
      max = Math.max(max, panel.v(p));
    const s = niceTop(max);
    layout.push({ name: panel.name, colour: panel.colour, left, right, y0, y1, top: s.top });
    const y = (v) => y1 - v / s.top * panelH;
    if (k === 1) {
      g.fillStyle = "#ffe0b0";
      for (let n = 0; n < inView.length; ++n)
        if (inView[n][3]) {
          const next = n + 1 < inView.length && inView[n + 1][0] - inView[n][0] <= gap ? inView[n + 1][0] : inView[n][0];
          const xa = Math.max(left, x(inView[n][0])), xb = Math.min(right, x(next) + 1);
          if (xb > xa)
            g.fillRect(xa, y0, xb - xa, panelH);
        }
    }
    g.strokeStyle = "#ddd";
    g.lineWidth = 1;
    g.fillStyle = "#111";
    g.textAlign = "right";
    g.textBaseline = "middle";
    for (let v = 0; v <= s.top + s.step / 2; v += s.step) {
      g.beginPath();
      g.moveTo(left, y(v));
      g.lineTo(right, y(v));
      g.stroke();
      g.fillText(v.toFixed(s.step < 0.1 ? 2 : s.step < 1 ? 1 : 0), left - font / 2, y(v));
    }
    g.strokeStyle = "#000";
    g.strokeRect(left, y0, right - left, panelH);
    g.textAlign = "left";
    g.textBaseline = "top";
    g.fillText(panel.name, left + font / 2, y0 + font / 4);
    // The trace over the frame: a reading of 0 on the bottom line stays in sight.
    const lineW = Math.max(1, ratio * 1.5);
    g.save();
    g.beginPath();
    g.rect(left, y0, right - left, panelH + lineW);
    g.clip();
    g.strokeStyle = panel.colour;
    g.lineWidth = lineW;
    g.beginPath();
    let previous = null;
    for (const p of inView) {
      if (previous === null || p[0] - previous > gap)
        g.moveTo(x(p[0]), y(panel.v(p)));
      else
        g.lineTo(x(p[0]), y(panel.v(p)));
      previous = p[0];
    }
    g.stroke();
    g.restore();
  });
  window.zulan.layout = layout;
  // The time axis: seconds before the view's end.
  const step = niceTop(view.span).step;
  g.textAlign = "center";
  g.textBaseline = "top";
  g.fillStyle = "#111";
  for (let ago = 0; ago <= view.span + 1e-9; ago += step) {
    const xx = x(end - ago);
    g.fillText(ago === 0 ? (view.paused || view.end !== null ? "end" : "now") : "-" + Math.round(ago) + " s", xx, bottom + font / 3);
  }
  const last = inView.length ? inView[inView.length - 1] : null;
  $("plot-summary").textContent = inView.length + " readings in view (" + Math.round(view.span) + " s)" +
    (view.paused ? ", paused" : "") + (last ? "; the last " + fmt(last[1], 1) + " V " + fmt(last[2], 2) + " A" +
    (readingAge() !== null ? ", " + ageText(serverNow() - last[0]) : "") : "");
  canvas.dataset.points = String(inView.length);
}

function zoom(factor) {
  view.span = Math.min(keep_s, Math.max(10, view.span * factor));
  scheduleDraw();
}
function pan(fraction) {
  const latest = points.length ? points[points.length - 1][0] : Date.now() / 1000;
  const end = view.end ?? latest;
  view.end = Math.min(latest, end + fraction * view.span);
  if (view.end >= latest && !view.paused)
    view.end = null;
  scheduleDraw();
}
function setPaused(p) {
  view.paused = p;
  if (p && view.end === null)
    view.end = points.length ? points[points.length - 1][0] : Date.now() / 1000;
  if (!p)
    view.end = null;
  $("pause").setAttribute("aria-pressed", String(p));
  $("pause").textContent = p ? "Resume" : "Pause";
  scheduleDraw();
}

// --- the event stream -------------------------------------------------------------------

// A browser keeps at most six connections to one server, and each page's stream holds one:
// a page out of sight lets its stream go, and the history fills the gap when it is back.
let events = null, retry = null;
function unlisten() {
  if (events) {
    events.close();
    events = null;
  }
  streamOk = false;
}

function lostServer() {
  streamOk = opening = false;
  streamFailed = true;
  $("stream").textContent = "The page has lost the server; trying again.";
  $("stream").hidden = false;
  render();
}

// The stream was refused or ended for good: a session that ended goes back to sign-in;
// anything else is tried again.
async function checkServer() {
  try {
    const r = await fetch("/state", { credentials: "same-origin", cache: "no-store" });
    if (r.status === 401) {
      location.assign("/login?ended");
      return;
    }
  } catch (e) {
    // not there now
  }
  clearTimeout(retry);
  retry = setTimeout(() => { if (!document.hidden) listen(); }, 2000);
}

function listen() {
  if (events)
    return;
  opening = true;
  const source = events = new EventSource("/events");
  source.addEventListener("history", (e) => {
    const h = JSON.parse(e.data);
    points.length = 0;
    for (const p of h.points)
      points.push(p);
    scheduleDraw();
  });
  source.addEventListener("state", (e) => {
    const s = JSON.parse(e.data);
    window.zulan.received++;
    streamOk = true;
    opening = false;
    $("stream").hidden = true;
    showState(s);
    if (addPoint(s))
      scheduleDraw(s.t);
  });
  source.onerror = () => {
    lostServer();
    if (source.readyState === EventSource.CLOSED && events === source) {
      events = null;
      checkServer();
    }
  };
}

// --- the controls -----------------------------------------------------------------------

// One request per click: the button is disabled until its answer has come.
async function once(button, work) {
  if (button.disabled)
    return;
  const focused = document.activeElement === button;
  button.disabled = true;
  button.setAttribute("aria-busy", "true");
  try {
    await work();
  } finally {
    button.disabled = false;
    button.removeAttribute("aria-busy");
    if (focused && document.activeElement === document.body)
      button.focus();
  }
}

async function post(path, body, out) {
  const result = $(out);
  result.className = "result";
  result.textContent = "Sending…";
  try {
    const r = await fetch(path, {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body), credentials: "same-origin",
    });
    if (r.status === 401) {
      location.assign("/login?ended");
      return { ok: false };
    }
    const answer = await r.json().catch(() => ({ ok: false, why: "HTTP " + r.status }));
    if (!answer.ok)
      refuse(out, "Refused: " + answer.why);
    return answer;
  } catch (e) {
    refuse(out, "Not sent: the server cannot be reached");
    return { ok: false };
  }
}

function refuse(out, text) {
  $(out).className = "result refused";
  $(out).textContent = text;
}

function setPointOf(a) {
  const v = a.voltage_set_V ?? a.set_voltage_V, i = a.current_set_A ?? a.set_current_A;
  return fmt(v, 1) + " V, " + fmt(i, 2) + " A";
}

function cell(value, label) {
  const td = document.createElement("td");
  const input = document.createElement("input");
  input.type = "text";
  input.inputMode = "decimal";
  input.value = value;
  input.setAttribute("aria-label", label);
  td.append(input);
  return td;
}

function button(text, label, work) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  b.setAttribute("aria-label", label);
  b.onclick = () => once(b, work);
  return b;
}

function buildTables() {
  const presets = $("presets").tBodies[0];
  for (let m = 1; m <= 9; ++m) {
    const tr = document.createElement("tr");
    const th = document.createElement("th");
    th.scope = "row";
    th.textContent = m;
    tr.append(th, cell("", "memory " + m + " voltage"), cell("", "memory " + m + " current"));
    const td = document.createElement("td");
    td.className = "actions";
    td.append(button("Recall", "Recall memory " + m, async () => {
      const a = await post("/api/preset/recall", { memory: String(m) }, "preset-result");
      if (a.ok)
        $("preset-result").textContent = "Memory " + m + " recalled: the setting is " + setPointOf(a);
    }), button("Store", "Store memory " + m, async () => {
      const inputs = tr.querySelectorAll("input");
      const a = await post("/api/preset/store", { memory: String(m), voltage: inputs[0].value.trim(), current: inputs[1].value.trim() }, "preset-result");
      if (a.ok)
        $("preset-result").textContent = "Memory " + m + " stored: " + fmt(a.voltage_V, 1) + " V, " + fmt(a.current_A, 2) + " A";
    }));
    tr.append(td);
    presets.append(tr);
  }
  const steps = $("steps").tBodies[0];
  for (let k = 1; k <= 10; ++k) {
    const tr = document.createElement("tr");
    const th = document.createElement("th");
    th.scope = "row";
    th.textContent = k;
    tr.append(th, cell("", "step " + k + " voltage"), cell("", "step " + k + " current"),
              cell("", "step " + k + " minutes"), cell("", "step " + k + " seconds"));
    steps.append(tr);
  }
}

// The table as a program file's text: a step left empty is the design's cleared step; a
// step filled in part is not guessed at. { text } (null: an empty table, run what the
// supply holds), or { why }.
const cleared = ["0.0", "0.00", "0", "0"];
const fields = ["voltage", "current", "minutes", "seconds"];
function programCsv() {
  const rows = [...$("steps").tBodies[0].rows];
  const values = rows.map((tr) => [...tr.querySelectorAll("input")].map((i) => i.value.trim()));
  if (values.every((v) => v.every((x) => x === "")))
    return { text: null };
  const lines = [];
  for (let k = 0; k < values.length; ++k) {
    const v = values[k];
    const missing = fields.filter((_, n) => v[n] === "");
    if (missing.length === 4)
      lines.push((k + 1) + "," + cleared.join(","));
    else if (missing.length)
      return { why: "step " + (k + 1) + ": give its " + missing.join(" and ") + " too, or leave the whole step empty" };
    else
      lines.push((k + 1) + "," + v.join(","));
  }
  return { text: "step,voltage_V,current_A,minutes,seconds\n" + lines.join("\n") + "\n" };
}

// "Replace the running program?" Resolves to whether the user said so.
function askReplace() {
  const d = $("replace-dialog");
  if (typeof d.showModal !== "function")
    return Promise.resolve(window.confirm("A program is running. Replace the running program?"));
  return new Promise((resolve) => {
    d.returnValue = "";
    d.addEventListener("close", () => resolve(d.returnValue === "replace"), { once: true });
    d.showModal();
  });
}

function runningNow() { return state.running === true && readingAge() === null; }

async function runProgram() {
  const out = "program-result";
  const body = { cycles: $("cycles").value };
  const csv = programCsv();
  if (csv.why) {
    refuse(out, "Not sent: " + csv.why);
    return;
  }
  if (csv.text !== null)
    body.program = csv.text;
  const notRun = () => refuse(out, "Not run: the running program goes on");
  if (runningNow()) {
    if (!(await askReplace()))
      return notRun();
    body.replace_running = true;
  }
  let a = await post("/api/program/run", body, out);
  // A run this page had not seen yet (started from another page a moment ago).
  if (!a.ok && a.running === true && !body.replace_running) {
    if (!(await askReplace()))
      return notRun();
    body.replace_running = true;
    a = await post("/api/program/run", body, out);
  }
  if (a.ok)
    $(out).textContent = "Running " + (a.cycles === 0 ? "until stopped" : a.cycles + " cycle" + (a.cycles === 1 ? "" : "s"));
}

function wire() {
  $("set-form").addEventListener("submit", (e) => {
    e.preventDefault();
    once($("set"), async () => {
      const body = {};
      const v = $("voltage").value.trim(), c = $("current").value.trim();
      if (v !== "") body.voltage_set_V = v;
      if (c !== "") body.current_set_A = c;
      const a = await post("/api/set", body, "set-result");
      if (a.ok)
        $("set-result").textContent = "Applied: " + setPointOf(a);
    });
  });
  $("preset-read").onclick = () => once($("preset-read"), async () => {
    const a = await post("/api/preset/read", {}, "preset-result");
    if (!a.presets)
      return;
    [...$("presets").tBodies[0].rows].forEach((tr, k) => {
      const inputs = tr.querySelectorAll("input"), p = a.presets[k];
      inputs[0].value = p ? fmt(p.voltage_V, 1) : "";
      inputs[1].value = p ? fmt(p.current_A, 2) : "";
    });
    if (a.ok)
      $("preset-result").textContent = "The nine memories, as the supply holds them";
  });
  $("program-read").onclick = () => once($("program-read"), async () => {
    const a = await post("/api/program/read", {}, "program-result");
    if (!a.ok)
      return;
    [...$("steps").tBodies[0].rows].forEach((tr, k) => {
      const inputs = tr.querySelectorAll("input"), s = a.program[k];
      inputs[0].value = fmt(s.voltage_V, 1);
      inputs[1].value = fmt(s.current_A, 2);
      inputs[2].value = s.minutes;
      inputs[3].value = s.seconds;
    });
    $("program-result").textContent = "The program, as the supply holds it";
  });
  $("program-run").onclick = () => once($("program-run"), runProgram);
  $("program-stop").onclick = () => once($("program-stop"), async () => {
    const a = await post("/api/program/stop", {}, "program-result");
    if (a.ok)
      $("program-result").textContent = "Stopped";
  });
  $("zoom-in").onclick = () => zoom(0.5);
  $("zoom-out").onclick = () => zoom(2);
  $("pan-left").onclick = () => pan(-0.25);
  $("pan-right").onclick = () => pan(0.25);
  $("pause").onclick = () => setPaused(!view.paused);
  $("live").onclick = () => { view.end = null; setPaused(false); };
  const canvas = $("plot");
  canvas.addEventListener("keydown", (e) => {
    const keys = { "+": () => zoom(0.5), "=": () => zoom(0.5), "-": () => zoom(2), ArrowLeft: () => pan(-0.25),
                   ArrowRight: () => pan(0.25), " ": () => setPaused(!view.paused), Home: () => { view.end = null; setPaused(false); } };
    if (keys[e.key]) {
      e.preventDefault();
      keys[e.key]();
    }
  });
  canvas.addEventListener("wheel", (e) => { e.preventDefault(); zoom(e.deltaY < 0 ? 0.8 : 1.25); }, { passive: false });
  let dragging = null;
  canvas.addEventListener("pointerdown", (e) => { dragging = e.clientX; canvas.setPointerCapture(e.pointerId); });
  canvas.addEventListener("pointermove", (e) => {
    if (dragging === null)
      return;
    const dx = e.clientX - dragging;
    dragging = e.clientX;
    pan(-dx / canvas.clientWidth);
  });
  canvas.addEventListener("pointerup", () => { dragging = null; });
  window.addEventListener("resize", () => scheduleDraw());
}

buildTables();
wire();
document.addEventListener("visibilitychange", () => (document.hidden ? unlisten() : listen()));
listen();
// The ages go on while nothing comes (not while out of sight, nor while its stream opens
// again: what it shows then is what it was told last).
setInterval(() => { if (heard && !document.hidden && !opening) render(); }, 1000);
// The panels at once, not at the first animation frame: what is shown at the load event (a
// printout, a screenshot) has its axes.
draw();
