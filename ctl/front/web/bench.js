// SPDX-License-Identifier: GPL-3.0-or-later
// The bench's page of zulctl serve --http (common.js before it): every supply of the bench
// from the bench's one event stream, each with its reading, mode, program and connection
// (the age of whatever it has not confirmed lately, as a supply's own page shows it) and a
// small plot of its voltage and current over the last two minutes, and a link to its own
// page (NAME/).
"use strict";

let keep_s = 120;                   // the server gives as much when the stream opens
const cards = new Map();            // name -> the supply's card: its elements, state, points
let drawPending = false;
// For the benchmarks and the tests: each supply's points, when each reading was drawn, and
// the events received.
window.zulan = { supplies: {}, received: 0 };

const fields = ["voltage", "current", "power", "mode", "program"];
const panels = [plotPanels.voltage, plotPanels.current];

// The supply's card, made the first time it is named (in the bench's order).
function card(name) {
  let c = cards.get(name);
  if (c)
    return c;
  const el = $("supply-card").content.firstElementChild.cloneNode(true);
  el.dataset.supply = name;
  const link = el.querySelector("a.open");
  link.href = encodeURIComponent(name) + "/";
  link.textContent = name;
  const canvas = el.querySelector("canvas");
  canvas.setAttribute("aria-label", name + ": voltage and current over the last two minutes");
  $("supplies").append(el);
  c = { name, el, canvas, state: {}, points: [], spoken: null, dirty: false, pendingT: undefined,
        drawn: [], received: 0, layout: [] };
  for (const f of [...fields, "connection"])
    c[f] = el.querySelector("dd." + f);
  cards.set(name, c);
  window.zulan.supplies[name] = c;
  return c;
}

// The polls' interval the page expects to hear from the server within: the longest.
function benchInterval() {
  let most = 1;
  for (const c of cards.values())
    most = Math.max(most, intervalOf(c.state));
  return most;
}

function renderCard(c, interval) {
  const s = c.state;
  const age = readingAgeOf(s);
  readingTexts(s).forEach((text, k) => showIn(c[fields[k]], text, age));
  const text = connectionTextOf(s, interval);
  if (c.connection.textContent !== text) {
    c.connection.textContent = text;
    c.connection.className = "connection " + (serverThere(interval) ? s.connection || "" : "gone");
  }
  // The live region: this supply's changes of state, named.
  const now = { Connection: text, Mode: c.mode.textContent.replace(/ \(.*\)$/, ""),
                Program: c.program.textContent.replace(/ \(.*\)$/, "") };
  const changes = changesOf(now, c.spoken, c.name + ": ");
  c.spoken = now;
  return changes;
}

function render() {
  const interval = benchInterval();
  const changes = [];
  for (const c of cards.values())
    changes.push(...renderCard(c, interval));
  say(changes);
  const signOut = [...cards.values()].some((c) => c.state.sign_out);
  $("sign-out").hidden = !signOut;
}

// Each plot ends at the server's now: a supply that has stopped answering shows it as its
// trace ending while the others go on.
function draw(c) {
  const { layout, inView } = drawPlot(c.canvas, c.points, { end: serverNow(), span: keep_s, live: true }, panels, true);
  c.layout = layout;
  c.canvas.dataset.points = String(inView.length);
}

function scheduleDraw(c, t) {
  if (c) {
    c.dirty = true;
    if (t !== undefined)
      c.pendingT = t;
  }
  if (drawPending)
    return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    for (const d of cards.values()) {
      if (!d.dirty)
        continue;
      d.dirty = false;
      draw(d);
      if (d.pendingT !== undefined) {
        d.drawn.push([d.pendingT, Date.now() / 1000]);
        if (d.drawn.length > 1000)
          d.drawn.shift();
        d.pendingT = undefined;
      }
    }
  });
}

function drawAll() {
  for (const c of cards.values())
    c.dirty = true;
  scheduleDraw();
}

eventStream("events", {
  history: (h) => {
    $("name").textContent = h.name ? "– " + h.name : "";
    document.title = "ZULAN bench " + (h.name || "");
    keep_s = h.span_s || keep_s;
    for (const p of h.supplies) {
      const c = card(p.name);
      c.points.length = 0;
      c.points.push(...p.points);
    }
    drawAll();
  },
  state: (s) => {
    window.zulan.received++;
    hearServer(s.now);
    const c = card(s.name);
    c.received++;
    c.state = s;
    render();
    if (addPointTo(c.points, s, keep_s))
      scheduleDraw(c, s.t);
  },
}, render);

// The ages go on while nothing comes, and the plots slide on (not while out of sight, nor
// while the stream opens again: what it shows then is what it was told last).
setInterval(() => {
  if (server.heard && !document.hidden && !server.opening) {
    render();
    drawAll();
  }
}, 1000);
