// SPDX-License-Identifier: GPL-3.0-or-later
// The page of one supply of zulctl serve --http (common.js before it): the readings from the
// server's event stream drawn on a canvas (voltage, current, power; the last ten minutes;
// zoom, pan, pause), the supply's state with the age of every value it has not confirmed
// lately, and the controls, each change posted as JSON once per click and answered with
// what the supply was given.
"use strict";

const keep_s = 600;                 // the server keeps the same
const points = [];                  // [t (Unix s), V, A, cc (0/1)]
const view = { span: 600, end: null, paused: false };
let state = {};                     // the server's last state
let drawPending = false;
// For the benchmarks and the tests: when each reading was drawn, and where the panels are.
window.zulan = { points, drawn: [], received: 0, layout: [] };

// --- the state, with ages ---------------------------------------------------------------

function interval() { return intervalOf(state); }
function serverHere() { return serverThere(interval()); }
function readingAge() { return readingAgeOf(state); }

// A set-point or the limits: current while the supply answers and the server speaks;
// else as old as the moment the supply stopped answering (or the server was last heard).
function knownAge(current) {
  const heard = server.heard;
  if (!heard)
    return null;
  if (current && serverHere() && serverNow() - heard.server <= staleAfter(state))
    return null;
  const until = current ? heard.server : (state.since || heard.server);
  return serverNow() - until;
}

function connectionText() { return connectionTextOf(state, interval()); }

function show(id, text, age) { showIn($(id), text, age); }

function render() {
  const s = state;
  const age = readingAge();
  $("name").textContent = s.name ? "– " + s.name : "";
  // A supply of a bench: the way back to the bench's page.
  $("bench").hidden = typeof s.bench !== "string";
  if (typeof s.bench === "string")
    $("bench").textContent = "← " + s.bench + ", every supply";
  const [voltage, current, power, mode, program] = readingTexts(s);
  show("voltage-now", voltage, age);
  show("current-now", current, age);
  show("power-now", power, age);
  show("mode", mode, age);
  show("program", program, age);
  const setKnown = typeof s.voltage_set_V === "number";
  show("set-point", setKnown ? fmt(s.voltage_set_V, 1) + " V, " + fmt(s.current_set_A, 2) + " A" : "–",
       setKnown ? knownAge(s.set_point_current) : null);
  const limitsKnown = typeof s.voltage_max_V === "number";
  show("limits", limitsKnown ? fmt(s.voltage_max_V, 1) + " V, " + fmt(s.current_max_A, 2) + " A" : "–",
       limitsKnown ? knownAge(s.limits_current) : null);
  const c = $("connection"), text = connectionText();
  if (c.textContent !== text) {
    c.textContent = text;
    c.className = serverHere() ? s.connection : "gone";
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
  say(changesOf(now, spoken, ""));
  spoken = now;
}

function showState(s) {
  state = s;
  hearServer(s.now);
  render();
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

const panels = [plotPanels.voltage, plotPanels.current, plotPanels.power];

function draw() {
  const canvas = $("plot");
  const latest = points.length ? points[points.length - 1][0] : Date.now() / 1000;
  const live = !(view.paused || view.end !== null);
  const end = live ? latest : (view.end ?? latest);
  const { layout, inView } = drawPlot(canvas, points, { end, span: view.span, live }, panels, false);
  window.zulan.layout = layout;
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

function listen() {
  eventStream("events", {
    history: (h) => {
      points.length = 0;
      for (const p of h.points)
        points.push(p);
      scheduleDraw();
    },
    state: (s) => {
      window.zulan.received++;
      showState(s);
      if (addPointTo(points, s, keep_s))
        scheduleDraw(s.t);
    },
  }, render);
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
      location.assign("login?ended");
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
      const a = await post("api/preset/recall", { memory: String(m) }, "preset-result");
      if (a.ok)
        $("preset-result").textContent = "Memory " + m + " recalled: the setting is " + setPointOf(a);
    }), button("Store", "Store memory " + m, async () => {
      const inputs = tr.querySelectorAll("input");
      const a = await post("api/preset/store", { memory: String(m), voltage: inputs[0].value.trim(), current: inputs[1].value.trim() }, "preset-result");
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
  let a = await post("api/program/run", body, out);
  // A run this page had not seen yet (started from another page a moment ago).
  if (!a.ok && a.running === true && !body.replace_running) {
    if (!(await askReplace()))
      return notRun();
    body.replace_running = true;
    a = await post("api/program/run", body, out);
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
      const a = await post("api/set", body, "set-result");
      if (a.ok)
        $("set-result").textContent = "Applied: " + setPointOf(a);
    });
  });
  $("preset-read").onclick = () => once($("preset-read"), async () => {
    const a = await post("api/preset/read", {}, "preset-result");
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
    const a = await post("api/program/read", {}, "program-result");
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
    const a = await post("api/program/stop", {}, "program-result");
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
listen();
// The ages go on while nothing comes (not while out of sight, nor while its stream opens
// again: what it shows then is what it was told last).
setInterval(() => { if (server.heard && !document.hidden && !server.opening) render(); }, 1000);
// The panels at once, not at the first animation frame: what is shown at the load event (a
// printout, a screenshot) has its axes.
draw();
