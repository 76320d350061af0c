// SPDX-License-Identifier: GPL-3.0-or-later
// What the pages of zulctl serve --http share (a supply's page, the bench's page): values and
// their ages as they are shown, the server's clock as its events tell it, the plot of
// voltage, current and power, and the event stream that comes back by itself. Every path is
// relative to the page: a supply of a bench has its page under /NAME/.
"use strict";

const $ = (id) => document.getElementById(id);

function fmt(v, d) { return typeof v === "number" ? v.toFixed(d) : "–"; }

function ageText(s) {
  s = Math.max(0, s);
  if (s < 60) return Math.round(s) + " s ago";
  if (s < 3600) return Math.round(s / 60) + " min ago";
  if (s < 2 * 86400) return Math.round(s / 3600) + " h ago";
  return Math.round(s / 86400) + " d ago";
}

// The element shows text, with its age when age is not null; "–" for what is not known.
function showIn(e, text, age) {
  const old = age !== null && text !== "–";
  const t = old ? text + " (" + ageText(age) + ")" : text;
  if (e.textContent !== t)
    e.textContent = t;
  e.classList.toggle("old", old);
}

// --- the server, as its events tell it --------------------------------------------------

// heard: when it last said something ({ server: its clock, client: ours, offset }); the
// stream: open, or being opened (at load, or back in sight); failed: it failed since the load.
const server = { heard: null, streamOk: false, opening: false, failed: false };

function hearServer(now) {
  const client = Date.now() / 1000;
  server.heard = { server: now, client, offset: now - client };
}
function serverNow() { return Date.now() / 1000 + (server.heard ? server.heard.offset : 0); }
// A supply's poll interval, s (its state's).
function intervalOf(s) { return typeof s.interval_s === "number" ? s.interval_s : 1; }
// The server has said nothing for longer than it would while it runs (interval: the polls').
function serverQuiet(interval) { return !server.heard || Date.now() / 1000 - server.heard.client > interval + 5; }
function serverThere(interval) { return (server.streamOk || server.opening) && !serverQuiet(interval); }
// A value is current while it is no older than a poll and a second (the exchange and the
// event's way).
function staleAfter(s) { return intervalOf(s) + 1; }

// How old a supply's reading is when it is not current, else null (also when there is none).
function readingAgeOf(s) {
  if (typeof s.t !== "number")
    return null;
  const age = serverNow() - s.t;
  return s.fresh && serverThere(intervalOf(s)) && age <= staleAfter(s) ? null : age;
}

// The supply's connection as a page shows it: "connected", "back", "silent", "lost",
// "starting", or what the page knows of the server.
function connectionTextOf(s, interval) {
  if (!server.heard)
    return server.failed ? "server lost" : "connecting";
  if (!serverThere(interval))
    return "server lost";
  return s.connection || "–";
}

// The reading's values as a page shows them: [voltage, current, power, mode, program].
function readingTexts(s) {
  if (typeof s.t !== "number")
    return ["–", "–", "–", "–", "–"];
  return [fmt(s.voltage_V, 1) + " V", fmt(s.current_A, 2) + " A", fmt(s.power_W, 2) + " W",
          s.mode === "CC" ? "C.C." : "C.V.", s.running ? "running" : "idle"];
}

// A fresh reading of the state as a plot's point [t, V, A, cc] at the end of points, the
// older than keep_s dropped; false when it is no new one.
function addPointTo(points, s, keep_s) {
  if (!s.fresh || typeof s.t !== "number")
    return false;
  if (points.length && s.t <= points[points.length - 1][0])
    return false;
  points.push([s.t, s.voltage_V, s.current_A, s.mode === "CC" ? 1 : 0]);
  while (points.length && points[0][0] < s.t - keep_s)
    points.shift();
  return true;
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

function typicalGap(points) {
  const n = Math.min(points.length - 1, 20);
  if (n < 1)
    return 1;
  const d = [];
  for (let k = points.length - n; k < points.length; ++k)
    d.push(points[k][0] - points[k - 1][0]);
  d.sort((a, b) => a - b);
  return d[Math.floor(n / 2)];
}

const plotPanels = {
  voltage: { name: "Voltage (V)", colour: "#c00000", v: (p) => p[1] },
  current: { name: "Current (A), shaded: C.C.", colour: "#0000c0", v: (p) => p[2], shade: true },
  power: { name: "Power (W)", colour: "#008000", v: (p) => p[1] * p[2] },
};

// The points of the span before view.end (Unix s) on the canvas, one panel above the other,
// and the time axis (view.live: its end is "now"). sparse: only the panels' bottom and top
// numbered (small panels). The panels' places (canvas pixels) and the points drawn.
function drawPlot(canvas, points, view, panels, sparse) {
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
  const end = view.end, start = end - view.span;
  const font = Math.round(12 * ratio);
  g.font = font + "px sans-serif";
  const left = 6 * font, right = w - font, top = font, bottom = h - 2.5 * font;
  const panelH = (bottom - top - (panels.length - 1) * font) / panels.length;
  const x = (t) => left + (t - start) / view.span * (right - left);
  const gap = Math.max(3 * typicalGap(points), 3);
  const inView = points.filter((p) => p[0] >= start - gap && p[0] <= end + gap);
  const layout = [];
  panels.forEach((panel, k) => {
    const y0 = top + k * (panelH + font), y1 = y0 + panelH;
    let max = 0;
    for (const p of inView)
      max = Math.max(max, panel.v(p));
    const s = niceTop(max);
    layout.push({ name: panel.name, colour: panel.colour, left, right, y0, y1, top: s.top });
    const y = (v) => y1 - v / s.top * panelH;
    if (panel.shade) {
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
      if (!sparse || v === 0 || v + s.step > s.top + s.step / 2)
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
  // The time axis: seconds before the view's end.
  const step = niceTop(view.span).step;
  g.textAlign = "center";
  g.textBaseline = "top";
  g.fillStyle = "#111";
  for (let ago = 0; ago <= view.span + 1e-9; ago += step) {
    const xx = x(end - ago);
    g.fillText(ago === 0 ? (view.live ? "now" : "end") : "-" + Math.round(ago) + " s", xx, bottom + font / 3);
  }
  return { layout, inView };
}

// --- the event stream -------------------------------------------------------------------

// The page's event stream at path: handlers by event name, each given the event's data (a
// "state" event tells that the stream is open); lost() when the stream fails. A browser
// keeps at most six connections to one server, and each page's stream holds one: a page out
// of sight lets its stream go, and what a stream begins with fills the gap when it is back.
// A stream refused or ended for good: a session that ended goes back to sign-in; anything
// else is tried again.
function eventStream(path, handlers, lost) {
  let events = null, retry = null;
  function unlisten() {
    if (events) {
      events.close();
      events = null;
    }
    server.streamOk = false;
  }
  function lostServer() {
    server.streamOk = server.opening = false;
    server.failed = true;
    $("stream").textContent = "The page has lost the server; trying again.";
    $("stream").hidden = false;
    lost();
  }
  async function checkServer() {
    try {
      const r = await fetch("state", { credentials: "same-origin", cache: "no-store" });
      if (r.status === 401) {
        location.assign("login?ended");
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
    server.opening = true;
    const source = events = new EventSource(path);
    for (const name of Object.keys(handlers))
      source.addEventListener(name, (e) => {
        const data = JSON.parse(e.data);
        if (name === "state") {
          server.streamOk = true;
          server.opening = false;
          $("stream").hidden = true;
        }
        handlers[name](data);
      });
    source.onerror = () => {
      lostServer();
      if (source.readyState === EventSource.CLOSED && events === source) {
        events = null;
        checkServer();
      }
    };
  }
  document.addEventListener("visibilitychange", () => (document.hidden ? unlisten() : listen()));
  listen();
}

// The live region hears the changes of state only, not every reading: the changes of now
// (label -> text) from what was said before (null at first: none), as "PREFIXlabel: text";
// an unknown "–" is no change to tell.
function changesOf(now, before, prefix) {
  if (!before)
    return [];
  return Object.keys(now).filter((k) => now[k] !== before[k] && now[k] !== "–").map((k) => prefix + k + ": " + now[k]);
}
function say(changes) {
  if (changes.length)
    $("announce").textContent = changes.join(". ") + ".";
}
