// The Orvex dashboard page. Everything it shows comes from the JSON API of
// the serving process; names of entities and options, their units and the
// names of their codes come from the library's catalogue through that API.
// Values are checked against their type here before anything is sent, and
// again by the server.
//
// An instrument panel first: a module with ports opens on their overview
// (switch, volts, amps, watts, limit, power cycle). A value is shown as
// current only when the last read of it succeeded: a failed read, a value a
// stopped stream left behind, or a module that does not answer greys it.
"use strict";

const token = document.querySelector('meta[name="orvex-token"]').content;
const $ = (id) => document.getElementById(id);
const state = {
  serial: null,       // module shown on the module page
  module: null,       // its description (entities and options)
  entity: null,       // {cls, index}: the entity whose options the table shows
  streams: {},        // path -> {next, points: [{x, y}], unit}
  pdNext: 0,
  pdRecords: [],
  chart: null,
  cycling: new Set(), // ports being power-cycled
  overviewAsked: false, // a port overview request is out
  valuesAsked: false,   // an option table refresh is out
  opening: null,        // set while openModule asks for the module's description
};
const kPointsShown = 300000; // five minutes at 1,000 samples a second
const kCycleOffSeconds = 2;  // how long a power cycle leaves a port off
// Options whose change overwrites what the module keeps, or restarts it: asked about first.
const kConfirmed = /^(save|reset|resetDeviceToFactoryDefaults|resetEntityToFactoryDefaults|factory.*|erase.*|load.*|slot.*)$/;
// Answers that mean the module does not have the option (hidden unless "show all" is on).
const kNotAnswered = new Set(["aErrInvalidOption", "aErrInvalidEntity", "aErrUnimplemented", "aErrInvalidSubindex"]);
// Line colours that stay apart on white and for the common colour-vision deficiencies (Okabe-Ito).
const kColours = ["#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9", "#000000", "#F0E442"];

// A question is given up when its answer has not come in this long (a fetch by itself waits for ever), so a
// poller, which asks again only once its last question ended, never stops on an answer that is lost.
const kAnswerWaitMs = 20000;

async function api(method, url, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.headers["X-Orvex-Token"] = token;
    init.body = JSON.stringify(body);
  }
  const giveUp = new AbortController();
  init.signal = giveUp.signal;
  const timer = setTimeout(() => giveUp.abort(), kAnswerWaitMs);
  let res, data;
  try {
    res = await fetch(url, init);
    data = await res.json().catch((e) => {
      if (giveUp.signal.aborted) throw e;
      return {}; // a body that is not JSON: the status says what happened
    });
  } catch (e) {
    throw giveUp.signal.aborted ? new Error("no answer within " + kAnswerWaitMs / 1000 + " s") : e;
  } finally {
    clearTimeout(timer);
  }
  if (!res.ok) {
    const e = data.error || { name: "HTTP " + res.status, description: res.statusText };
    throw new Error(e.name + ": " + e.description);
  }
  return data;
}

function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

// Enter in a field does what the button beside it does.
function onEnter(input, act) {
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      act();
    }
  });
}

function showError(text) { $("error").textContent = text || ""; }
// The status line says what the user's last action did; the module count shown between actions does not
// cover that for a while.
let saidAt = 0;
function say(text) {
  $("status").textContent = text;
  saidAt = Date.now();
}
function sayIdle(text) {
  if (Date.now() - saidAt > 10000) $("status").textContent = text;
}

// A value as the page shows it: its text with unit when read now; a dash (greyed, with the reason) when not.
function showValue(td, r) {
  td.classList.remove("stale");
  td.title = "";
  if (!r || r.error) {
    td.textContent = "—";
    td.classList.add("stale");
    td.title = r && r.error ? r.error.name + ": " + r.error.description : "not read";
    return;
  }
  td.textContent = r.reading !== undefined ? r.reading : r.text !== undefined ? r.text : format(r.value);
  if (r.value !== undefined && typeof r.value === "number") td.title = (r.text ? r.text + ", " : "") + "raw " + r.value;
  if (r.stale) {
    td.classList.add("stale");
    td.title = "last streamed value; the stream has stopped";
  }
}

// ---- the module list ----------------------------------------------------------

async function refreshModules() {
  try {
    const list = await api("GET", "/api/modules");
    const body = $("modules").tBodies[0];
    body.replaceChildren();
    for (const m of list) {
      const row = body.insertRow();
      row.dataset.serial = m.serial;
      cell(row, m.serial, "value");
      cell(row, m.model);
      cell(row, m.address !== undefined ? String(m.address) : "—");
      cell(row, m.firmware || "—");
      cell(row, m.transport + (m.behind ? ", behind " + m.behind : "") + (m.served ? "" : " (not served here)"));
      const status = cell(row, m.served ? m.status : "—");
      if (m.status === "disconnected") status.className = "disconnected";
      const td = row.insertCell();
      if (m.served) {
        const a = document.createElement("a");
        a.href = "#module/" + m.serial;
        a.textContent = "open";
        td.appendChild(a);
      }
      if (m.serial === state.serial) {
        setConnected(m.status !== "disconnected");
        // A page opened while its module did not answer got no entities (or no description): asked again once
        // the module answers, unless an opening is under way.
        if (m.status !== "disconnected" && !state.opening && (!state.module || !state.module.entities.length))
          openModule(m.serial).catch((e) => showError(e.message));
      }
    }
    sayIdle(list.length + " module(s)");
  } catch (e) {
    say("server unreachable: " + e.message);
    if (state.serial) setConnected(false);
  }
}

// Greys the module page while the module does not answer.
function setConnected(up) {
  $("module-page").classList.toggle("disconnected", !up);
  $("module-status").textContent = up ? "" : "disconnected: values are not current";
}

// ---- one module ----------------------------------------------------------------

async function openModule(serial) {
  state.serial = serial;
  state.streams = {};
  state.pdRecords = [];
  state.pdNext = 0;
  state.entity = null;
  state.module = null; // until this module's description came
  const opening = {};
  state.opening = opening;
  try {
    await fillModule(serial);
  } finally {
    if (state.opening === opening) state.opening = null;
  }
}

async function fillModule(serial) {
  const m = await api("GET", "/api/modules/" + serial);
  if (state.serial !== serial) return; // another module was chosen meanwhile
  state.module = m;
  document.title = m.model + " " + serial + " · Orvex"; // several modules open in tabs stay apart
  $("module-title").textContent = m.model + " " + serial + " · firmware " + m.firmware + " · " + m.transport +
                                  (m.behind ? " · address " + m.address + " behind " + m.behind : "");
  setConnected(m.status !== "disconnected");
  const box = $("entities");
  box.replaceChildren();
  const paths = $("plot-paths");
  paths.replaceChildren();
  for (const e of m.entities) {
    for (let i = 0; i < e.count; i++) {
      const b = document.createElement("button");
      b.textContent = e.class + "[" + i + "]";
      b.dataset.entity = e.class + "[" + i + "]";
      b.onclick = () => showEntity(e, i);
      box.appendChild(b);
      for (const o of e.options) {
        if (o.access.includes("r") && !o.subindex && o.type !== "bytes" && o.type !== "list") {
          const opt = document.createElement("option");
          opt.value = pathOf(e.class, i, o.name);
          paths.appendChild(opt);
        }
      }
    }
  }
  makeChart();
  $("plot-count").textContent = "nothing streamed yet: Plot a value above, or name one here";
  $("pd").tBodies[0].replaceChildren();
  const ports = m.entities.find((e) => e.class === "port");
  $("overview-box").hidden = !ports;
  $("overview").tBodies[0].replaceChildren();
  if (ports) await refreshOverview();
  if (m.entities.length) showEntity(m.entities[0], 0);
}

function pathOf(cls, index, option) { return cls + (index ? "[" + index + "]" : "") + "." + option; }

// A path as a legend shows it: the index written out where the module has several such entities
// ("port[0].vbusCurrent", not "port.vbusCurrent", beside port[1]'s trace).
function shownPath(path) {
  const m = /^(\w+)(\.\w+.*)$/.exec(path);
  const e = m && state.module ? state.module.entities.find((x) => x.class === m[1]) : null;
  return e && e.count > 1 ? m[1] + "[0]" + m[2] : path;
}

// The option a path names, from the module's description; null when it names none.
function optionOf(path) {
  const m = /^(\w+)(?:\[(\d+)\])?\.(\w+)/.exec(path);
  if (!m || !state.module) return null;
  const e = state.module.entities.find((x) => x.class === m[1]);
  return e ? e.options.find((o) => o.name === m[3]) || null : null;
}

// ---- the port overview -----------------------------------------------------------

async function refreshOverview() {
  if (!state.serial || $("overview-box").hidden || state.overviewAsked) return;
  const serial = state.serial;
  let data;
  state.overviewAsked = true; // one question at a time: a module that is slow to answer is not asked twice
  try {
    data = await api("GET", "/api/modules/" + serial + "/ports");
  } catch (e) {
    data = null;
  } finally {
    state.overviewAsked = false;
  }
  if (state.serial !== serial) return;
  const body = $("overview").tBodies[0];
  if (!data || data.status === "disconnected") {
    // What the rows show was read before: marked, never passed off as current.
    for (const td of body.querySelectorAll("td.value")) {
      td.classList.add("stale");
      td.title = "not current: the module does not answer";
    }
    if (data) setConnected(false);
    return;
  }
  setConnected(true);
  for (const p of data.ports) {
    let row = body.querySelector('tr[data-port="' + p.port + '"]');
    if (!row) row = makePortRow(body, p.port);
    const on = p.enabled && !p.enabled.error ? p.enabled.value !== 0 : null;
    const sw = row.querySelector("button.switch");
    sw.textContent = on === null ? "?" : on ? "on" : "off";
    sw.setAttribute("aria-pressed", on ? "true" : "false");
    sw.classList.toggle("on", on === true);
    sw.dataset.on = on === null ? "" : on ? "1" : "0";
    showValue(row.cells[2], p.vbusVoltage);
    showValue(row.cells[3], p.vbusCurrent);
    showValue(row.cells[4], p.power);
    showValue(row.cells[5], p.currentLimit);
  }
}

function makePortRow(body, port) {
  const row = body.insertRow();
  row.dataset.port = port;
  cell(row, "port " + port);
  const sw = document.createElement("button");
  sw.className = "switch";
  sw.dataset.port = port;
  sw.title = "switch port " + port + " on or off";
  sw.onclick = () => switchPort(port, sw.dataset.on !== "1");
  row.insertCell().appendChild(sw);
  for (let i = 0; i < 4; i++) cell(row, "—", "value stale");
  const cycle = document.createElement("button");
  cycle.className = "cycle";
  cycle.dataset.port = port;
  cycle.textContent = "Power cycle";
  cycle.title = "off, " + kCycleOffSeconds + " s, on";
  cycle.onclick = () => cyclePort(port, cycle);
  row.insertCell().appendChild(cycle);
  return row;
}

async function switchPort(port, on) {
  const path = "port[" + port + "].enabled";
  try {
    await api("POST", "/api/modules/" + state.serial + "/set", { path, value: on ? 1 : 0 });
    showError("");
    say("port " + port + " " + (on ? "on" : "off"));
  } catch (e) {
    showError(path + ": " + e.message);
  }
  refreshOverview();
}

async function cyclePort(port, button) {
  if (state.cycling.has(port)) return;
  state.cycling.add(port);
  button.disabled = true;
  const path = "port[" + port + "].enabled";
  try {
    say("port " + port + ": off");
    await api("POST", "/api/modules/" + state.serial + "/set", { path, value: 0 });
    refreshOverview();
    await new Promise((r) => setTimeout(r, kCycleOffSeconds * 1000));
    say("port " + port + ": on again");
    await api("POST", "/api/modules/" + state.serial + "/set", { path, value: 1 });
    say("port " + port + ": power cycled");
    showError("");
  } catch (e) {
    showError("power cycle of port " + port + ": " + e.message);
  } finally {
    state.cycling.delete(port);
    button.disabled = false;
    refreshOverview();
  }
}

// ---- one entity's options --------------------------------------------------------

async function showEntity(e, index) {
  // Each call is a newer choice (a click): a reply that comes back after a newer choice was made is stale and
  // must not replace the table the newer one shows.
  const shown = { cls: e, index };
  state.entity = shown;
  showError("");
  for (const b of $("entities").children) b.classList.toggle("current", b.dataset.entity === e.class + "[" + index + "]");
  $("entity-title").textContent = e.class + "[" + index + "]";
  const rows = await api("GET", "/api/modules/" + state.serial + "/values?entity=" + e.class + "&index=" + index);
  if (state.entity !== shown) return;
  const body = $("values").tBodies[0];
  body.replaceChildren();
  for (const o of e.options) {
    if (o.subindex) continue; // options with a subindex are reached by path (plot)
    const row = body.insertRow();
    const path = pathOf(e.class, index, o.name);
    row.dataset.path = path;
    row.dataset.option = o.name;
    cell(row, o.name);
    cell(row, o.type + " " + o.access + (o.unit ? " · " + o.unit.symbol + (o.unit.guessed ? " (scale guessed)" : "") : ""));
    cell(row, "", "value");
    const change = row.insertCell();
    if (o.access.includes("w")) {
      if (o.type === "action") {
        const b = document.createElement("button");
        b.textContent = "Run";
        b.dataset.path = path;
        b.onclick = () => setValue(path, o, null);
        change.appendChild(b);
      } else {
        const input = document.createElement("input");
        input.size = 12;
        input.dataset.path = path;
        // What to type: the raw integer's scale, or the codes an option takes (0 off, 1 on).
        const codes = Object.entries(o.codes || {}).map(([v, name]) => v + " " + name).join(", ");
        input.placeholder = o.unit ? "raw, 10^" + o.unit.exponent + " " + o.unit.symbol : codes;
        const b = document.createElement("button");
        b.textContent = "Set";
        b.dataset.path = path;
        b.onclick = () => setValue(path, o, input.value);
        onEnter(input, () => b.click());
        change.append(input, b);
      }
    }
    const plot = row.insertCell();
    if (o.access.includes("r") && ["u8", "u16", "u32", "i32"].includes(o.type)) {
      const b = document.createElement("button");
      b.textContent = "Plot";
      b.onclick = () => startStream(path).then((ok) => ok && say(path + " streamed: see the live plot below"));
      plot.appendChild(b);
    }
  }
  fillValues(rows);
}

// Puts freshly read values into the table the entity's rows already have (typing in a field is kept), and
// hides the options the module does not answer unless "show all" is on.
function fillValues(rows) {
  const byName = {};
  for (const r of rows) byName[r.option] = r;
  const showAll = $("show-all").checked;
  let hidden = 0;
  for (const row of $("values").tBodies[0].rows) {
    const r = byName[row.dataset.option];
    const td = row.cells[2];
    if (!r) {
      // Written only (an action or a setting without a read): nothing to show, nothing stale.
      td.textContent = "";
      td.classList.remove("stale");
      row.hidden = false;
      continue;
    }
    const unanswered = !!(r.error && kNotAnswered.has(r.error.name));
    if (r.error) {
      td.textContent = "(" + r.error.name + ")";
      td.classList.add("stale");
      td.title = r.error.description;
    } else {
      showValue(td, r);
    }
    row.hidden = unanswered && !showAll;
    if (row.hidden) hidden++;
  }
  $("hidden-count").textContent = hidden ? hidden + " option(s) this module does not answer are hidden" : "";
}

async function refreshValues() {
  const shown = state.entity;
  if (!shown || !state.serial || state.valuesAsked) return;
  let rows;
  state.valuesAsked = true; // one question at a time
  try {
    rows = await api("GET", "/api/modules/" + state.serial + "/values?entity=" + shown.cls.class + "&index=" + shown.index);
  } catch (e) {
    for (const td of $("values").querySelectorAll("td.value")) td.classList.add("stale");
    return;
  } finally {
    state.valuesAsked = false;
  }
  if (state.entity === shown) fillValues(rows);
}

function format(v) {
  if (v === null || v === undefined) return "";
  if (Array.isArray(v)) return v.join(", ");
  if (typeof v === "object") return v.text !== undefined ? JSON.stringify(v.text) : "hex:" + v.hex;
  return String(v);
}

// Checks text against the option's type; the value to send, or throws with the reason.
function parseValue(type, text) {
  const num = (t) => {
    t = t.trim();
    if (!/^-?(0x[0-9a-f]+|[0-9]+)$/i.test(t)) throw new Error("not a number: " + t);
    return t.startsWith("-") ? -Number(t.slice(1)) : Number(t);
  };
  const ranges = { u8: [0, 255], u16: [0, 65535], u32: [0, 4294967295], i32: [-2147483648, 2147483647] };
  if (type in ranges) {
    const v = num(text);
    const [lo, hi] = ranges[type];
    if (v < lo || v > hi) throw new Error("out of range for " + type + " (" + lo + " to " + hi + "): " + text);
    return v;
  }
  if (type === "list") return text.trim() === "" ? [] : text.split(",").map((t) => {
    const v = num(t);
    if (v < 0 || v > 4294967295) throw new Error("list values are 0 to 4294967295");
    return v;
  });
  if (type === "bytes") return text.startsWith("hex:") ? { hex: text.slice(4) } : text;
  return null;
}

async function setValue(path, o, text) {
  let value;
  try {
    value = o.type === "action" ? null : parseValue(o.type, text);
  } catch (e) {
    showError(e.message);
    return;
  }
  if (kConfirmed.test(o.name) &&
      !window.confirm(path + " changes what the module keeps or restarts it. Go on?")) {
    say(path + " not sent");
    return;
  }
  try {
    await api("POST", "/api/modules/" + state.serial + "/set", { path, value });
    showError("");
    say(path + " set");
    refreshValues();
    refreshOverview();
  } catch (e) {
    showError(path + ": " + e.message);
  }
}

// ---- live plot -----------------------------------------------------------------

function makeChart() {
  if (state.chart) state.chart.destroy();
  state.chart = new Chart($("plot"), {
    type: "line",
    data: { datasets: [] },
    options: {
      animation: false, parsing: false, normalized: true, spanGaps: true,
      elements: { point: { radius: 0 }, line: { borderWidth: 2 } },
      scales: { x: { type: "linear", title: { display: true, text: "time (s)" } } },
    },
  });
}

// One y axis per unit: volts and amperes never share one. Axes alternate left and right.
function axisFor(unit) {
  const id = "y-" + (unit ? unit.symbol : "raw");
  const scales = state.chart.options.scales;
  if (!scales[id]) {
    const n = Object.keys(scales).length - 1;
    scales[id] = {
      type: "linear", position: n % 2 ? "right" : "left", grid: { drawOnChartArea: n === 0 },
      title: { display: true, text: unit ? unit.quantity + " (" + unit.symbol + ")" : "value" },
    };
  }
  return id;
}

// A flat trace would get an axis of ±1 unit around it (a line on the edge, or volts shown in steps of one):
// the axis is kept a little wider than what it shows instead.
function fitAxes() {
  const ranges = {};
  for (const d of state.chart.data.datasets) {
    for (const p of d.data) {
      const r = ranges[d.yAxisID] || (ranges[d.yAxisID] = { lo: Infinity, hi: -Infinity });
      if (p.y < r.lo) r.lo = p.y;
      if (p.y > r.hi) r.hi = p.y;
    }
  }
  for (const [id, r] of Object.entries(ranges)) {
    const axis = state.chart.options.scales[id];
    const span = r.hi - r.lo;
    const pad = Math.max(span * 0.1, Math.abs(r.hi) * 0.02, 1e-3);
    // Suggested bounds: the axis still rounds them out to readable ticks.
    axis.suggestedMin = r.lo - pad;
    axis.suggestedMax = r.hi + pad;
  }
}

async function startStream(asked) {
  try {
    // The server answers with the path in its own spelling, under which the samples come.
    const path = (await api("POST", "/api/modules/" + state.serial + "/stream", { path: asked, enable: true })).path;
    if (!state.streams[path]) {
      const o = optionOf(asked);
      const unit = o ? o.unit : null;
      state.streams[path] = { next: 0, points: [], unit };
      const colour = kColours[state.chart.data.datasets.length % kColours.length];
      state.chart.data.datasets.push({
        label: shownPath(path) + (unit ? " (" + unit.symbol + ")" : ""), data: state.streams[path].points,
        borderColor: colour, backgroundColor: colour, yAxisID: axisFor(unit),
      });
    }
    showError("");
    return true;
  } catch (e) {
    showError(asked + ": " + e.message);
    return false;
  }
}

async function pollSamples() {
  if (!state.serial || !Object.keys(state.streams).length) return;
  const serial = state.serial;
  const since = Math.min(...Object.values(state.streams).map((s) => s.next));
  const data = await api("GET", "/api/modules/" + serial + "/samples?since=" + since).catch(() => null);
  if (!data || state.serial !== serial) return; // the page moved to another module meanwhile
  let total = 0;
  for (const [path, s] of Object.entries(state.streams)) {
    const d = data[path];
    if (!d) continue;
    const scale = s.unit ? Math.pow(10, s.unit.exponent) : 1;
    for (const [seq, t, v] of d.samples) if (seq >= s.next) s.points.push({ x: t, y: v * scale });
    s.next = d.next;
    if (s.points.length > kPointsShown) s.points.splice(0, s.points.length - kPointsShown);
    total += s.points.length;
  }
  $("plot-count").textContent = total + " samples";
  if (!$("plot-pause").checked) {
    fitAxes();
    state.chart.update("none");
  }
}

function downloadCsv() {
  let csv = "path,seconds,value,unit\n";
  for (const [path, s] of Object.entries(state.streams))
    for (const p of s.points) csv += path + "," + p.x + "," + p.y + "," + (s.unit ? s.unit.symbol : "") + "\n";
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob([csv], { type: "text/csv" }));
  a.download = "orvex-" + state.serial + ".csv";
  a.click();
}

// ---- power-delivery log ----------------------------------------------------------

async function pdStart(enable) {
  const channel = Number($("pd-channel").value);
  try {
    await api("POST", "/api/modules/" + state.serial + "/pdlog", enable ? { channel, enable } : { enable });
    showError("");
    say("power-delivery log " + (enable ? "started on channel " + channel : "stopped"));
  } catch (e) {
    showError("power-delivery log: " + e.message);
  }
}

async function pollPd() {
  if (!state.serial) return;
  const serial = state.serial;
  const data = await api("GET", "/api/modules/" + serial + "/pdlog?since=" + state.pdNext).catch(() => null);
  // Records of a module the page has left since are not this module's.
  if (!data || !data.records.length || state.serial !== serial) return;
  state.pdNext = data.next;
  state.pdRecords.push(...data.records);
  if (state.pdRecords.length > 5000) state.pdRecords.splice(0, state.pdRecords.length - 5000);
  renderPd();
}

function renderPd() {
  const kinds = new Set(state.pdRecords.map((r) => r.kind));
  const select = $("pd-kind");
  const have = new Set([...select.options].map((o) => o.value));
  for (const k of kinds) if (!have.has(k)) select.add(new Option(k, k));
  const kind = select.value;
  const body = $("pd").tBodies[0];
  body.replaceChildren();
  const shown = state.pdRecords.filter((r) => !kind || r.kind === kind).slice(-500);
  for (const r of shown) {
    const row = body.insertRow();
    cell(row, r.seq);
    cell(row, typeof r.time === "number" ? r.time.toFixed(3) : "", "value");
    cell(row, r.kind);
    cell(row, r.objects && r.objects.length ? r.objects.map((o) => o.text).join("; ") : "—");
    cell(row, r.attribute1 + "/" + r.attribute2);
    cell(row, r.value);
    cell(row, r.payload || "—", "value");
  }
  $("pd-count").textContent = state.pdRecords.length + " records";
}

// ---- USB ports -------------------------------------------------------------------

async function refreshPorts() {
  const data = await api("GET", "/api/ports").catch(() => ({ devices: [] }));
  const body = $("ports").tBodies[0];
  body.replaceChildren();
  for (const d of data.devices) {
    const row = body.insertRow();
    cell(row, d.hub);
    cell(row, d.port);
    cell(row, d.id);
    cell(row, d.speed);
    cell(row, [d.manufacturer, d.product, d.serial].filter(Boolean).join(" "));
  }
  if (!data.devices.length) body.insertRow().insertCell().textContent = "none (" + (data.result || "") + ")";
}

// ---- pages -----------------------------------------------------------------------

function route() {
  const h = location.hash;
  const moduleMatch = /^#module\/([0-9A-F]{8})$/i.exec(h);
  $("modules-page").hidden = !!moduleMatch || h === "#ports";
  $("module-page").hidden = !moduleMatch;
  $("ports-page").hidden = h !== "#ports";
  if (moduleMatch) openModule(moduleMatch[1]).catch((e) => showError(e.message));
  else {
    state.serial = null;
    document.title = "Orvex dashboard";
  }
  if (h === "#ports") refreshPorts();
}

window.addEventListener("hashchange", route);
$("plot-add").onclick = () => startStream($("plot-path").value.trim());
onEnter($("plot-path"), () => $("plot-add").click());
$("plot-csv").onclick = downloadCsv;
$("pd-start").onclick = () => pdStart(true);
$("pd-stop").onclick = () => pdStart(false);
$("pd-kind").onchange = renderPd;
$("show-all").onchange = refreshValues;

// Runs a poller now, and again periodMs after each run has ended, never on a fixed clock: a server slower than
// the period is asked one question of each kind at a time instead of piling up the same question (two polls of
// the power-delivery log out at once would both append the same records).
function poll(fn, periodMs) {
  const run = async () => {
    try {
      await fn();
    } catch (e) {
      showError(e.message);
    } finally {
      setTimeout(run, periodMs);
    }
  };
  run();
}

poll(refreshModules, 2000);
route();
poll(refreshOverview, 1000);
poll(refreshValues, 2000);
poll(pollSamples, 250);
poll(pollPd, 500);
