// The Orvex dashboard page. Everything it shows comes from the JSON API of
// the serving process; names of entities and options come from the library's
// catalogue through that API. Values are checked against their type here
// before anything is sent, and again by the server.
"use strict";

const token = document.querySelector('meta[name="orvex-token"]').content;
const $ = (id) => document.getElementById(id);
const state = {
  serial: null,       // module shown on the module page
  module: null,       // its description (entities and options)
  entity: null,       // {cls, index}
  streams: {},        // path -> {next, points: [[t, v]]}
  pdNext: 0,
  pdRecords: [],
  chart: null,
};
const kPointsShown = 300000; // five minutes at 1,000 samples a second

async function api(method, url, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.headers["X-Orvex-Token"] = token;
    init.body = JSON.stringify(body);
  }
  const res = await fetch(url, init);
  const data = await res.json().catch(() => ({}));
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

function showError(text) { $("error").textContent = text || ""; }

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
      cell(row, m.firmware || "—");
      cell(row, m.transport + (m.served ? "" : " (not served here)"));
      const td = row.insertCell();
      if (m.served) {
        const a = document.createElement("a");
        a.href = "#module/" + m.serial;
        a.textContent = "open";
        td.appendChild(a);
      }
    }
    $("status").textContent = list.length + " module(s)";
  } catch (e) {
    $("status").textContent = "server unreachable: " + e.message;
  }
}

// ---- one module ----------------------------------------------------------------

async function openModule(serial) {
  state.serial = serial;
  state.streams = {};
  state.pdRecords = [];
  state.pdNext = 0;
  state.module = await api("GET", "/api/modules/" + serial);
  $("module-title").textContent = state.module.model + " " + serial + " · firmware " + state.module.firmware +
                                  " · " + state.module.transport;
  const box = $("entities");
  box.replaceChildren();
  const paths = $("plot-paths");
  paths.replaceChildren();
  for (const e of state.module.entities) {
    for (let i = 0; i < e.count; i++) {
      const b = document.createElement("button");
      b.textContent = e.class + "[" + i + "]";
      b.dataset.entity = e.class + "[" + i + "]";
      b.onclick = () => showEntity(e, i);
      box.appendChild(b);
      for (const o of e.options) {
        if (o.access.includes("r") && !o.subindex && o.type !== "bytes" && o.type !== "list") {
          const opt = document.createElement("option");
          opt.value = e.class + (i ? "[" + i + "]" : "") + "." + o.name;
          paths.appendChild(opt);
        }
      }
    }
  }
  makeChart();
  if (state.module.entities.length) showEntity(state.module.entities[0], 0);
}

function pathOf(cls, index, option) { return cls + (index ? "[" + index + "]" : "") + "." + option; }

async function showEntity(e, index) {
  // Each call is a newer choice (a click, or the refresh after a set): a reply that comes back after a newer
  // choice was made is stale and must not replace the table the newer one shows.
  const shown = { cls: e, index };
  state.entity = shown;
  showError("");
  for (const b of $("entities").children) b.classList.toggle("current", b.dataset.entity === e.class + "[" + index + "]");
  $("entity-title").textContent = e.class + "[" + index + "]";
  const rows = await api("GET", "/api/modules/" + state.serial + "/values?entity=" + e.class + "&index=" + index);
  if (state.entity !== shown) return;
  const byName = {};
  for (const r of rows) byName[r.option] = r;
  const body = $("values").tBodies[0];
  body.replaceChildren();
  for (const o of e.options) {
    if (o.subindex) continue; // options with a subindex are reached by path (plot)
    const row = body.insertRow();
    const path = pathOf(e.class, index, o.name);
    row.dataset.path = path;
    cell(row, o.name);
    cell(row, o.type + " " + o.access);
    const r = byName[o.name];
    cell(row, !r ? "" : r.error ? "(" + r.error.name + ")" : format(r.value), "value");
    const change = row.insertCell();
    if (o.access.includes("w")) {
      if (o.type === "action") {
        const b = document.createElement("button");
        b.textContent = "Run";
        b.onclick = () => setValue(path, o.type, null);
        change.appendChild(b);
      } else {
        const input = document.createElement("input");
        input.size = 12;
        input.dataset.path = path;
        const b = document.createElement("button");
        b.textContent = "Set";
        b.dataset.path = path;
        b.onclick = () => setValue(path, o.type, input.value);
        change.append(input, b);
      }
    }
    const plot = row.insertCell();
    if (o.access.includes("r") && ["u8", "u16", "u32", "i32"].includes(o.type)) {
      const b = document.createElement("button");
      b.textContent = "Plot";
      b.onclick = () => startStream(path);
      plot.appendChild(b);
    }
  }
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

async function setValue(path, type, text) {
  let value;
  try {
    value = type === "action" ? null : parseValue(type, text);
  } catch (e) {
    showError(e.message);
    return;
  }
  try {
    await api("POST", "/api/modules/" + state.serial + "/set", { path, value });
    showError("");
    $("status").textContent = path + " set";
    if (state.entity) showEntity(state.entity.cls, state.entity.index);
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
      elements: { point: { radius: 0 } },
      scales: { x: { type: "linear", title: { display: true, text: "seconds" } } },
    },
  });
}

async function startStream(asked) {
  try {
    // The server answers with the path in its own spelling, under which the samples come.
    const path = (await api("POST", "/api/modules/" + state.serial + "/stream", { path: asked, enable: true })).path;
    if (!state.streams[path]) {
      state.streams[path] = { next: 0, points: [] };
      state.chart.data.datasets.push({ label: path, data: state.streams[path].points, borderWidth: 1 });
    }
    showError("");
  } catch (e) {
    showError(asked + ": " + e.message);
  }
}

async function pollSamples() {
  if (!state.serial || !Object.keys(state.streams).length) return;
  const since = Math.min(...Object.values(state.streams).map((s) => s.next));
  const data = await api("GET", "/api/modules/" + state.serial + "/samples?since=" + since).catch(() => null);
  if (!data) return;
  let total = 0;
  for (const [path, s] of Object.entries(state.streams)) {
    const d = data[path];
    if (!d) continue;
    for (const [seq, t, v] of d.samples) if (seq >= s.next) s.points.push({ x: t, y: v });
    s.next = d.next;
    if (s.points.length > kPointsShown) s.points.splice(0, s.points.length - kPointsShown);
    total += s.points.length;
  }
  $("plot-count").textContent = total + " samples";
  if (!$("plot-pause").checked) state.chart.update("none");
}

function downloadCsv() {
  let csv = "path,seconds,value\n";
  for (const [path, s] of Object.entries(state.streams)) for (const p of s.points) csv += path + "," + p.x + "," + p.y + "\n";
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
  } catch (e) {
    showError("power-delivery log: " + e.message);
  }
}

async function pollPd() {
  if (!state.serial) return;
  const data = await api("GET", "/api/modules/" + state.serial + "/pdlog?since=" + state.pdNext).catch(() => null);
  if (!data || !data.records.length) return;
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
    cell(row, r.timestamp);
    cell(row, r.kind);
    cell(row, r.attribute1 + "/" + r.attribute2);
    cell(row, r.value);
    cell(row, r.payload || "—");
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
  else state.serial = null;
  if (h === "#ports") refreshPorts();
}

window.addEventListener("hashchange", route);
$("plot-add").onclick = () => startStream($("plot-path").value.trim());
$("plot-csv").onclick = downloadCsv;
$("pd-start").onclick = () => pdStart(true);
$("pd-stop").onclick = () => pdStart(false);
$("pd-kind").onchange = renderPd;
refreshModules();
route();
setInterval(refreshModules, 2000);
setInterval(pollSamples, 250);
setInterval(pollPd, 500);
