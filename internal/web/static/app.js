// Orvane-NVR web interface: one page, one script, no framework. Everything it
// shows comes from the JSON API under /api/v1/. The content policy allows no
// inline script and no style attribute: elements are built through the DOM,
// text is always added as text, and styles are set property by property.
"use strict";

// ---------------------------------------------------------------- state

const state = {
  user: null,      // the signed-in user as the API gives it
  csrf: "",        // the session's CSRF value; never stored
  info: null,      // GET /api/v1/info, once per sign-in
  leave: null,     // what to stop when another view replaces the shown one
  version: "",     // the page version: the first X-Orvane-Version seen
  updateShown: false,
  routing: 0,      // advances on every routing, so late answers of an old view do nothing
};

// ---------------------------------------------------------------- building the page

const SVG_NS = "http://www.w3.org/2000/svg";

function append(parent, child) {
  if (child === null || child === undefined || child === false) return;
  if (Array.isArray(child)) {
    for (const c of child) append(parent, c);
    return;
  }
  parent.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
}

// One element: `attrs` names starting with "on" add listeners, "value" and
// "checked" set properties, "style" is an object of style properties; true
// gives an empty attribute; null, undefined and false are skipped.
function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  setAttrs(node, attrs);
  append(node, children);
  return node;
}

function setAttrs(node, attrs) {
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") node.addEventListener(k.slice(2).toLowerCase(), v);
    else if (k === "value" || k === "checked") node[k] = v;
    else if (k === "style") for (const [p, s] of Object.entries(v)) node.style.setProperty(p, s);
    else node.setAttribute(k, v === true ? "" : String(v));
  }
}

function svg(tag, attrs, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
  append(node, children);
  return node;
}

const $ = (id) => document.getElementById(id);
const main = () => $("main");

// Replaces the main area with the view's title and parts.
function page(title, ...parts) {
  const m = main();
  m.replaceChildren(el("h1", {}, title));
  append(m, parts.filter((p) => p !== null && p !== undefined && p !== false && p !== ""));
  return m;
}

function errorText(err) {
  return el("p", { class: "error" }, err && err.message !== undefined ? err.message : String(err));
}

function isAdmin() {
  return !!state.user && state.user.role === "admin";
}

let toastTimer = 0;
function toast(text) {
  const t = $("toast");
  t.textContent = text;
  t.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove("show"), 3500);
}

// A modal dialog; `build` gets a close function and returns the content.
function modal(build) {
  return new Promise((resolve) => {
    const dlg = el("dialog", {});
    let done = false;
    const close = (value) => {
      if (done) return;
      done = true;
      dlg.close();
      dlg.remove();
      resolve(value);
    };
    dlg.addEventListener("cancel", (e) => {
      e.preventDefault();
      close(null);
    });
    append(dlg, build(close));
    document.body.appendChild(dlg);
    dlg.showModal();
    const focus = dlg.querySelector("[data-focus]");
    if (focus) focus.focus();
  });
}

// A question with a dangerous action and "Cancel"; true only for the action.
async function ask(question, action) {
  const answer = await modal((close) => [
    el("p", {}, question),
    el("div", { class: "actions" },
      el("button", { type: "button", onclick: () => close(false) }, "Cancel"),
      el("button", { type: "button", class: "danger", "data-focus": true, onclick: () => close(true) }, action)),
  ]);
  return answer === true;
}

// The page's own masked password question (never the browser's prompt):
// the typed password, or null when cancelled.
function askPassword(question, action) {
  return modal((close) => {
    const input = el("input", { type: "password", autocomplete: "current-password", "data-focus": true, "aria-label": "Your password" });
    return el("form", {
      method: "dialog",
      onsubmit: (e) => {
        e.preventDefault();
        if (input.value !== "") close(input.value);
      },
    },
      el("p", {}, question),
      el("label", {}, "Your password", input),
      el("div", { class: "actions" },
        el("button", { type: "button", onclick: () => close(null) }, "Cancel"),
        el("button", { type: "submit", class: "primary" }, action)));
  });
}

// Labels each body cell with its column heading, for the narrow card layout.
function cards(table) {
  const heads = [...table.querySelectorAll("thead th")].map((th) => th.textContent);
  let carry = [];  // columns still taken by cells of earlier rows (rowspan)
  for (const tr of table.querySelectorAll("tbody tr")) {
    const next = carry.map((n) => Math.max(0, n - 1));
    let col = 0;
    for (const td of tr.children) {
      while (carry[col] > 0) col++;
      const span = td.colSpan || 1;
      if (span === 1 && heads[col]) td.setAttribute("data-label", heads[col]);
      if (td.rowSpan > 1) for (let i = 0; i < span; i++) next[col + i] = td.rowSpan - 1;
      col += span;
    }
    carry = next;
  }
  table.classList.add("cards");
  return table;
}

const ICONS = {
  edit: ["M4 20h4L18.5 9.5a2.1 2.1 0 0 0-4-4L4 16v4", "M13.5 6.5l4 4"],
  record: ["M12 12m-6 0a6 6 0 1 0 12 0a6 6 0 1 0 -12 0"],
  stop: ["M6 6h12v12H6z"],
  copy: ["M8 8h12v12H8z", "M16 8V4H4v12h4"],
};

function iconButton(icon, label, onclick, attrs) {
  const drawing = svg("svg", { viewBox: "0 0 24 24", fill: "none", stroke: "currentColor", "stroke-width": 2,
    "stroke-linecap": "round", "stroke-linejoin": "round", "aria-hidden": "true" },
    ICONS[icon].map((d) => svg("path", { d })));
  return el("button", Object.assign({ type: "button", class: "icon", title: label, "aria-label": label, onclick }, attrs || {}), drawing);
}

async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      toast("Copied " + text);
      return;
    }
  } catch (e) { /* fall back to the copy command */ }
  const box = el("textarea", { readonly: true, "aria-hidden": "true" });
  box.value = text;
  box.style.setProperty("position", "fixed");
  box.style.setProperty("opacity", "0");
  document.body.appendChild(box);
  box.select();
  let ok = false;
  try { ok = document.execCommand("copy"); } catch (e) { ok = false; }
  box.remove();
  toast(ok ? "Copied " + text : text);
}

function copyLine(label, text) {
  return el("div", { class: "copy" },
    el("button", { type: "button", class: "small", onclick: () => copyText(text) }, label),
    el("span", { class: "mono" }, text));
}

// ---------------------------------------------------------------- browser storage

function stored(key) {
  try { return window.localStorage.getItem(key); } catch (e) { return null; }
}
function store(key, value) {
  try { window.localStorage.setItem(key, value); } catch (e) { /* a browser that refuses storage keeps the defaults */ }
}

// Whether this browser may hold a session: the session cookie is out of the
// script's reach, so the page notes its own sign-ins and sign-outs in a
// cookie of its own, with the session cookie's reach (every port of the host)
// and longest life, and asks GET /api/v1/me only when a session may be in
// place, instead of asking on every visit and being refused.
function maySignedIn() {
  return !navigator.cookieEnabled || document.cookie.split("; ").includes("signed_in=1");
}
function noteSignedIn(on) {
  document.cookie = "signed_in=" + (on ? "1; Max-Age=604800" : "; Max-Age=0") + "; Path=/; Secure; SameSite=Strict";
}

// ---------------------------------------------------------------- the API client

function noteVersion(res) {
  const v = res.headers.get("X-Orvane-Version");
  if (!v) return;
  if (!state.version) {
    state.version = v;
    return;
  }
  if (v !== state.version && !state.updateShown) {
    state.updateShown = true;
    document.body.prepend(el("div", { class: "update-bar", role: "status" },
      el("span", {}, "Orvane-NVR was updated to " + v + ". Reload the page to use the new version."),
      el("button", { type: "button", onclick: () => location.reload() }, "Reload")));
  }
}

class ApiError extends Error {
  constructor(message, status, data) {
    super(message);
    this.status = status;
    this.data = data;
  }
}

async function api(method, path, body) {
  const headers = {};
  const init = { method, credentials: "same-origin", headers };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  if (method !== "GET" && state.csrf) headers["X-CSRF-Token"] = state.csrf;
  const res = await fetch("/api/v1" + path, init);
  noteVersion(res);
  if (res.status === 204) return undefined;
  let data;
  try { data = await res.json(); } catch (e) { data = {}; }
  if (data === null || typeof data !== "object") data = Array.isArray(data) ? data : {};
  if (res.status === 401 && path !== "/login" && path !== "/me") {
    forget();
    route();
    throw new ApiError(data.error || "signed out", 401, data);
  }
  if (res.status < 200 || res.status > 299) throw new ApiError(data.error || res.statusText, res.status, data);
  return data;
}

function forget() {
  state.user = null;
  state.csrf = "";
  state.info = null;
  noteSignedIn(false);
}

// ---------------------------------------------------------------- formats

const DATE_FORMATS = ["", "dmy", "dmy/", "mdy", "iso"];
function dateFormat() {
  const f = stored("dateFormat");
  return DATE_FORMATS.includes(f) ? f : "";
}
const pad2 = (n) => String(n).padStart(2, "0");

function asDate(t) {
  return t instanceof Date ? t : new Date(t);
}
function fmtDate(t) {
  const d = asDate(t);
  switch (dateFormat()) {
    case "dmy": return pad2(d.getDate()) + "." + pad2(d.getMonth() + 1) + "." + d.getFullYear();
    case "dmy/": return pad2(d.getDate()) + "/" + pad2(d.getMonth() + 1) + "/" + d.getFullYear();
    case "mdy": return (d.getMonth() + 1) + "/" + d.getDate() + "/" + d.getFullYear();
    case "iso": return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
    default: return d.toLocaleDateString();
  }
}
function fmtClock(t) {
  const d = asDate(t);
  switch (dateFormat()) {
    case "": return d.toLocaleTimeString();
    case "mdy": return d.toLocaleTimeString("en-US");
    default: return pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
  }
}
function fmtTime(t) {
  if (!t || String(t).startsWith("0001")) return "–";
  const d = asDate(t);
  if (dateFormat() === "") return d.toLocaleString();
  return fmtDate(d) + " " + fmtClock(d);
}
function fmtHM(t) {
  const d = asDate(t);
  switch (dateFormat()) {
    case "": return d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
    case "mdy": return d.toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit" });
    default: return pad2(d.getHours()) + ":" + pad2(d.getMinutes());
  }
}
function fmtBytes(n) {
  if (!n) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return (i === 0 ? String(n) : n.toFixed(1)) + " " + units[i];
}
function fmtUptime(s) {
  s = Math.max(0, Math.trunc(s));
  const d = Math.trunc(s / 86400), h = Math.trunc((s % 86400) / 3600), m = Math.trunc((s % 3600) / 60);
  if (d > 0) return d + " d " + h + " h";
  if (h > 0) return h + " h " + m + " min";
  return m + " min";
}
function fmtDays(n) {
  const text = n >= 10 ? String(Math.round(n)) : String(Math.round(n * 10) / 10);
  return text + (Number(text) === 1 ? " day" : " days");
}
function fmtBits(bytesPerSecond) {
  const bits = bytesPerSecond * 8;
  if (bits >= 100000000) return Math.round(bits / 1000000) + " Mbit/s";
  if (bits >= 1000000) return (bits / 1000000).toFixed(1).replace(/\.0$/, "") + " Mbit/s";
  return Math.round(bits / 1000) + " kbit/s";
}

// ---------------------------------------------------------------- routing

const VIEWS = {};
const ADMIN_VIEWS = ["users", "audit"];  // their links are hidden from other users, and so are they

// Goes to a "#" address and shows it once: a changed address routes through
// its hashchange event, an unchanged one here.
function go(hash) {
  if (location.hash === hash) route();
  else location.hash = hash;
}
let previewHide = () => {};

async function route() {
  const generation = ++state.routing;
  if (state.leave) {
    const stop = state.leave;
    state.leave = null;
    try { stop(); } catch (e) { /* the view is going anyway */ }
  }
  previewHide();

  if (!state.user && maySignedIn()) {
    try {
      const me = await api("GET", "/me");
      state.user = me.user;
      state.csrf = me.csrf_token || "";
    } catch (e) {
      noteSignedIn(false);
    }
    if (generation !== state.routing) return;
  }
  if (!state.user) {
    $("nav").hidden = true;
    $("signout").hidden = true;
    $("who").textContent = "";
    let setup = { open: false };
    try { setup = await api("GET", "/setup"); } catch (e) { /* closed */ }
    if (generation !== state.routing) return;
    if (setup.open) showSetup(setup.username);
    else showSignIn();
    return;
  }
  if (!state.user.must_change_password && !state.info) {
    try { state.info = await api("GET", "/info"); } catch (e) { /* unknown */ }
    if (generation !== state.routing || !state.user) return;
  }
  $("nav").hidden = false;
  $("signout").hidden = false;
  $("who").textContent = state.user.username + " (" + state.user.role + ")";
  for (const a of document.querySelectorAll("#nav a[data-admin]")) a.hidden = !isAdmin();

  const address = location.hash.replace(/^#\/?/, "");
  const slash = address.indexOf("/");
  let name = slash < 0 ? address : address.slice(0, slash);
  const arg = slash < 0 ? "" : address.slice(slash + 1);
  if (name === "devices") {
    location.replace("#/settings/devices");
    return;
  }
  if (state.user.must_change_password) name = "password";
  else if ((!VIEWS[name] && name !== "cameras") || (ADMIN_VIEWS.includes(name) && !isAdmin())) name = "status";
  for (const a of document.querySelectorAll("#nav a")) a.classList.toggle("active", a.dataset.view === name);

  try {
    if (name === "cameras" && arg && isAdmin()) await cameraEditor(arg);
    else await VIEWS[name](arg);
  } catch (e) {
    if (state.user && generation === state.routing) page("Error", errorText(e));
  }
}

// ---------------------------------------------------------------- sign-in, setup, password, sign-out

function field(label, attrs) {
  const input = el("input", attrs);
  return [el("label", { for: attrs.id }, label), input];
}

function showSignIn() {
  const msg = el("p", { class: "error", role: "alert" });
  const form = el("form", {
    class: "panel single",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      const button = form.querySelector("button");
      button.disabled = true;
      try {
        const res = await api("POST", "/login", { username: form.username.value, password: form.password.value });
        signedIn(res);
        go(res.user.must_change_password ? "#/password" : "#/status");
      } catch (err) {
        msg.textContent = err.message;
        button.disabled = false;
      }
    },
  },
    field("Username", { id: "username", name: "username", type: "text", autocomplete: "username", required: true }),
    field("Password", { id: "password", name: "password", type: "password", autocomplete: "current-password", required: true }),
    msg,
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Sign in")));
  page("Sign in", form);
  form.username.focus();
}

function signedIn(res) {
  state.user = res.user;
  state.csrf = res.csrf_token || "";
  state.info = null;
  noteSignedIn(true);
}

function showSetup(username) {
  const msg = el("p", { class: "error", role: "alert" });
  const form = el("form", {
    class: "panel single",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      if (form.password.value !== form.repeat.value) {
        msg.textContent = "The passwords differ.";
        return;
      }
      try {
        const res = await api("POST", "/setup", { password: form.password.value });
        signedIn(res);
        go("#/status");
      } catch (err) {
        msg.textContent = err.message;
      }
    },
  },
    el("p", {}, "Choose the password of the administrator account, ", el("strong", {}, username),
      ". You sign in with it from now on."),
    el("input", { type: "text", name: "username", autocomplete: "username", value: username, hidden: true }),
    field("Password", { id: "password", name: "password", type: "password", autocomplete: "new-password", minlength: 10, required: true }),
    field("Repeat password", { id: "repeat", name: "repeat", type: "password", autocomplete: "new-password", minlength: 10, required: true }),
    msg,
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Create administrator")));
  page("Welcome to Orvane-NVR", form);
  form.password.focus();
}

VIEWS.password = async () => {
  const msg = el("p", { class: "error", role: "alert" });
  const form = el("form", {
    class: "panel single",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      if (form.new_password.value !== form.repeat.value) {
        msg.textContent = "The new passwords differ.";
        return;
      }
      try {
        await api("POST", "/me/password", { current_password: form.current.value, new_password: form.new_password.value });
        state.user.must_change_password = false;
        toast("Password changed");
        go("#/status");
      } catch (err) {
        msg.textContent = err.message;
      }
    },
  },
    state.user.must_change_password ? el("p", { class: "warn" }, "Choose your own password before continuing.") : null,
    el("input", { type: "text", name: "username", autocomplete: "username", value: state.user.username, hidden: true }),
    field("Current password", { id: "current", name: "current", type: "password", autocomplete: "current-password", required: true }),
    field("New password", { id: "new_password", name: "new_password", type: "password", autocomplete: "new-password", minlength: 10, required: true }),
    field("Repeat new password", { id: "repeat", name: "repeat", type: "password", autocomplete: "new-password", minlength: 10, required: true }),
    msg,
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Change password")));
  page("Change password", form);
};

async function signOut() {
  try { await api("POST", "/logout"); } catch (e) { /* already signed out */ }
  forget();
  history.replaceState(null, "", location.pathname + location.search);
  route();
}

// ---------------------------------------------------------------- shared camera helpers

function hasSub(cam) {
  return !!(cam && ((cam.sub_url && cam.sub_url !== "") || (Array.isArray(cam.streams) && cam.streams.includes("sub"))));
}

// location.hostname already brackets an IPv6 host; bracket only a bare one.
function rtspsHost() {
  const host = location.hostname;
  return host.includes(":") && !host.startsWith("[") ? "[" + host + "]" : host;
}
function rtspsURL(kind, camera, stream) {
  const port = state.info && state.info.rtsps_port ? state.info.rtsps_port : 8322;
  return "rtsps://" + rtspsHost() + ":" + port + "/" + kind + "/" + camera + "/" + stream;
}

// ---------------------------------------------------------------- Status

const TIPS = {
  skipped: "RTP packets the camera itself skipped since the NVR started; recording resumes at the next key frame after each gap.",
  video: "Measured from each stream while it is connected: picture size, frames a second and video bitrate.",
  events: "What the camera detects (motion, people, vehicles, animals), shown on the Recordings timeline.",
  percent: "Video frames written over the last 10 minutes. After skipped packets the recorder waits for the next key frame.",
};

function fmtVideo(v) {
  if (!v || (!v.width && !v.height && !v.fps && !v.bitrate)) return "–";
  const parts = [];
  if (v.width || v.height) parts.push((v.width || 0) + "×" + (v.height || 0));
  if (v.fps) parts.push((v.fps >= 5 ? Math.round(v.fps) : v.fps) + " fps");
  if (v.bitrate) parts.push(v.bitrate >= 1000000 ? (v.bitrate / 1000000).toFixed(1) + " Mbps" : Math.round(v.bitrate / 1000) + " kbps");
  return parts.join(" · ");
}

function connectionCell(s) {
  const rec = s.recorder || {};
  let stateText = s.state;
  if (s.state === "idle") {
    stateText = rec.events_only ? "idle (connects at an event or when watched live)" : "idle (connects when watched live)";
  }
  const out = [el("div", { class: s.state }, stateText)];
  if (s.on_demand && s.state !== "idle" && !rec.events_only) {
    const n = s.viewers || 0;
    out.push(el("div", { class: "muted small" }, "not recorded; " + n + " " + (n === 1 ? "live viewer" : "live viewers")));
  }
  if (s.last_error && s.state !== "streaming" && s.state !== "idle") out.push(el("div", { class: "error small" }, s.last_error));
  return out;
}

function recorderCell(s, cam) {
  const rec = s.recorder || {};
  const out = [];
  if (cam && cam.recording_paused && !s.on_demand) out.push(el("div", { class: "warn" }, "recording stopped"));
  else if (rec.recording) out.push(el("div", { class: "ok" }, rec.events_only ? "recording (event)" : "recording"));
  else if (rec.events_only) out.push(el("div", {}, "waiting for an event"));
  else out.push(el("div", { class: "muted" }, "not recording"));
  if (typeof rec.recorded_percent === "number" && rec.recorded_percent < 100) {
    out.push(el("div", { class: (rec.recorded_percent < 99 ? "warn" : "muted") + " small", title: TIPS.percent },
      rec.recorded_percent + " % of frames recorded"));
  }
  if (rec.last_error) {
    const errAt = rec.last_error_at ? Date.parse(rec.last_error_at) : NaN;
    const segStart = rec.segment_start ? Date.parse(rec.segment_start) : NaN;
    if (rec.recording && !isNaN(errAt) && !isNaN(segStart) && segStart > errAt) {
      out.push(el("div", { class: "muted small" }, "Earlier, " + fmtTime(rec.last_error_at) + ": " + rec.last_error));
    } else {
      out.push(el("div", { class: "error small" }, rec.last_error));
    }
  }
  return out;
}

const FEEDS = { baichuan: "Reolink push", "reolink-api": "Reolink API, polled", "foscam-cgi": "Foscam CGI, polled", onvif: "ONVIF" };
const EVENT_STATES = { watching: ["watching", "ok"], connecting: ["connecting", "warn"], unsupported: ["not offered", "muted"], error: ["error", "error"] };

function eventsCell(ev) {
  if (!ev) return "–";
  const [text, cls] = EVENT_STATES[ev.state] || [ev.state, ""];
  const out = [el("div", { class: cls }, text)];
  if (ev.via) out.push(el("div", { class: "muted small" }, FEEDS[ev.via] || ev.via));
  if (ev.active && ev.active.length) out.push(el("div", { class: "small" }, "now: " + ev.active.join(", ")));
  if (ev.error && ev.state !== "watching") out.push(el("div", { class: "error small" }, ev.error));
  return out;
}

function recordingButton(cam) {
  if (!cam || !cam.enabled || !(cam.record_main || cam.record_sub)) return null;
  const name = cam.name || cam.id;
  const set = async (on) => {
    try {
      await api("POST", "/cameras/" + encodeURIComponent(cam.id) + "/recording", { recording: on });
      toast((on ? "Recording " : "Stopped recording ") + name);
      route();
    } catch (e) {
      toast(e.message);
    }
  };
  if (cam.recording_paused) return iconButton("record", "Start recording", () => set(true));
  return iconButton("stop", "Stop recording", async () => {
    if (await ask("Stop recording " + name + "? Live view still works. Start it again here.", "Stop recording")) set(false);
  });
}

function statusTable(status, cameras) {
  const byId = new Map(cameras.map((c) => [c.id, c]));
  const skipped = status.cameras.some((c) => (c.streams || []).some((s) => s.packets_lost > 0));
  const admin = isAdmin();
  const head = el("tr", {},
    el("th", {}, "Camera"), el("th", {}, "Stream"), el("th", {}, "Connection"),
    skipped ? el("th", { title: TIPS.skipped }, "Skipped packets") : null,
    el("th", { title: TIPS.video }, "Video"), el("th", {}, "Recorder"), el("th", { title: TIPS.events }, "Events"),
    admin ? el("th", { "aria-label": "Recording" }) : null);
  const table = el("table", { class: "status" }, el("thead", {}, head));
  if (status.cameras.length === 0) {
    append(table, el("tbody", {}, el("tr", {}, el("td", { colspan: 8, class: "muted" }, "No cameras yet."))));
    return cards(table);
  }
  for (const c of status.cameras) {
    const cam = byId.get(c.id);
    const streams = c.streams || [];
    const rows = Math.max(1, streams.length);
    const body = el("tbody", { class: "camera" });
    const nameCell = el("td", { rowspan: rows, title: c.id, class: "name" }, el("strong", {}, cam ? cam.name : c.id));
    const eventsTd = el("td", { rowspan: rows }, eventsCell(c.events));
    const buttonTd = admin ? el("td", { rowspan: rows }, recordingButton(cam)) : null;
    if (streams.length === 0) {
      append(body, el("tr", {}, nameCell, el("td", {}, "–"),
        el("td", { class: "muted" }, c.enabled ? "no streams" : "disabled"),
        skipped ? el("td", {}, "–") : null, el("td", {}, "–"), el("td", {}, "–"), eventsTd, buttonTd));
    }
    streams.forEach((s, i) => {
      append(body, el("tr", {},
        i === 0 ? nameCell : null,
        el("td", {}, s.stream),
        el("td", {}, connectionCell(s)),
        skipped ? el("td", {}, s.packets_lost > 0 ? String(s.packets_lost) : "–") : null,
        el("td", {}, fmtVideo(s.recorder && s.recorder.video)),
        el("td", {}, recorderCell(s, cam)),
        i === 0 ? eventsTd : null,
        i === 0 ? buttonTd : null));
    });
    append(table, body);
  }
  return cards(table);
}

function clientsPanel(clients) {
  if (!clients) return null;
  if (clients.length === 0) return el("section", { class: "panel" }, el("h2", {}, "Connected clients"), el("p", { class: "muted" }, "No players are connected."));
  const now = Date.now();
  const table = el("table", {}, el("thead", {}, el("tr", {},
    el("th", {}, "User"), el("th", {}, "Address"), el("th", {}, "Camera"), el("th", {}, "Watching"), el("th", {}, "Connected"))));
  const body = el("tbody");
  for (const c of clients) {
    let watching = "live";
    if (c.kind === "playback") {
      if (!c.playing) watching = "playback, paused" + (c.position ? " at " + fmtTime(c.position) : "");
      else watching = "playback" + (c.position ? " at " + fmtTime(c.position) : "") + (c.speed && c.speed !== 1 ? " · " + c.speed + "×" : "");
    }
    const since = (now - Date.parse(c.since)) / 1000;
    append(body, el("tr", {},
      el("td", {}, c.username, c.device ? el("div", { class: "muted small" }, c.device) : null),
      el("td", { class: "mono" }, c.address),
      el("td", {}, c.camera, el("div", { class: "muted small" }, c.stream)),
      el("td", {}, watching),
      el("td", { title: "Since " + fmtTime(c.since) }, since < 60 ? "under a minute" : fmtUptime(since))));
  }
  append(table, body);
  return el("section", { class: "panel" }, el("h2", {}, "Connected clients"), cards(table));
}

function storagePanel(s) {
  if (!s) return null;
  const lines = [el("p", {}, s.segments + " files, " + fmtBytes(s.bytes) + " recorded. Oldest " + fmtTime(s.oldest))];
  if (s.bytes_per_day !== undefined) {
    lines.push(el("p", {}, "Recording " + fmtBytes(s.bytes_per_day) + " a day; at that rate recordings are kept about " +
      fmtDays(s.kept_days || 0) + ". ", el("a", { href: "#/settings/storage" }, "Per camera under Settings → Storage")));
  }
  if (s.recordings_dir) lines.push(el("p", {}, "Recording to ", el("span", { class: "mono" }, s.recordings_dir)));
  if (!s.recordings_dir && !s.available) {
    lines.push(el("p", { class: "error" }, "There is no folder for recordings yet. ",
      el("a", { href: "#/settings/storage" }, "Add one under Settings → Storage")));
  } else if (s.available) {
    lines.push(el("p", {}, "Disk: " + fmtBytes(s.disk_free_bytes) + " free of " + fmtBytes(s.disk_total_bytes)));
  } else {
    lines.push(el("p", { class: "error" }, "Recordings folder not available, nothing is being recorded: " + (s.error || "")));
  }
  return el("section", { class: "panel" }, el("h2", {}, "Storage"), lines);
}

function noticesPanel(status, power, disks) {
  const notices = [];
  if (status.update_available) {
    notices.push(el("p", {}, "Version " + status.update_available + " of Orvane-NVR is available. ",
      el("a", { href: "#/settings/system" }, "Install it under Settings → System")));
  }
  const drives = disks && Array.isArray(disks.disks) ? disks.disks : Array.isArray(disks) ? disks : [];
  if (disks && disks.can_format) {
    const waiting = drives.filter((d) => !d.usable && !d.blocked);
    if (waiting.length) {
      const titles = waiting.map((d) => (d.model || d.name) + " (" + fmtBytes(d.size || d.size_bytes || 0) + (d.transport ? ", " + String(d.transport).toUpperCase() : "") + ")");
      notices.push(el("p", {}, "A drive that isn't ready for recordings is connected: " + titles.join(", ") + ". ",
        el("a", { href: "#/settings/storage" }, "Format it under Settings → Storage")));
    }
  }
  if (power && power.reboot_required) {
    const reasons = power.reboot_reasons && power.reboot_reasons.length ? " (" + power.reboot_reasons.join(", ") + ")" : "";
    notices.push(el("p", {}, "System updates installed since the Raspberry Pi started" + reasons + " take effect when it restarts. ",
      el("a", { href: "#/settings/system" }, "Restart it under Settings → System")));
  }
  return notices.length ? el("section", { class: "panel notice" }, notices) : null;
}

function serverPanel(status) {
  if (!state.info) return null;
  return el("section", { class: "panel" }, el("h2", {}, "Server"),
    el("p", {}, "Version " + state.info.version + ", running for " + fmtUptime(status.uptime_seconds || 0) +
      ". RTSPS port " + (state.info.rtsps_port || 8322)),
    el("p", {}, "TLS certificate SHA-256 fingerprint (pin this in clients):"),
    copyLine("Copy", state.info.tls_fingerprint || ""));
}

VIEWS.status = async () => {
  const generation = state.routing;
  const [status, cameras] = await Promise.all([
    api("GET", "/status"),
    api("GET", "/cameras").catch(() => []),
  ]);
  let power = null, disks = null;
  if (isAdmin()) {
    [power, disks] = await Promise.all([
      api("GET", "/system/power").catch(() => null),
      api("GET", "/disks").catch(() => null),
    ]);
  }
  if (generation !== state.routing) return;
  status.cameras = status.cameras || [];
  page("Status",
    isAdmin() ? noticesPanel(status, power, disks) : null,
    el("section", { class: "panel" }, statusTable(status, Array.isArray(cameras) ? cameras : [])),
    isAdmin() ? clientsPanel(status.clients) : null,
    isAdmin() ? storagePanel(status.storage) : null,
    serverPanel(status),
    isAdmin() ? loadPanel(generation) : null);
};

// ---------------------------------------------------------------- Load charts

function loadPanel(generation) {
  const box = el("div");
  const buttons = {};
  const show = async (hours) => {
    for (const [h, b] of Object.entries(buttons)) b.classList.toggle("primary", Number(h) === hours);
    let data;
    try {
      data = await api("GET", "/system/stats?hours=" + hours);
    } catch (e) {
      if (generation === state.routing) box.replaceChildren(errorText(e));
      return;
    }
    if (generation !== state.routing) return;
    const points = data.points || [];
    if (points.length === 0) {
      box.replaceChildren(el("p", { class: "muted" }, "Collecting: the first figures appear a minute after the NVR starts, and cover the time since then."));
      return;
    }
    const interval = (data.interval_seconds || 60) * 1000;
    const pct = (v) => (v >= 0 && v < 10 ? v.toFixed(1) : String(Math.round(v))) + " %";
    const specs = [
      { title: "CPU", series: [["cpu", "Machine"], ["nvr_cpu", "NVR"]], fmt: pct, min: 10 },
      { title: "Network", series: [["rx_bps", "In"], ["tx_bps", "Out"]], fmt: fmtBits, min: 125000 },
      { title: "Memory in use", series: [["memory", "Memory"]], fmt: pct, min: 10 },
      { title: "Temperature", series: [["temp_c", "CPU"]], fmt: (v) => Math.round(v) + " °C", temp: true },
    ];
    const charts = specs.filter((s) => s.series.some(([k]) => points.some((p) => typeof p[k] === "number")))
      .map((s) => chart(s, points, interval));
    box.replaceChildren(el("div", { class: "charts" }, charts),
      el("p", { class: "muted small" }, "Averages per minute since the NVR started (kept for a day), of this machine: " +
        (data.cpus || "?") + " CPU cores. The NVR's share is its own CPU use."));
  };
  buttons[1] = el("button", { type: "button", onclick: () => show(1) }, "Last hour");
  buttons[24] = el("button", { type: "button", onclick: () => show(24) }, "Last 24 hours");
  show(24);
  return el("section", { class: "panel" }, el("div", { class: "row" }, el("h2", {}, "Load"), buttons[1], buttons[24]), box);
}

function niceTop(bottom, top) {
  if (top <= bottom) top = bottom + 1;
  const step = Math.pow(10, Math.floor(Math.log10(top - bottom)));
  for (const k of [1, 2, 5, 10]) if (bottom + k * step >= top) return bottom + k * step;
  return top;
}

// One line chart on a canvas, redrawn when its width changes.
function chart(spec, points, interval) {
  const H = 120, ML = 64, MR = 8, MT = 8, MB = 20;
  const times = points.map((p) => Date.parse(p.t));
  const t0 = times[0], t1 = Math.max(times[times.length - 1], t0 + interval);
  const values = [];
  for (const [k] of spec.series) for (const p of points) if (typeof p[k] === "number") values.push(p[k]);
  let bottom, top;
  if (spec.temp) {
    bottom = Math.floor(Math.min(...values) - 2);
    top = Math.ceil(Math.max(...values) + 2);
  } else {
    bottom = 0;
    top = Math.max(spec.min, ...values);
  }
  top = niceTop(bottom, top);
  const latest = spec.series.filter(([k]) => points.some((p) => typeof p[k] === "number")).map(([k, label]) => {
    const last = [...points].reverse().find((p) => typeof p[k] === "number");
    return el("span", { class: "small" }, (spec.series.length > 1 ? label + " " : "") + spec.fmt(last[k]));
  });
  const canvas = el("canvas", { height: H, "aria-label": spec.title });
  const tip = el("div", { class: "tip", hidden: true });
  const box = el("div", { class: "chart" }, el("div", { class: "head" }, el("strong", {}, spec.title), el("span", { class: "row" }, latest)), canvas, tip);
  let width = 0, hover = -1;
  const colour = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  const x = (t) => ML + ((t - t0) / (t1 - t0)) * (width - ML - MR);
  const y = (v) => MT + (1 - (v - bottom) / (top - bottom)) * (H - MT - MB);
  const draw = () => {
    const ctx = canvas.getContext("2d");
    const ratio = window.devicePixelRatio || 1;
    canvas.width = width * ratio;
    canvas.height = H * ratio;
    canvas.style.setProperty("height", H + "px");
    ctx.scale(ratio, ratio);
    ctx.clearRect(0, 0, width, H);
    ctx.font = "11px sans-serif";
    ctx.strokeStyle = colour("--border");
    ctx.fillStyle = colour("--muted");
    for (const v of [bottom, (bottom + top) / 2, top]) {
      ctx.beginPath();
      ctx.moveTo(ML, y(v));
      ctx.lineTo(width - MR, y(v));
      ctx.stroke();
      ctx.textAlign = "right";
      ctx.fillText(spec.fmt(v), ML - 6, y(v) + 4);
    }
    [t0, (t0 + t1) / 2, t1].forEach((t, i) => {
      ctx.textAlign = ["left", "center", "right"][i];
      ctx.fillText(fmtHM(new Date(t)), x(t), H - 4);
    });
    spec.series.forEach(([k], si) => {
      ctx.strokeStyle = colour(si === 0 ? "--series-1" : "--series-2");
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      let open = false;
      points.forEach((p, i) => {
        const v = p[k];
        const gap = i > 0 && times[i] - times[i - 1] > 2.5 * interval;
        if (typeof v !== "number" || gap) open = false;
        if (typeof v !== "number") return;
        if (open) ctx.lineTo(x(times[i]), y(v));
        else ctx.moveTo(x(times[i]), y(v));
        open = true;
      });
      ctx.stroke();
    });
    if (hover >= 0) {
      ctx.strokeStyle = colour("--muted");
      ctx.beginPath();
      ctx.moveTo(x(times[hover]), MT);
      ctx.lineTo(x(times[hover]), H - MB);
      ctx.stroke();
      spec.series.forEach(([k], si) => {
        const v = points[hover][k];
        if (typeof v !== "number") return;
        ctx.fillStyle = colour(si === 0 ? "--series-1" : "--series-2");
        ctx.beginPath();
        ctx.arc(x(times[hover]), y(v), 3, 0, 2 * Math.PI);
        ctx.fill();
      });
    }
  };
  const resize = () => {
    if (!box.isConnected) {
      observer.disconnect();
      return;
    }
    const w = Math.max(200, Math.floor(box.clientWidth));
    if (w !== width) {
      width = w;
      draw();
    }
  };
  const observer = new ResizeObserver(resize);
  observer.observe(box);
  canvas.addEventListener("mousemove", (e) => {
    const r = canvas.getBoundingClientRect();
    const t = t0 + ((e.clientX - r.left - ML) / (width - ML - MR)) * (t1 - t0);
    let best = 0;
    times.forEach((ti, i) => { if (Math.abs(ti - t) < Math.abs(times[best] - t)) best = i; });
    hover = best;
    draw();
    tip.replaceChildren(el("div", {}, fmtHM(new Date(times[best]))),
      ...spec.series.map(([k, label]) => el("div", {}, label + ": " + (typeof points[best][k] === "number" ? spec.fmt(points[best][k]) : "–"))));
    tip.hidden = false;
    const px = x(times[best]);
    tip.style.setProperty("left", px < width / 2 ? px + 8 + "px" : "auto");
    tip.style.setProperty("right", px < width / 2 ? "auto" : width - px + 8 + "px");
  });
  canvas.addEventListener("mouseleave", () => {
    hover = -1;
    tip.hidden = true;
    draw();
  });
  return box;
}

// ---------------------------------------------------------------- Cameras

const askedDevice = new Set();  // cameras asked for model and firmware during this page load

VIEWS.cameras = async () => {
  const generation = state.routing;
  const [cameras, locations] = await Promise.all([
    api("GET", "/cameras"),
    isAdmin() ? api("GET", "/storage/locations").catch(() => null) : Promise.resolve(null),
  ]);
  if (generation !== state.routing) return;
  const admin = isAdmin();
  const noFolder = admin && Array.isArray(locations) && !locations.some((l) => l.role === "record" && l.enabled);
  const byId = new Map(cameras.map((c) => [c.id, c]));
  const table = el("table", {}, el("thead", {}, el("tr", {},
    el("th", {}, "Camera"), el("th", {}, "Model"), el("th", {}, "Codecs"), el("th", {}, "Live URLs (RTSPS)"),
    admin ? el("th", { "aria-label": "Edit" }) : null)));
  const body = el("tbody");
  const models = new Map();
  for (const c of cameras) {
    const streams = hasSub(c) ? ["main", "sub"] : ["main"];
    const statusOf = (name) => ((c.status && c.status.streams) || []).find((s) => s.stream === name);
    const model = el("td", {});
    const fillModel = (m, f) => {
      model.replaceChildren();
      append(model, [m || "–", f ? el("div", { class: "muted small" }, "Firmware " + f) : null]);
    };
    fillModel(c.model, c.firmware);
    models.set(c.id, fillModel);
    const lens = c.lens_of ? el("div", { class: "muted small" }, "Second lens of " + (byId.has(c.lens_of) ? byId.get(c.lens_of).name : c.lens_of)) : null;
    append(body, el("tr", {},
      el("td", {}, el("div", {}, c.name), el("div", { class: "mono muted" }, c.id), lens),
      model,
      el("td", {}, c.enabled ? streams.map((s) => {
        const st = statusOf(s);
        return el("div", {}, s + ": " + (st && st.codecs && st.codecs.length ? st.codecs.join(", ") : "–"));
      }) : "disabled"),
      el("td", {}, streams.map((s) => copyLine(s, rtspsURL("live", c.id, s)))),
      admin ? el("td", {}, iconButton("edit", "Edit", () => { location.hash = "#/cameras/" + encodeURIComponent(c.id); })) : null));
  }
  if (cameras.length === 0) append(body, el("tr", {}, el("td", { colspan: 5, class: "muted" }, "No cameras yet.")));
  append(table, body);
  page("Cameras",
    noFolder ? el("section", { class: "panel notice" }, el("p", {}, "Add a folder for recordings first, under ",
      el("a", { href: "#/settings/storage" }, "Settings → Storage"),
      ": on the Raspberry Pi, a drive's orvane-nvr folder, such as /media/NVR/orvane-nvr.")) : null,
    admin ? el("div", { class: "row" }, el("button", { type: "button", class: "primary", disabled: noFolder,
      onclick: () => { location.hash = "#/cameras/new"; } }, "Add camera")) : null,
    el("section", { class: "panel" }, cameras.length ? cards(table) : table),
    el("p", { class: "muted" }, "Players sign in to RTSPS with a username and a device token as the password (",
      el("a", { href: "#/settings/devices" }, "Settings → Devices"), ")."));

  // Fill in what the cameras themselves tell, three at a time, once per page
  // load. Only cameras with known controls are asked: a camera whose controls
  // were never found ("") would only be refused.
  const queue = cameras.filter((c) => (!c.model || !c.firmware) && c.enabled && c.vendor && c.vendor !== "none" && !askedDevice.has(c.id));
  for (const c of queue) askedDevice.add(c.id);
  const worker = async () => {
    for (let c = queue.shift(); c; c = queue.shift()) {
      try {
        const d = await api("GET", "/cameras/" + encodeURIComponent(c.id) + "/device");
        if (generation === state.routing) models.get(c.id)(d.model || c.model, d.firmware || c.firmware);
      } catch (e) { /* no controls, or not reachable */ }
    }
  };
  await Promise.all([worker(), worker(), worker()]);
};

// ---------------------------------------------------------------- camera editor

const CONTROL_LABELS = [
  ["", "Find out automatically"], ["foscam", "Foscam"], ["reolink", "Reolink"],
  ["hikvision", "Hikvision (not yet tested)"], ["onvif", "ONVIF (other brands)"], ["none", "No camera controls"],
];
const TESTED_CONTROLS = ["foscam", "reolink", "hikvision", "onvif"];
const CAMERA_KINDS = ["person", "vehicle", "animal", "motion", "face", "package", "doorbell"];
const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const PROTOCOL_NAMES = { rtsp: "RTSP", baichuan: "Baichuan" };
const CODEC_NAMES = { h264: "H.264", h265: "H.265" };
const codecName = (c) => CODEC_NAMES[c] || c;

// A second lens is its own camera: the first lens's id, cut so that the whole
// still fits the 64 characters an id may have.
function lens2Id(id) {
  return (id || "camera").slice(0, 58) + "-lens2";
}

// The host and port of an rtsp:// or rtsps:// address, without its login.
function addressHost(url) {
  const m = /^[a-z][a-z0-9+.-]*:\/\/(?:[^@/?#]*@)?([^/?#]+)/i.exec(url || "");
  return m ? m[1] : "";
}

// Reolink cameras can send their streams over their own protocol instead of
// RTSP; the choice is offered only where it can apply.
function videoSourceOffered(controls, model, mainURL, stored) {
  if (controls === "foscam" || controls === "hikvision") return false;
  return controls === "reolink" || /reolink/i.test(model) || /Preview_\d+_/.test(mainURL) || stored === "baichuan";
}

// A whole number as typed, else 0 (an empty or unreadable field counts as 0).
function whole(input) {
  const v = input.value.trim();
  return /^-?\d+$/.test(v) ? Number(v) : 0;
}

function fmtKbit(kbit) {
  if (kbit < 1024) return kbit + " kbit/s";
  return String(Math.round((kbit / 1024) * 100) / 100) + " Mbit/s";
}

function hint(text) {
  return el("div", { class: "muted small" }, text);
}

function box(label, attrs) {
  const input = el("input", Object.assign({ type: "checkbox" }, attrs));
  return [el("label", { class: "kind-box" }, input, label), input];
}

function choice(attrs, options, value) {
  const s = el("select", attrs, options.map(([v, label]) => el("option", { value: v }, label)));
  s.value = value;
  return s;
}

function newCamera() {
  return {
    id: "", name: "", enabled: true, main_url: "", sub_url: "", username: "", has_password: false, tls_fingerprint: "",
    record_main: true, record_sub: false, main_events_only: false, sub_events_only: false, retention_days: 0, schedule: [],
    vendor: "", model: "", control_port: 0, events: true, keep_damaged: false, video_source: "rtsp", event_retention_days: 0,
    event_kinds: [], main_locations: [], sub_locations: [], mirror_location: 0, sync_clock: false, lens_of: "", record_with: [],
  };
}

function clockLine(c) {
  if (!c || !c.checked) return null;
  if (c.error) return el("div", { class: "small" }, "Checked " + fmtTime(c.checked) + ": ", el("span", { class: "error" }, c.error));
  const change = c.changed ? "; at " + fmtTime(c.changed_at) + " " + c.changed : "; it was right";
  return el("div", { class: "small" }, "Checked " + fmtTime(c.checked) + " (" + c.zone + ")" + change + ".");
}

function scheduleRow(range, rows) {
  const days = WEEKDAYS.map((d, i) => box(d, { value: String(i), checked: (range.days || []).includes(i) }));
  const start = el("input", { type: "time", value: range.start || "00:00", "aria-label": "Start" });
  const end = el("input", { type: "time", value: range.end || "00:00", "aria-label": "End" });
  const row = el("div", { class: "row schedule" }, days.map(([l]) => l), start, end,
    el("button", { type: "button", class: "small", onclick: () => { row.remove(); rows.splice(rows.indexOf(read), 1); } }, "remove"));
  const read = () => ({ days: days.filter(([, b]) => b.checked).map(([, b]) => Number(b.value)), start: start.value, end: end.value });
  rows.push(read);
  return row;
}

async function cameraEditor(arg) {
  const generation = state.routing;
  let id = arg;
  try { id = decodeURIComponent(arg); } catch (e) { /* shown as typed */ }
  const isNew = id === "new";
  const [stored, locations, cameras] = await Promise.all([
    isNew ? Promise.resolve(null) : api("GET", "/cameras/" + encodeURIComponent(id)),
    api("GET", "/storage/locations").catch(() => []),
    api("GET", "/cameras").catch(() => []),
  ]);
  if (generation !== state.routing) return;
  const cam = Object.assign(newCamera(), stored || {});
  const others = (Array.isArray(cameras) ? cameras : []).filter((c) => isNew || c.id !== cam.id);
  const records = (Array.isArray(locations) ? locations : []).filter((l) => l.role === "record");
  const mirrors = (Array.isArray(locations) ? locations : []).filter((l) => l.role === "mirror");
  const myLens2 = isNew ? null : others.find((c) => c.lens_of === cam.id);

  const input = (key, attrs) => el("input", Object.assign({ id: "cam-" + key, type: "text" }, attrs));
  const labelled = (key, label, node, ...hints) => [el("label", { for: "cam-" + key }, label), node, hints.map(hint)];

  const address = input("address", { value: addressHost(cam.main_url), placeholder: "192.168.1.20 or rtsp://…", autocomplete: "off" });
  const username = input("username", { value: cam.username, autocomplete: "off" });
  const password = input("password", { type: "password", autocomplete: "new-password", placeholder: cam.has_password ? "unchanged" : "" });
  const [removeLabel, removePassword] = box("remove stored password", {});
  const idInput = input("id", { value: cam.id, required: true, maxlength: 64, disabled: !isNew, autocomplete: "off" });
  const name = input("name", { value: cam.name, required: true });
  const [enabledLabel, enabled] = box("Enabled", { checked: cam.enabled });
  const mainURL = input("main_url", { value: cam.main_url, required: true, class: "wide", autocomplete: "off" });
  const subURL = input("sub_url", { value: cam.sub_url, class: "wide", autocomplete: "off" });
  const fingerprint = input("tls_fingerprint", { value: cam.tls_fingerprint, autocomplete: "off" });
  const whenOptions = [["all", "all the time"], ["events", "around events"]];
  const [recMainLabel, recordMain] = box("main stream", { checked: cam.record_main });
  const mainWhen = choice({ "aria-label": "Main stream recording" }, whenOptions, cam.main_events_only ? "events" : "all");
  const [recSubLabel, recordSub] = box("sub stream", { checked: cam.record_sub });
  const subWhen = choice({ "aria-label": "Sub stream recording" }, whenOptions, cam.sub_events_only ? "events" : "all");
  const retention = input("retention_days", { type: "number", min: 0, max: 3650, step: 1, value: String(cam.retention_days) });
  const locationBoxes = (chosen) => records.map((l) => box(l.path, { value: String(l.id), checked: (chosen || []).includes(l.id) }));
  const mainLocations = locationBoxes(cam.main_locations);
  const subLocations = locationBoxes(cam.sub_locations);
  const mirror = choice({ id: "cam-mirror" }, [["0", "No mirror"], ...mirrors.map((l) => [String(l.id), l.path])], String(cam.mirror_location || 0));
  const scheduleReads = [];
  const scheduleRows = el("div", {}, (cam.schedule || []).map((r) => scheduleRow(r, scheduleReads)));
  const recordWith = others.map((c) => box(c.name || c.id, { value: c.id, checked: (cam.record_with || []).includes(c.id) }));
  const controls = choice({ id: "cam-vendor" }, CONTROL_LABELS, CONTROL_LABELS.some(([v]) => v === cam.vendor) ? cam.vendor : "");
  const controlPort = input("control_port", { type: "number", min: 0, max: 65535, step: 1, value: cam.control_port ? String(cam.control_port) : "" });
  const model = input("model", { value: cam.model, maxlength: 100 });
  const [syncLabel, syncClock] = box("keep the camera's clock right", { checked: cam.sync_clock });
  const lensChoices = others.filter((c) => c.id === cam.lens_of || (!c.lens_of && !others.some((o) => o.lens_of === c.id)));
  const lensOf = choice({ id: "cam-lens_of", disabled: !!myLens2 },
    [["", "No: a camera of its own"], ...lensChoices.map((c) => [c.id, c.name || c.id])], cam.lens_of);
  const videoSource = choice({ id: "cam-video_source" }, [["rtsp", "RTSP (stream URLs above)"], ["baichuan", "Reolink Baichuan (port 9000)"]],
    cam.video_source === "baichuan" ? "baichuan" : "rtsp");
  const [damagedLabel, keepDamaged] = box("keep the rest of the GOP", { checked: cam.keep_damaged });
  const [eventsLabel, events] = box("show what the camera detects on the timeline", { checked: cam.events });
  const kinds = CAMERA_KINDS.map((k) => box(k, { value: k, checked: !cam.event_kinds.length || cam.event_kinds.includes(k) }));
  const eventRetention = input("event_retention_days", { type: "number", min: 0, max: 3650, step: 1, value: String(cam.event_retention_days) });

  // The video source is offered only where it can apply; hidden, it is RTSP.
  const sourceBlock = el("div", {}, labelled("video_source", "Video source", videoSource,
    "Reolink cameras can send their streams over their own protocol on port 9000 instead of RTSP, whatever the controls use. " +
    "This helps when the camera's RTSP server skips packets. The stream addresses above still name the host, the channel and whether there is a sub stream."));
  const sourceRule = () => {
    const offered = videoSourceOffered(controls.value, model.value, mainURL.value, cam.video_source);
    sourceBlock.hidden = !offered;
    if (!offered) videoSource.value = "rtsp";
  };
  for (const node of [controls, model, mainURL]) node.addEventListener(node === controls ? "change" : "input", sourceRule);
  sourceRule();

  // The stored password is used only for a stored camera; the API checks
  // where it may go.
  const passwordPart = () => {
    if (password.value !== "") return { password: password.value };
    if (removePassword.checked) return { password: "" };
    return isNew ? {} : { camera_id: cam.id };
  };
  const currentId = () => (isNew ? idInput.value.trim() : cam.id);

  // ---- auto detect
  const detectResult = el("div", { class: "detect", "aria-live": "polite" });
  let lens2 = null;  // the detected second lens and its box, while offered
  const lens2Label = el("span", {});
  const showLens2Id = () => {
    if (lens2) lens2Label.textContent = "Add the second lens too, as camera " + lens2Id(currentId()) + (lens2.verified ? "" : " (its stream did not answer)");
  };
  idInput.addEventListener("input", showLens2Id);
  const detectButton = el("button", {
    type: "button",
    onclick: async () => {
      const host = address.value.trim();
      detectResult.classList.remove("error");
      if (host === "") {
        detectResult.replaceChildren("Enter the camera's address first.");
        return;
      }
      detectResult.replaceChildren("Detecting… (logging in to the camera's own API, then trying the usual stream paths; this can take up to a minute)");
      detectButton.disabled = true;
      let res;
      try {
        res = await api("POST", "/cameras/detect", Object.assign({ host, username: username.value, tls_fingerprint: fingerprint.value.trim() }, passwordPart()));
      } catch (e) {
        res = { ok: false, error: e.message };
      }
      detectButton.disabled = false;
      if (!res.ok) {
        detectResult.classList.add("error");
        detectResult.replaceChildren(res.error || "");
        return;
      }
      const r = res.result || {};
      mainURL.value = r.main_url || "";
      subURL.value = r.sub_url && r.sub_url !== r.main_url ? r.sub_url : "";
      if (name.value === "" && r.name) name.value = r.name;
      if (username.value === "" && r.username) username.value = r.username;
      if (isNew && idInput.value === "" && res.suggested_id) idInput.value = res.suggested_id;
      const vendor = (r.vendor || "").toLowerCase();
      controls.value = CONTROL_LABELS.some(([v]) => v === vendor) ? vendor : "";
      if (r.model) model.value = r.model;
      sourceRule();
      const found = [r.vendor || r.brand, r.model, r.firmware ? "firmware " + r.firmware : ""].filter(Boolean).join(" · ") || "a camera";
      const lines = [el("div", {}, "Found " + found + (r.verified ? "." : ", but its stream did not answer."))];
      for (const s of r.streams || []) lines.push(el("div", {}, s));
      if (r.codecs && r.codecs.length) lines.push(el("div", {}, "Codecs: " + r.codecs.join(", ")));
      for (const n of r.notes || []) lines.push(el("div", {}, n));
      lines.push(el("div", {}, "The stream URLs below are filled in; check them and save."));
      lens2 = null;
      if (r.second_lens && !lensOf.value && !myLens2) {
        const [label, tick] = box("", { checked: true });
        label.replaceChildren(tick, lens2Label);
        lens2 = Object.assign({}, r.second_lens, { tick });
        showLens2Id();
        lines.push(label);
      }
      detectResult.replaceChildren(...lines);
    },
  }, "Auto detect");

  // ---- stream and controls tests
  const sourceShown = () => (sourceBlock.hidden ? "rtsp" : videoSource.value);
  const testStream = async (stream, url, source) => {
    try {
      return await api("POST", "/cameras/test", Object.assign({
        url, username: username.value, tls_fingerprint: fingerprint.value.trim(), source, stream,
      }, passwordPart()));
    } catch (e) {
      return { ok: false, error: e.message };
    }
  };
  const testButton = (stream, urlInput) => {
    const result = el("span", { class: "test-result", "aria-live": "polite" });
    const button = el("button", {
      type: "button", class: "small", "aria-label": "Test " + stream + " stream",
      onclick: async () => {
        const url = urlInput.value.trim();
        if (url === "") return;
        const source = sourceShown();
        const proto = PROTOCOL_NAMES[source];
        result.className = "test-result";
        result.textContent = "Connecting over " + proto + "…";
        button.disabled = true;
        const res = await testStream(stream, url, source);
        button.disabled = false;
        result.className = "test-result " + (res.ok ? "ok" : "error");
        result.textContent = res.ok
          ? "OK over " + proto + (res.live ? " (receiving it now)" : "") + ": " + (res.codecs || []).join(", ")
          : proto + " failed: " + res.error;
      },
    }, "Test");
    return el("div", { class: "row" }, urlInput, button, result);
  };
  const testControls = async () => {
    try {
      return await api("POST", "/cameras/test-controls", Object.assign({
        main_url: mainURL.value.trim(), sub_url: subURL.value.trim(), username: username.value,
        vendor: controls.value, control_port: whole(controlPort),
      }, passwordPart()));
    } catch (e) {
      return { ok: false, error: e.message };
    }
  };
  // One stream's problem as the save warning words it, or "" when it answers.
  const streamProblem = async (stream, url) => {
    const source = sourceShown();
    const res = await testStream(stream, url, source);
    if (res.ok) return "";
    if (source !== "baichuan") return ": " + res.error;
    const rtsp = await testStream(stream, url, "rtsp");
    return "over Baichuan (port 9000): " + res.error + (rtsp.ok
      ? ". RTSP answers; choose RTSP as the video source to record over it."
      : ". RTSP doesn't answer either: " + rtsp.error);
  };

  // ---- saving
  const body = () => {
    const b = {
      id: currentId(), name: name.value, enabled: enabled.checked,
      main_url: mainURL.value.trim(), sub_url: subURL.value.trim(), username: username.value, tls_fingerprint: fingerprint.value.trim(),
      record_main: recordMain.checked, record_sub: recordSub.checked,
      main_events_only: mainWhen.value === "events", sub_events_only: subWhen.value === "events",
      retention_days: whole(retention), schedule: scheduleReads.map((r) => r()),
      vendor: controls.value, model: model.value.trim(), control_port: whole(controlPort), events: events.checked,
      keep_damaged: keepDamaged.checked, video_source: sourceShown(), sync_clock: syncClock.checked,
      event_retention_days: whole(eventRetention),
      event_kinds: kinds.every(([, b]) => b.checked) ? [] : kinds.filter(([, b]) => b.checked).map(([, b]) => b.value),
      lens_of: lensOf.value, record_with: recordWith.filter(([, b]) => b.checked).map(([, b]) => b.value),
    };
    if (records.length > 1) {
      b.main_locations = mainLocations.filter(([, x]) => x.checked).map(([, x]) => Number(x.value));
      b.sub_locations = subLocations.filter(([, x]) => x.checked).map(([, x]) => Number(x.value));
    }
    if (mirrors.length) b.mirror_location = Number(mirror.value);
    const p = passwordPart();
    if ("password" in p) b.password = p.password;
    return b;
  };
  const msg = el("div", { class: "error", role: "alert" });
  const saveButton = el("button", { type: "submit", class: "primary" }, "Save");
  const write = async () => {
    const b = body();
    try {
      if (isNew) await api("POST", "/cameras", b);
      else await api("PUT", "/cameras/" + encodeURIComponent(cam.id), b);
    } catch (e) {
      msg.className = "error";
      msg.replaceChildren(e.message);
      saveButton.disabled = false;
      return;
    }
    if (lens2 && lens2.tick.checked) {
      const sub = lens2.sub_url && lens2.sub_url !== lens2.main_url ? lens2.sub_url : "";
      try {
        await api("POST", "/cameras", Object.assign({}, b, {
          id: lens2Id(b.id), name: b.name + " (lens 2)", main_url: lens2.main_url, sub_url: sub,
          record_sub: sub === "" ? false : b.record_sub, lens_of: b.id,
        }));
      } catch (e) {
        toast("Saved " + b.name + ", but not its second lens: " + e.message);
        location.hash = "#/cameras";
        return;
      }
    }
    toast("Saved");
    location.hash = "#/cameras";
  };
  const save = async () => {
    msg.replaceChildren();
    saveButton.disabled = true;
    const main = mainURL.value.trim(), sub = subURL.value.trim();
    if (!enabled.checked || main === "") return write();
    msg.className = "muted";
    msg.replaceChildren("Testing the streams and camera controls…");
    const vendor = controls.value;
    const [mainProblem, subProblem, controlsAnswer] = await Promise.all([
      streamProblem("main", main),
      sub === "" ? Promise.resolve("") : streamProblem("sub", sub),
      TESTED_CONTROLS.includes(vendor) ? testControls() : Promise.resolve({ ok: true }),
    ]);
    if (generation !== state.routing) return;
    const problems = [];
    if (mainProblem) problems.push("Main stream " + mainProblem);
    if (subProblem) problems.push("Sub stream " + subProblem);
    if (!controlsAnswer.ok) {
      const label = CONTROL_LABELS.find(([v]) => v === vendor)[1];
      problems.push("Camera controls (" + label + "): " + controlsAnswer.error +
        ". Saved anyway, the choice is kept; while it fails, the NVR uses another protocol that answers (ONVIF), if any.");
    }
    if (!problems.length) return write();
    msg.className = "warn";
    msg.replaceChildren(...problems.map((p) => el("div", {}, p)), el("div", { class: "actions row" },
      el("button", { type: "button", onclick: () => { msg.className = "muted"; msg.replaceChildren("Saving…"); write(); } }, "Save anyway"),
      el("button", { type: "button", onclick: () => { msg.replaceChildren(); saveButton.disabled = false; } }, "Keep editing")));
  };

  const lensHint = myLens2
    ? "This camera's second lens is " + (myLens2.name || myLens2.id) + " (" + myLens2.id + ")."
    : "Each lens of a two-lens camera is a camera of its own, with its own streams and recordings; players show it beside the camera chosen here.";
  const recordPlace = (key, label, boxes, text) => (records.length > 1
    ? el("fieldset", { class: "boxes" }, el("legend", {}, label), boxes.map(([l]) => l), text ? hint(text) : null) : null);

  const form = el("form", {
    class: "panel editor",
    onsubmit: (e) => {
      e.preventDefault();
      save();
    },
  },
    labelled("address", "Address", address, "An IP address, a host name or a full rtsp:// address."),
    labelled("username", "Camera username", username),
    labelled("password", "Camera password", password),
    cam.has_password ? removeLabel : null,
    el("div", { class: "row detect-row" }, detectButton),
    hint("With a login, Foscam and Reolink cameras are read from their own API; otherwise the usual stream paths of 19 brands are tried."),
    detectResult,
    labelled("id", "ID", idInput, "Used in URLs and folder names; cannot be changed."),
    labelled("name", "Name", name),
    enabledLabel,
    labelled("main_url", "Main stream URL", testButton("main", mainURL)),
    labelled("sub_url", "Sub stream URL", testButton("sub", subURL)),
    labelled("tls_fingerprint", "TLS fingerprint", fingerprint, "Optional, for rtsps:// addresses."),
    el("fieldset", { class: "boxes" }, el("legend", {}, "Record"),
      el("div", { class: "row" }, recMainLabel, mainWhen),
      el("div", { class: "row" }, recSubLabel, subWhen),
      hint("Events are the camera's own detections, triggers sent to POST /api/v1/cameras/{id}/trigger, and events of the cameras ticked under Record with. " +
        "A stream that is not recorded connects only while someone watches it live.")),
    labelled("retention_days", "Keep recordings (days)", retention, "0 uses the global default."),
    recordPlace("main_locations", "Record main to", mainLocations, ""),
    mirrors.length ? labelled("mirror", "Mirror to", mirror,
      "Each finished recording is also copied there; playback uses the copy when the original's drive is missing.") : null,
    recordPlace("sub_locations", "Record sub to", subLocations,
      "None ticked: the whole pool. For example the 4K main stream on the big disk, the sub stream on the SSD."),
    el("fieldset", { class: "boxes" }, el("legend", {}, "Schedule"), scheduleRows,
      el("button", {
        type: "button", class: "small",
        onclick: () => scheduleRows.append(scheduleRow({ days: [1, 2, 3, 4, 5], start: "00:00", end: "00:00" }, scheduleReads)),
      }, "Add time range"),
      hint("No ranges: record all the time. A range ending at or before its start runs past midnight.")),
    others.length ? el("fieldset", { class: "boxes" }, el("legend", {}, "Record with"), recordWith.map(([l]) => l),
      hint("This camera then also records while a ticked camera has an event or a trigger, and a while after, also outside its schedule. " +
        "Only the ticked cameras' own events count.")) : null,
    labelled("vendor", "Camera controls", el("div", { class: "row" }, controls,
      el("label", { for: "cam-control_port", class: "inline" }, "port"), controlPort),
    "The controls move the camera, change its lights and pass talk on. An automatic choice is found out and stored at first use; " +
    "when the chosen type stops answering, every type is tried again (ONVIF is then used without replacing the chosen type)."),
    labelled("model", "Model", model),
    el("fieldset", { class: "boxes" }, el("legend", {}, "Camera clock"), syncLabel,
      hint("For Foscam and Reolink cameras the NVR sets the camera's time zone (Settings → Recording), turns the camera's own summer time off " +
        "and changes the zone itself when summer time starts or ends."),
      clockLine(cam.clock)),
    labelled("lens_of", "Second lens of", lensOf, lensHint),
    sourceBlock,
    el("fieldset", { class: "boxes" }, el("legend", {}, "After lost packets"), damagedLabel,
      hint("Normally recording skips to the next key frame. Kept frames may smear until it.")),
    el("fieldset", { class: "boxes" }, el("legend", {}, "Detection events"), eventsLabel),
    el("fieldset", { class: "boxes" }, el("legend", {}, "Event kinds stored"), kinds.map(([l]) => l),
      hint("Untick motion for a camera whose people and vehicle detection is enough.")),
    labelled("event_retention_days", "Keep event footage (days)", eventRetention, "0 uses the global setting."),
    msg,
    el("div", { class: "actions row" }, saveButton,
      el("button", { type: "button", onclick: () => { location.hash = "#/cameras"; } }, "Cancel"),
      isNew ? null : el("button", {
        type: "button", class: "danger",
        onclick: async () => {
          if (!await ask("Delete camera " + cam.name + "? Its recordings are kept until retention removes them.", "Delete")) return;
          try {
            await api("DELETE", "/cameras/" + encodeURIComponent(cam.id));
          } catch (e) {
            msg.className = "error";
            msg.replaceChildren(e.message);
            return;
          }
          toast("Deleted");
          location.hash = "#/cameras";
        },
      }, "Delete")));

  page(isNew ? "Add camera" : "Edit camera", form,
    !isNew && cam.enabled && cam.vendor !== "none" ? cameraVideo(cam, generation) : null);
}

// ---- the camera's own video settings

const nearest = (list, want) => list.reduce((best, v) => (best === undefined || Math.abs(v - want) < Math.abs(best - want) ? v : best), undefined);
const sortedUnique = (list) => [...new Set(list)].sort((a, b) => a - b);

// One stream's block: the choices, what they are now, and whether they differ
// from what the camera has.
function streamBlock(s, changed) {
  const modes = s.modes && s.modes.length ? s.modes
    : [{ width: s.width, height: s.height, codecs: [s.codec], frame_rates: [s.frame_rate], bit_rates: [s.bit_rate], key_intervals: [] }];
  const now = { width: s.width, height: s.height, codec: s.codec, frame_rate: s.frame_rate, bit_rate: s.bit_rate, key_interval: s.key_interval || 0 };
  let chosen = Object.assign({}, now);
  let keyTouched = false;  // a camera that tells no interval keeps it unless one is chosen
  let mode = modes.find((m) => m.width === s.width && m.height === s.height) || modes[0];
  const label = s.stream === "main" ? "Main stream" : "Sub stream";
  const size = el("select", { "aria-label": label + " size" }, modes.map((m, i) =>
    el("option", { value: String(i) }, m.width + "×" + m.height + (m.codecs.length === 1 ? " · " + codecName(m.codecs[0]) : ""))));
  size.value = String(modes.indexOf(mode));
  const codec = el("select", { "aria-label": label + " codec" });
  const rate = el("select", { "aria-label": label + " frame rate" });
  const bits = el("select", { "aria-label": label + " bit rate" });
  const key = el("select", { "aria-label": label + " key frames" });
  const fill = (select, values, text, value) => {
    select.replaceChildren(...values.map((v) => el("option", { value: String(v) }, text(v))));
    select.value = String(value);
  };
  // The key-frame distances the camera takes at the chosen frame rate, and the current one.
  const intervals = () => {
    const lo = s.key_frames_min || 0, hi = s.key_frames_max || 0;
    const fit = (mode.key_intervals || []).filter((n) => !hi || (n * chosen.frame_rate >= lo && n * chosen.frame_rate <= hi));
    return sortedUnique(now.key_interval ? [...fit, now.key_interval] : fit);
  };
  const draw = () => {
    const codecs = mode.codecs.length ? mode.codecs : [chosen.codec];
    fill(codec, codecs, codecName, chosen.codec);
    codec.hidden = codecs.length < 2;
    fill(rate, sortedUnique([...mode.frame_rates, ...(mode.frame_rates.includes(chosen.frame_rate) ? [] : [chosen.frame_rate])]), (v) => v + " fps", chosen.frame_rate);
    fill(bits, sortedUnique([...mode.bit_rates, ...(mode.bit_rates.includes(chosen.bit_rate) ? [] : [chosen.bit_rate])]), fmtKbit, chosen.bit_rate);
    const offered = intervals();
    key.hidden = !(mode.key_intervals || []).length;
    if (offered.length && (chosen.key_interval || keyTouched)) chosen.key_interval = nearest(offered, chosen.key_interval);
    fill(key, offered, (v) => "Key frame every " + v + " s", chosen.key_interval);
  };
  size.addEventListener("change", () => {
    mode = modes[Number(size.value)];
    chosen.width = mode.width;
    chosen.height = mode.height;
    keyTouched = true;
    if (mode.codecs.length && !mode.codecs.includes(chosen.codec)) chosen.codec = mode.codecs[0];
    if (mode.frame_rates.length) chosen.frame_rate = nearest(mode.frame_rates, chosen.frame_rate);
    if (mode.bit_rates.length) chosen.bit_rate = nearest(mode.bit_rates, chosen.bit_rate);
    draw();
    changed();
  });
  codec.addEventListener("change", () => { chosen.codec = codec.value; changed(); });
  rate.addEventListener("change", () => { chosen.frame_rate = Number(rate.value); draw(); changed(); });
  bits.addEventListener("change", () => { chosen.bit_rate = Number(bits.value); changed(); });
  key.addEventListener("change", () => {
    keyTouched = true;
    chosen.key_interval = Number(key.value);
    changed();
  });
  draw();
  const differs = () => ["width", "height", "codec", "frame_rate", "bit_rate", "key_interval"].some((k) => chosen[k] !== now[k]);
  return {
    node: el("div", { class: "stream-video" }, el("h3", {}, label), el("div", { class: "row" }, size, codec, rate, bits, key)),
    stream: s.stream,
    differs,
    chosen: () => Object.assign({}, chosen),
    applied: () => { Object.assign(now, chosen); },
  };
}

function describeVideo(v) {
  return v.width + "×" + v.height + " " + codecName(v.codec) + ", " + v.frame_rate + " fps, " + fmtKbit(v.bit_rate) +
    (v.key_interval ? ", a key frame every " + v.key_interval + " s" : "");
}

function cameraVideo(cam, generation) {
  const path = "/cameras/" + encodeURIComponent(cam.id) + "/controls/streams";
  const body = el("div", {}, el("p", { class: "muted" }, "Asking the camera…"));
  const section = el("section", { class: "panel" }, el("h2", {}, "Camera video"), body,
    hint("Set in the camera itself. A change restarts the stream: recording pauses for up to a minute, and Reolink cameras restart both streams."));
  (async () => {
    let streams;
    try {
      streams = await api("GET", path);
    } catch (e) {
      if (generation === state.routing) body.replaceChildren(el("p", { class: "error" }, "Not available: " + e.message));
      return;
    }
    if (generation !== state.routing) return;
    if (!Array.isArray(streams) || !streams.length) {
      body.replaceChildren(el("p", { class: "muted" }, "The camera doesn't tell its video settings."));
      return;
    }
    const result = el("span", { "aria-live": "polite" });
    const apply = el("button", { type: "button", class: "primary", disabled: true }, "Apply");
    const changed = () => { apply.disabled = !blocks.some((b) => b.differs()); };
    const blocks = streams.map((s) => streamBlock(s, changed));
    apply.addEventListener("click", async () => {
      const list = blocks.filter((b) => b.differs());
      if (!list.length) return;
      const the = list.length > 1 ? "the streams" : "the stream";
      const question = "Set " + cam.name + "'s " + list.map((b) => b.stream + " stream to " + describeVideo(b.chosen())).join(" and ") +
        "? The camera restarts " + the + ", so recording pauses for up to a minute.";
      if (!await ask(question, "Apply")) return;
      result.className = "muted";
      result.textContent = "Setting…";
      apply.disabled = true;
      try {
        await api("PUT", path, list.map((b) => {
          const v = b.chosen();
          return { stream: b.stream, codec: v.codec, width: v.width, height: v.height, frame_rate: v.frame_rate, bit_rate: v.bit_rate, key_interval: v.key_interval };
        }));
      } catch (e) {
        result.className = "error";
        result.textContent = e.message;
        changed();
        return;
      }
      for (const b of list) b.applied();
      result.className = "ok";
      result.textContent = "Set; the camera is restarting " + the + ".";
      changed();
    });
    body.replaceChildren(...blocks.map((b) => b.node), el("div", { class: "row" }, apply, result));
  })();
  return section;
}

// ---------------------------------------------------------------- Recordings

const KINDS = ["motion", "animal", "vehicle", "person", "other"];
const kindOf = (k) => (KINDS.includes(k) ? k : "other");

function shownKinds() {
  try {
    const v = JSON.parse(stored("eventKinds"));
    if (Array.isArray(v)) return new Set(v.filter((k) => KINDS.includes(k)));
  } catch (e) { /* default */ }
  return new Set(KINDS);
}

function streamsOf(cam) {
  if (Array.isArray(cam.streams) && cam.streams.length) return cam.streams;
  return cam.sub_url ? ["main", "sub"] : ["main"];
}

const DAY = 24 * 3600 * 1000;
const share = (t, day) => Math.min(100, Math.max(0, ((t - day) / DAY) * 100));
const isoDate = (d) => d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
function fmtDuration(ms) {
  const s = Math.max(1, Math.round(ms / 1000));
  return s < 120 ? s + " s" : Math.round(s / 60) + " min";
}

VIEWS.recordings = async () => {
  const generation = state.routing;
  const cameras = await api("GET", "/cameras");
  if (generation !== state.routing) return;
  if (cameras.length === 0) {
    page("Recordings", el("p", { class: "muted" }, "No cameras."));
    return;
  }
  const kinds = shownKinds();
  const player = new Player();
  state.leave = () => {
    player.close();
    previewHide();
  };
  const date = el("input", { type: "date", value: isoDate(new Date()), "aria-label": "Day" });
  const grid = el("div", { class: "grid-box" });
  const downloads = el("section", { class: "panel", hidden: true });
  let day = null;   // { start (ms), spans, events } of the loaded day
  let openPanel = "";

  const kindBoxes = KINDS.map((k) => el("label", { class: "kind-box" },
    el("input", { type: "checkbox", checked: kinds.has(k), onchange: (e) => {
      if (e.target.checked) kinds.add(k);
      else kinds.delete(k);
      store("eventKinds", JSON.stringify(KINDS.filter((x) => kinds.has(x))));
      draw();
    } }),
    el("span", { class: "swatch k-" + k }), k));

  const load = async () => {
    const mine = ++loadCounter;
    player.close();
    downloads.hidden = true;
    openPanel = "";
    const start = new Date(date.value + "T00:00:00");
    if (isNaN(start)) return;
    const from = start.toISOString(), to = new Date(start.getTime() + DAY).toISOString();
    grid.replaceChildren(el("p", { class: "muted" }, "Loading…"));
    const q = "from=" + encodeURIComponent(from) + "&to=" + encodeURIComponent(to);
    try {
      const requests = [];
      for (const c of cameras) {
        const id = encodeURIComponent(c.id);
        for (const s of streamsOf(c)) requests.push(api("GET", "/cameras/" + id + "/recordings?stream=" + s + "&" + q).then((r) => ["spans", c.id, s, r.spans || []]));
        requests.push(api("GET", "/cameras/" + id + "/events?" + q).then((r) => ["events", c.id, "", r.events || []]));
      }
      const answers = await Promise.all(requests);
      if (mine !== loadCounter || generation !== state.routing) return;
      day = { start: start.getTime(), spans: new Map(), events: new Map() };
      for (const [what, id, s, list] of answers) {
        if (what === "spans") {
          if (!day.spans.has(id)) day.spans.set(id, {});
          day.spans.get(id)[s] = list;
        } else {
          day.events.set(id, list);
        }
      }
      draw();
    } catch (e) {
      if (mine === loadCounter) grid.replaceChildren(errorText(e));
    }
  };
  let loadCounter = 0;
  date.addEventListener("change", load);

  const camName = (c) => c.name || c.id;
  const eventsShown = (id) => (day.events.get(id) || []).filter((e) => kinds.has(kindOf(e.kind)));
  const endOf = (e) => (e.end ? Date.parse(e.end) : Date.now());

  // An event's picture: its own, else the nearest within 10 s of its start (the later at a tie).
  const pictureOf = (id, ev) => {
    if (ev.snapshot) return ev;
    let best = null, dist = Infinity;
    for (const o of day.events.get(id) || []) {
      if (!o.snapshot) continue;
      const d = Math.abs(Date.parse(o.start) - Date.parse(ev.start));
      if (d <= 10000 && d <= dist) {
        best = o;
        dist = d;
      }
    }
    return best;
  };
  const snapshotURL = (id, ev) => "/api/v1/cameras/" + encodeURIComponent(id) + "/events/" + ev.id + "/snapshot";

  const preview = el("img", { class: "preview", alt: "", hidden: true });
  document.body.appendChild(preview);
  previewHide = () => { preview.hidden = true; };
  const oldLeave = state.leave;
  state.leave = () => {
    oldLeave();
    preview.remove();
  };

  function draw() {
    previewHide();
    if (!day) return;
    const ticks = el("div", { class: "ticks" }, [0, 6, 12, 18, 24].map((h) => el("span", { style: { left: (h / 24) * 100 + "%" } }, pad2(h) + ":00")));
    const rows = [el("div"), ticks, el("div")];
    for (const c of cameras) {
      const spans = day.spans.get(c.id) || {};
      const evs = eventsShown(c.id);
      const any = Object.values(spans).some((l) => l.length) || (day.events.get(c.id) || []).length > 0;
      const rec = el("div", { class: "bar", title: "Click to play from there", "data-camera": c.id });
      for (const s of ["main", "sub"]) {
        for (const sp of spans[s] || []) {
          const a = share(Date.parse(sp.start), day.start), b = share(Date.parse(sp.end), day.start);
          append(rec, el("div", { class: "span " + s, title: s + ": " + fmtTime(sp.start) + " – " + fmtTime(sp.end),
            style: { left: a + "%", width: Math.max(0.1, b - a) + "%" } }));
        }
      }
      rec.addEventListener("click", (e) => {
        const r = rec.getBoundingClientRect();
        play(c, day.start + ((e.clientX - r.left) / r.width) * DAY);
      });
      const evBar = el("div", { class: "bar events", title: "Click to play from there" });
      const marks = [];
      for (const k of KINDS) {
        for (const ev of evs.filter((x) => kindOf(x.kind) === k)) {
          const a = share(Date.parse(ev.start), day.start), b = share(endOf(ev), day.start);
          const m = el("div", { class: "mark " + k + " k-" + k, style: { left: a + "%", width: Math.max(0.2, b - a) + "%" } });
          marks.push({ ev, node: m });
          append(evBar, m);
        }
      }
      const pick = (clientX) => {
        let best = null, dist = Infinity;
        for (const mk of marks) {
          const r = mk.node.getBoundingClientRect();
          const d = clientX < r.left ? r.left - clientX : clientX > r.right ? clientX - r.right : 0;
          if (d <= 7 && d <= dist) {
            best = mk;
            dist = d;
          }
        }
        return best;
      };
      evBar.addEventListener("mousemove", (e) => {
        const mk = pick(e.clientX);
        if (!mk) {
          evBar.title = "Click to play from there";
          previewHide();
          return;
        }
        const pic = pictureOf(c.id, mk.ev);
        evBar.title = mk.ev.kind + ": " + fmtClock(mk.ev.start) + " – " + (mk.ev.end ? fmtClock(mk.ev.end) : "now") + (pic ? "" : " (no picture)");
        if (pic) {
          const url = snapshotURL(c.id, pic);
          if (preview.getAttribute("src") !== url) preview.src = url;
          const r = mk.node.getBoundingClientRect();
          preview.style.setProperty("left", Math.max(4, Math.min(window.innerWidth - 244, r.left)) + "px");
          preview.style.setProperty("top", Math.max(4, r.top - 141) + "px");
          preview.hidden = false;
        } else {
          previewHide();
        }
      });
      evBar.addEventListener("mouseleave", previewHide);
      evBar.addEventListener("click", (e) => {
        const mk = pick(e.clientX);
        const r = evBar.getBoundingClientRect();
        play(c, mk ? Date.parse(mk.ev.start) - 3000 : day.start + ((e.clientX - r.left) / r.width) * DAY);
      });
      const button = el("button", { type: "button", disabled: !any, class: openPanel === c.id ? "primary" : null,
        onclick: () => {
          openPanel = openPanel === c.id ? "" : c.id;
          draw();
        } }, "Download");
      rows.push(el("div", { class: "name" }, camName(c)), el("div", { class: "bars" }, rec, evBar), button);
    }
    grid.replaceChildren(el("div", { class: "grid" }, rows));
    player.cursorBar = grid.querySelector('.bar[data-camera="' + CSS.escape(player.camera ? player.camera.id : "") + '"]');
    player.moveCursor();
    drawDownloads();
  }

  function exportURL(id, stream, from, to) {
    return "/api/v1/cameras/" + encodeURIComponent(id) + "/export?stream=" + stream +
      "&from=" + encodeURIComponent(new Date(from).toISOString()) + "&to=" + encodeURIComponent(new Date(to).toISOString());
  }

  function drawDownloads() {
    const c = cameras.find((x) => x.id === openPanel);
    if (!c) {
      downloads.hidden = true;
      return;
    }
    const spans = day.spans.get(c.id) || {};
    const list = [];
    for (const s of ["main", "sub"]) for (const sp of spans[s] || []) list.push([s, sp]);
    list.sort((a, b) => Date.parse(a[1].start) - Date.parse(b[1].start));
    const spanPart = list.length === 0 ? el("p", { class: "muted" }, "Nothing recorded that day.") : (() => {
      const t = el("table", {}, el("thead", {}, el("tr", {}, el("th", {}, "Stream"), el("th", {}, "From"), el("th", {}, "To"), el("th", {}, "Playback URL"), el("th"))));
      append(t, el("tbody", {}, list.map(([s, sp]) => {
        const from = Date.parse(sp.start), to = Math.min(Date.parse(sp.end), from + DAY);
        const url = rtspsURL("playback", c.id, s) + "?start=" + encodeURIComponent(new Date(from).toISOString());
        return el("tr", {}, el("td", {}, el("span", { class: "tag " + s }, s)), el("td", {}, fmtTime(sp.start)), el("td", {}, fmtTime(sp.end)),
          el("td", {}, copyLine("Copy", url)), el("td", {}, el("a", { class: "button", href: exportURL(c.id, s, from, to), download: "" }, "Download MP4")));
      })));
      return cards(t);
    })();
    const evs = eventsShown(c.id);
    const evPart = evs.length === 0 ? el("p", { class: "muted" }, "No events of the kinds shown that day.") : (() => {
      const t = el("table", {}, el("tbody", {}, evs.map((ev) => {
        const pic = pictureOf(c.id, ev);
        const start = Date.parse(ev.start), end = endOf(ev);
        return el("tr", {},
          el("td", {}, pic ? el("a", { href: snapshotURL(c.id, pic), target: "_blank", rel: "noopener" },
            el("img", { class: "thumb", loading: "lazy", alt: ev.kind, src: snapshotURL(c.id, pic) })) : el("span", { class: "muted" }, "No picture")),
          el("td", {}, fmtClock(ev.start)),
          el("td", {}, el("span", { class: "tag" }, ev.kind)),
          el("td", {}, (ev.end ? "" : "lasting, ") + fmtDuration(end - start)),
          el("td", {}, el("button", { type: "button", onclick: () => play(c, start - 3000) }, "Play")),
          el("td", {}, el("a", { class: "button", href: exportURL(c.id, "main", start - 10000, end + 10000), download: "" }, "Download MP4")));
      })));
      return cards(t);
    })();
    downloads.replaceChildren(el("h2", {}, "Downloads · " + camName(c)), spanPart, el("h2", {}, "Events"), evPart);
    downloads.hidden = false;
  }

  function play(cam, at) {
    const spans = day.spans.get(cam.id) || {};
    player.open(cam, at, day.start, spans);
  }

  page("Recordings",
    el("section", { class: "panel" }, el("div", { class: "legend" }, date,
      el("span", { class: "tag main" }, "main"), el("span", { class: "tag sub" }, "sub"), kindBoxes)),
    el("section", { class: "panel" }, grid),
    downloads,
    player.panel);
  await load();
};

// ---------------------------------------------------------------- the player

let hlsScript = null;  // the promise of the player script, loaded once per page
function loadHls() {
  if (!hlsScript) {
    hlsScript = new Promise((resolve) => {
      const s = el("script", { src: "/vendor/hls.light.min.js" });
      s.addEventListener("load", () => resolve(window.Hls || null));
      s.addEventListener("error", () => resolve(null));
      document.head.appendChild(s);
    });
  }
  return hlsScript;
}

// Reads the playlist's entries: position on the player's time line (the "t"
// value), wall-clock start and length, all in milliseconds.
function playlistEntries(text) {
  const out = [];
  let pdt = NaN, len = 0;
  for (const line of text.split("\n")) {
    if (line.startsWith("#EXT-X-PROGRAM-DATE-TIME:")) pdt = Date.parse(line.slice(25));
    else if (line.startsWith("#EXTINF:")) len = parseFloat(line.slice(8)) * 1000;
    else if (line && !line.startsWith("#")) {
      const m = /[?&]t=(\d+)/.exec(line);
      if (m && !isNaN(pdt)) out.push({ pos: Number(m[1]), start: pdt, len });
      pdt = NaN;
    }
  }
  return out;
}

// Whether a stream sends MJPEG, which browsers cannot play from HLS.
function mjpeg(cam, stream) {
  const st = ((cam.status && cam.status.streams) || []).find((x) => x.stream === stream);
  if (!st) return false;
  return [...(st.codecs || []), ...((st.recorder && st.recorder.codecs) || [])].some((c) => String(c).startsWith("mjpeg"));
}

class Player {
  constructor() {
    this.generation = 0;
    this.camera = null;
    this.stream = "main";
    this.sound = true;
    this.entries = [];
    this.hls = null;
    this.cursorBar = null;
    this.dayStart = 0;
    this.video = el("video", { controls: true, playsinline: true, preload: "auto" });
    this.title = el("strong");
    this.clock = el("span", { class: "mono" });
    this.note = el("p", { class: "muted", role: "status" });
    this.choice = el("select", { "aria-label": "Stream", onchange: () => {
      this.stream = this.choice.value;
      this.load(this.now());
    } });
    this.panel = el("section", { class: "panel player", hidden: true },
      el("div", { class: "head" }, this.title, this.choice, this.clock,
        el("span", { class: "spacer" }), el("button", { type: "button", onclick: () => this.close() }, "Close")),
      this.video, this.note);
    this.video.addEventListener("timeupdate", () => this.tick());
    this.video.addEventListener("ended", () => this.atEnd());
  }

  open(cam, at, dayStart, spans) {
    this.dayStart = dayStart;
    if (this.camera && this.camera.id === cam.id && this.entries.length) {
      this.seek(at);
      return;
    }
    this.camera = cam;
    this.sound = true;
    const streams = streamsOf(cam);
    const recorded = (s) => (spans[s] || []).length > 0;
    this.stream = recorded("sub") ? "sub" : recorded("main") ? "main" : streams.includes("sub") || hasSub(cam) ? "sub" : "main";
    this.choice.replaceChildren(...streams.map((s) => el("option", { value: s }, s)));
    this.choice.value = this.stream;
    this.title.textContent = cam.name || cam.id;
    this.panel.hidden = false;
    this.load(at);
    this.cursorBar = document.querySelector('.bar[data-camera="' + CSS.escape(cam.id) + '"]');
    this.moveCursor();
    this.panel.scrollIntoView({ block: "nearest" });
  }

  drop() {
    if (this.hls) {
      this.hls.destroy();
      this.hls = null;
    }
    this.video.pause();
    this.video.removeAttribute("src");
    this.video.load();
  }

  // The player's position (seconds) of a wall-clock moment (ms).
  positionOf(at) {
    const e = this.entries;
    if (!e.length) return 0;
    let pick = null;
    for (const x of e) if (x.start <= at) pick = x;
    if (!pick) return e[0].pos / 1000;
    return (pick.pos + Math.min(at - pick.start, pick.len)) / 1000;
  }

  // The wall-clock moment (ms) playing now, or NaN.
  now() {
    const cur = this.video.currentTime * 1000;
    let pick = null;
    for (const x of this.entries) if (x.pos <= cur) pick = x;
    if (pick) return pick.start + Math.min(Math.max(0, cur - pick.pos), pick.len);
    if (!this.hls && this.video.getStartDate) {
      const d = this.video.getStartDate().getTime();
      if (!isNaN(d)) return d + cur;
    }
    return this.entries.length ? this.entries[0].start : NaN;
  }

  async load(at) {
    const generation = ++this.generation;
    this.drop();
    this.entries = [];
    this.clock.textContent = "";  // no moment is known until the new entries are read
    this.moveCursor();
    this.note.textContent = "Loading…";
    this.note.className = "muted";
    if (mjpeg(this.camera, this.stream)) {
      // The API refuses such a playlist; asking would only be refused.
      this.fail("MJPEG recordings can't be played in a browser");
      return;
    }
    const from = new Date(this.dayStart).toISOString(), to = new Date(this.dayStart + DAY).toISOString();
    const url = "/api/v1/cameras/" + encodeURIComponent(this.camera.id) + "/hls/" + this.stream + "/index.m3u8?from=" +
      encodeURIComponent(from) + "&to=" + encodeURIComponent(to) + (this.sound ? "" : "&audio=0");
    let text;
    try {
      const res = await fetch(url, { credentials: "same-origin" });
      noteVersion(res);
      if (generation !== this.generation) return;
      if (!res.ok) {
        let msg = "HTTP " + res.status;
        try {
          const data = await res.json();
          if (data && data.error) msg = data.error;
        } catch (e) { /* keep the status */ }
        if (generation === this.generation) this.fail(msg);
        return;
      }
      text = await res.text();
    } catch (e) {
      if (generation === this.generation) this.fail(e.message);
      return;
    }
    if (generation !== this.generation) return;
    this.entries = playlistEntries(text);
    if (!this.entries.length) {
      this.fail("Nothing recorded that day.");
      return;
    }
    const startPosition = this.positionOf(isNaN(at) ? this.entries[0].start : at);
    const Hls = await loadHls();
    if (generation !== this.generation) return;
    if (Hls && Hls.isSupported()) {
      const hls = new Hls({ enableWorker: false, startPosition, maxBufferLength: 30, maxBufferHole: 0.5, preferManagedMediaSource: false });
      this.hls = hls;
      hls.on(Hls.Events.MANIFEST_PARSED, () => {
        if (generation !== this.generation) return;
        this.note.textContent = this.sound ? "" : "Without sound: the browser refused this recording's audio.";
        this.note.className = "muted";
        this.start();
      });
      hls.on(Hls.Events.ERROR, (_, data) => {
        if (generation !== this.generation || !data.fatal) return;
        const media = data.type === Hls.ErrorTypes.MEDIA_ERROR;
        if (this.sound && (media || data.details === "bufferAppendError")) {
          this.sound = false;
          this.load(this.now());
          return;
        }
        if (media || data.details === "manifestIncompatibleCodecsError") {
          const h265 = this.stream === "main" && Array.isArray(this.camera.streams) && this.camera.streams.length > 0;
          this.fail("This browser can't play this stream" + (h265 ? " (H.265?); try the sub stream." : "."));
        } else {
          this.fail("Playback failed: " + data.details);
        }
      });
      hls.loadSource(url);
      hls.attachMedia(this.video);
      return;
    }
    if (this.video.canPlayType("application/vnd.apple.mpegurl")) {
      this.video.src = url;
      this.video.addEventListener("loadedmetadata", () => {
        if (generation !== this.generation) return;
        this.video.currentTime = startPosition;
        this.note.textContent = "";
        this.start();
      }, { once: true });
      return;
    }
    this.fail("This browser can't play HLS.");
  }

  // A failed load leaves a stopped, empty player with the reason.
  fail(text) {
    this.drop();
    this.entries = [];
    this.clock.textContent = "";
    this.moveCursor();
    this.note.textContent = text;
    this.note.className = "error";
  }

  // Plays only while the panel is shown and part of the page.
  start() {
    if (this.panel.hidden || !this.panel.isConnected) return;
    const p = this.video.play();
    if (p && p.catch) p.catch(() => { /* the browser refused to start: left paused */ });
  }

  seek(at) {
    this.video.currentTime = this.positionOf(at);
    this.start();
  }

  tick() {
    const t = this.now();
    if (!isNaN(t)) this.clock.textContent = fmtTime(new Date(t));
    this.moveCursor();
  }

  moveCursor() {
    for (const c of document.querySelectorAll(".bar .cursor")) c.remove();
    if (!this.camera || !this.cursorBar || !this.cursorBar.isConnected) return;
    const t = this.now();
    if (isNaN(t)) return;  // no moment known yet
    this.cursorBar.appendChild(el("div", { class: "cursor", style: { left: share(t, this.dayStart) + "%" } }));
  }

  // Today's playlist ends at the last finished file: 5 s after its end, load
  // again from there to take in the files finished meanwhile.
  atEnd() {
    const last = this.entries[this.entries.length - 1];
    if (!last || Date.now() - (last.start + last.len) >= DAY) return;
    const generation = this.generation;
    setTimeout(() => {
      if (generation !== this.generation || !this.video.ended) return;
      this.load(last.start + last.len);
    }, 5000);
  }

  close() {
    this.generation++;
    this.drop();
    this.panel.hidden = true;
    for (const c of document.querySelectorAll(".bar .cursor")) c.remove();
    this.camera = null;
    this.entries = [];
  }
}

// ---------------------------------------------------------------- users

// The companion client app that the Devices and Network texts name.
const COMPANION_APP = "Orvane Mobile";

// A masked question of the page's own (a password never goes through the
// browser's prompt): the typed text, or null when cancelled or left empty.
function askSecret(question, label, action, autocomplete) {
  return modal((close) => {
    const input = el("input", { type: "password", autocomplete, "data-focus": true, "aria-label": label });
    return el("form", {
      method: "dialog",
      onsubmit: (e) => {
        e.preventDefault();
        if (input.value !== "") close(input.value);
      },
    },
      el("p", {}, question),
      el("label", {}, label, input),
      el("div", { class: "actions" },
        el("button", { type: "button", onclick: () => close(null) }, "Cancel"),
        el("button", { type: "submit", class: "primary" }, action)));
  });
}

// Runs a table button's change: the API's text as a notice on failure, the
// view drawn again from the address on success.
async function change(request, notice) {
  try {
    await request();
  } catch (e) {
    toast(e.message);
    return;
  }
  if (notice) toast(notice);
  route();
}

VIEWS.users = async () => {
  const generation = state.routing;
  const [users, cameras] = await Promise.all([api("GET", "/users"), api("GET", "/cameras")]);
  if (generation !== state.routing) return;
  const rows = users.map((u) => {
    const path = "/users/" + encodeURIComponent(u.id);
    const admin = u.role === "admin";
    return el("tr", {},
      el("td", {}, u.username),
      el("td", {}, u.role),
      el("td", {}, admin || !u.cameras || u.cameras.length === 0 ? "all" : u.cameras.join(", ")),
      el("td", { class: "warn" }, u.must_change_password ? "must change password" : ""),
      el("td", {}, el("div", { class: "row" },
        el("button", {
          type: "button", class: "small",
          onclick: async () => {
            const password = await askSecret("Temporary password for " + u.username +
              " (at least 10 characters). They will sign out everywhere and must change it.",
              "Temporary password", "Reset password", "new-password");
            if (password === null) return;
            change(() => api("PUT", path, { password }), "Password reset");
          },
        }, "Reset password"),
        el("button", { type: "button", class: "small", onclick: () => change(() => api("PUT", path, { role: admin ? "viewer" : "admin" })) },
          admin ? "Make viewer" : "Make admin"),
        el("button", {
          type: "button", class: "small",
          onclick: async () => {
            if (await ask("Delete user " + u.username + "?", "Delete")) change(() => api("DELETE", path));
          },
        }, "Delete"))));
  });
  const table = el("table", {},
    el("thead", {}, el("tr", {}, el("th", {}, "User"), el("th", {}, "Role"), el("th", {}, "Cameras"), el("th", {}, ""), el("th", {}, ""))),
    el("tbody", {}, rows));
  page("Users", el("section", { class: "panel" }, cards(table)), addUserForm(cameras));
};

function addUserForm(cameras) {
  const msg = el("p", { class: "error", role: "alert" });
  const boxes = cameras.map((c) => el("input", { type: "checkbox", value: c.id }));
  const form = el("form", {
    class: "panel single",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      const button = form.querySelector("button[type=submit]");
      button.disabled = true;
      try {
        await api("POST", "/users", {
          username: form.newname.value,
          password: form.newpassword.value,
          role: form.role.value,
          cameras: boxes.filter((b) => b.checked).map((b) => b.value),
        });
      } catch (err) {
        msg.textContent = err.message;
        button.disabled = false;
        return;
      }
      toast("User added");
      route();
    },
  },
    el("h2", {}, "Add user"),
    field("Username", { id: "newname", name: "newname", type: "text", autocomplete: "off", required: true }),
    field("Temporary password", { id: "newpassword", name: "newpassword", type: "password", autocomplete: "new-password", required: true, minlength: 10 }),
    el("label", { for: "role" }, "Role"),
    el("select", { id: "role", name: "role" }, el("option", { value: "viewer" }, "viewer"), el("option", { value: "admin" }, "admin")),
    el("fieldset", { class: "boxes" },
      el("legend", {}, "Cameras (viewer)"),
      cameras.map((c, i) => el("label", { class: "kind-box" }, boxes[i], c.name || c.id)),
      el("p", { class: "muted small" }, "None ticked: all cameras.")),
    msg,
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Add user")));
  return form;
}

// ---------------------------------------------------------------- settings: the tab frame

const SETTINGS_TABS = [
  ["storage", "Storage", true],
  ["recording", "Recording", true],
  ["network", "Network", true],
  ["security", "Security", true],
  ["devices", "Devices", false],
  ["display", "Display", false],
  ["system", "System", true],
];
const TABS = {};

VIEWS.settings = async (arg) => {
  const shown = SETTINGS_TABS.filter(([, , adminOnly]) => !adminOnly || isAdmin());
  const tab = shown.find(([id]) => id === arg) || shown[0];
  const nav = el("nav", { class: "tabs" }, shown.map(([id, label]) =>
    el("a", { href: "#/settings/" + id, class: id === tab[0] ? "active" : null }, label)));
  const body = el("div", {});
  const generation = state.routing;
  const parts = TABS[tab[0]] ? await TABS[tab[0]]() : [el("p", { class: "muted" }, tab[1] + " settings are not part of this version of the web interface yet.")];
  if (generation !== state.routing) return;
  append(body, parts);
  page("Settings", nav, body);
};

// ---------------------------------------------------------------- settings: devices

TABS.devices = async () => {
  const admin = isAdmin();
  const tokens = await api("GET", admin ? "/device-tokens" : "/tokens");
  const shownOnce = el("div", {});
  const msg = el("p", { class: "error", role: "alert" });
  const list = el("div", {});
  const draw = (items) => list.replaceChildren(tokenTable(items, admin));
  draw(tokens);
  const form = el("form", {
    class: "row",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      let made;
      try {
        made = await api("POST", "/tokens", { name: form.tokenname.value });
      } catch (err) {
        msg.textContent = err.message;
        return;
      }
      form.tokenname.value = "";
      shownOnce.replaceChildren(el("div", { class: "once" },
        el("p", {}, "Copy this token now; it is not shown again."),
        copyLine("Copy", made.token)));
      try {
        draw(await api("GET", admin ? "/device-tokens" : "/tokens"));
      } catch (err) {
        msg.textContent = err.message;
      }
    },
  },
    el("input", { id: "tokenname", name: "tokenname", type: "text", required: true, maxlength: 100, "aria-label": "Device name",
      placeholder: COMPANION_APP + " on the kitchen tablet" }),
    el("button", { type: "submit", class: "primary" }, "Create token"));
  return [el("section", { class: "panel" },
    el("p", {}, "A device token signs an app in without your password. For RTSPS, use your username and the token as the password. Revoke a token when a device is lost." +
      (admin ? " As an administrator you see every user's devices, including those an app signed in itself, and you can revoke any of them." : "")),
    form, msg, shownOnce, list)];
};

function tokenTable(tokens, admin) {
  if (tokens.length === 0) return el("p", { class: "muted" }, "No device tokens.");
  const me = state.user.username;
  const rows = tokens.map((t) => el("tr", {},
    el("td", {}, t.name),
    admin ? el("td", {}, t.username) : null,
    el("td", {}, fmtTime(t.created_at)),
    el("td", {}, fmtTime(t.last_used_at)),
    el("td", {}, el("button", {
      type: "button", class: "small",
      onclick: async () => {
        const other = admin && t.username !== me;
        const question = "Revoke " + t.name + (other ? " (" + t.username + ")" : "") + "? The device has to sign in again.";
        if (!(await ask(question, "Revoke"))) return;
        change(() => api("DELETE", (admin ? "/device-tokens/" : "/tokens/") + encodeURIComponent(t.id)));
      },
    }, "Revoke"))));
  return cards(el("table", {},
    el("thead", {}, el("tr", {}, el("th", {}, "Name"), admin ? el("th", {}, "User") : null, el("th", {}, "Created"), el("th", {}, "Last used"), el("th", {}, ""))),
    el("tbody", {}, rows)));
}

// ---------------------------------------------------------------- settings: display

const DATE_LABELS = {
  "": "As the browser's language",
  dmy: "24.10.2026 14:05:09",
  "dmy/": "24/10/2026 14:05:09",
  mdy: "10/24/2026 2:05:09 PM",
  iso: "2026-10-24 14:05:09",
};

TABS.display = async () => {
  const now = el("p", { class: "muted" });
  const showNow = () => { now.textContent = "Now: " + fmtTime(new Date()) + ". For this browser only."; };
  const choice = el("select", {
    id: "dateformat",
    onchange: () => {
      store("dateFormat", choice.value);
      showNow();
    },
  }, DATE_FORMATS.map((f) => el("option", { value: f }, DATE_LABELS[f])));
  choice.value = dateFormat();
  showNow();
  return [el("section", { class: "panel" },
    el("label", { for: "dateformat" }, "Dates and times"), el("div", {}, choice), now)];
};

// ---------------------------------------------------------------- settings: storage

const ROLE_LABELS = { record: "records (pool)", archive: "archive", mirror: "mirror" };
const FS_NAMES = { ext2: "ext2", ext3: "ext3", ext4: "ext4", xfs: "XFS", btrfs: "Btrfs", exfat: "exFAT", ntfs: "NTFS", vfat: "FAT32" };
const RECORDABLE_FS = ["ext2", "ext3", "ext4", "xfs", "btrfs", "exfat", "ntfs"];
const fsName = (t) => (t ? FS_NAMES[t] || t : "no file system");
const under = (path, mount) => path === mount || path.startsWith(mount.replace(/\/$/, "") + "/");

function driveTitle(d) {
  return (d.model || d.name) + " (" + fmtBytes(d.size_bytes) + ", " + String(d.transport || "").toUpperCase() + ")";
}

// A dialog that Escape does not close; close() removes it.
function blockingDialog(...content) {
  const dlg = el("dialog", { class: "blocking" }, content);
  dlg.addEventListener("cancel", (e) => e.preventDefault());
  document.body.appendChild(dlg);
  dlg.showModal();
  return { dlg, close: () => { dlg.close(); dlg.remove(); } };
}

// Runs `step` every `ms` while `node` is on the page; `step` returning false ends it.
function poll(node, ms, step) {
  const tick = async () => {
    if (!node.isConnected) return;
    let again = true;
    try { again = (await step()) !== false; } catch (e) { /* the next round asks again */ }
    if (again && node.isConnected) setTimeout(tick, ms);
  };
  setTimeout(tick, ms);
}

TABS.storage = async () => {
  const [storage, locations, disks, reindex] = await Promise.all([
    api("GET", "/storage"), api("GET", "/storage/locations"), api("GET", "/disks"), api("GET", "/storage/reindex")]);
  return [
    locationsSection(storage, locations),
    estimateSection(storage.estimate),
    drivesSection(disks, locations),
    otherFoldersSection(storage, locations),
    locations.length > 0 ? reindexSection(reindex) : null,
    databaseSection(storage),
  ];
};

function locationsSection(storage, locations) {
  const section = el("section", { class: "panel" }, el("h2", {}, "Folders for recordings"));
  if (!storage.available && locations.length > 0) {
    append(section, el("p", { class: "error" }, "No recordings folder is available, so nothing is being recorded: " + (storage.error || "")));
  }
  if (locations.length === 0) {
    append(section, el("p", { class: "muted" }, "No folders yet. Add one for recordings (a pool folder) below, before adding cameras."));
  } else {
    const rows = locations.map((l) => {
      const path = "/storage/locations/" + encodeURIComponent(l.id);
      const needed = l.needed_by || [];
      const locked = l.primary || needed.length > 0;
      const tip = needed.length > 0 ? needed.join(", ") + " would have nowhere else to record: tick Used for another pool folder (or add one) first, or stop their recording on the Cameras page." : null;
      const put = async (body) => {
        try {
          await api("PUT", path, body);
          toast("Saved");
        } catch (e) {
          toast(e.message);
          route();
        }
      };
      const role = el("select", { "aria-label": "Role of " + l.path, disabled: locked, title: tip, onchange: () => put({ role: role.value }) },
        Object.entries(ROLE_LABELS).map(([v, label]) => el("option", { value: v }, label)));
      role.value = l.role;
      const used = el("input", { type: "checkbox", "aria-label": "Used: " + l.path, checked: !!l.enabled, disabled: locked, title: tip,
        onchange: () => put({ enabled: used.checked }) });
      return el("tr", {},
        el("td", {}, el("div", { class: "mono" }, l.path),
          l.primary ? el("div", { class: "muted small" }, "The first recordings folder, always used") : null,
          l.recording && l.recording.length ? el("div", { class: "small" }, "Recording now: " + l.recording.join(", ")) : null,
          l.role === "record" && !l.enabled && l.segments > 0 ? el("div", { class: "warn small" }, "Not used: move its recordings into the pool below, then remove it") : null),
        el("td", {}, role),
        el("td", {}, used),
        el("td", {}, l.available ? fmtBytes(l.disk_free_bytes) + " free of " + fmtBytes(l.disk_total_bytes) : el("span", { class: "error" }, "not available")),
        el("td", {}, l.segments + " files, " + fmtBytes(l.bytes)),
        el("td", {}, el("button", {
          type: "button", class: "small", disabled: locked, title: tip,
          onclick: async () => {
            if (await ask("Stop using " + l.path + "? Its recordings stay there and remain playable while it is connected.", "Remove")) {
              change(() => api("DELETE", path), "Removed");
            }
          },
        }, "Remove")));
    });
    append(section, cards(el("table", { class: "locations" },
      el("thead", {}, el("tr", {}, ["Folder", "Role", "Used", "Drive", "Holds", ""].map((h) => el("th", {}, h)))),
      el("tbody", {}, rows))));
  }
  append(section, el("ul", { class: "muted small" },
    el("li", {}, "records (pool): each new recording goes to the present pool folder with the most free space."),
    el("li", {}, "archive: recordings older than the archive age move there."),
    el("li", {}, "mirror: a copy of every recording of the cameras set to it.")));

  const known = new Set(locations.map((l) => l.path));
  const free = (storage.volumes || []).filter((v) => !known.has(v.folder || v.path));
  const msg = el("p", { class: "error", role: "alert" });
  const form = el("form", {
    class: "row",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      try {
        await api("POST", "/storage/locations", { path: form.newpath.value, role: form.newrole.value });
      } catch (err) {
        msg.textContent = err.message;
        return;
      }
      toast("Added");
      route();
    },
  },
    el("input", { name: "newpath", type: "text", required: true, class: "mono wide", "aria-label": "Folder to add",
      placeholder: free.length ? free[0].folder || free[0].path : "/media/NVR/orvane-nvr" }),
    el("select", { name: "newrole", "aria-label": "Role of the new folder" }, Object.entries(ROLE_LABELS).map(([v, label]) => el("option", { value: v }, label))),
    el("button", { type: "submit", class: "primary" }, "Add folder"));
  append(section, [form, msg]);
  if (free.length) {
    append(section, el("div", { class: "row small" }, "Connected drives:", free.map((v) =>
      el("button", { type: "button", class: "small", onclick: () => { form.newpath.value = v.folder || v.path; } },
        (v.folder || v.path) + " (" + fmtBytes(v.free_bytes) + " free)"))));
  }
  return section;
}

function estimateSection(e) {
  const section = el("section", { class: "panel" }, el("h2", {}, "How long recordings are kept"));
  if (!e) {
    append(section, el("p", { class: "muted" }, "How long recordings are kept is estimated here after an hour of recording."));
    return section;
  }
  const over = e.measured_hours >= 23 ? "the last 24 hours" : "the last " + Math.max(1, Math.round(e.measured_hours)) + " hours, so far";
  append(section, el("p", {}, "Recording " + fmtBytes(e.bytes_per_day) + " a day (measured over " + over + "). The recording drives have room for " +
    fmtBytes(e.capacity_bytes) + " of recordings, above Keep free disk" +
    (e.space_days === null || e.space_days === undefined ? ", more than every camera's Keep recordings needs."
      : ": about " + fmtDays(e.space_days) + " of them, after which the oldest are deleted to make room.")));
  append(section, cards(el("table", {},
    el("thead", {}, el("tr", {}, ["Camera", "Per day", "Kept"].map((h) => el("th", {}, h)))),
    el("tbody", {}, (e.cameras || []).map((c) => el("tr", {},
      el("td", {}, c.name || c.id), el("td", {}, fmtBytes(c.bytes_per_day)),
      el("td", {}, fmtDays(c.kept_days) + (c.by_space ? " (space)" : " (Keep recordings)"))))))));
  append(section, el("p", { class: "muted small" }, "An estimate at the current rate. Recordings around kept events stay longer, and cameras that record to some folders only are counted as if they shared all of them."));
  return section;
}

function drivesSection(disks, locations) {
  const section = el("section", { class: "panel" });
  if (!disks.can_format && (disks.disks || []).length === 0) {
    section.hidden = true;
    return section;
  }
  const body = el("div", {});
  append(section, [el("h2", {}, "Drives"),
    el("p", { class: "muted" }, "Connected drives. Formatting one erases it and prepares it for recordings (ext4); then add it above. Unmount a drive before unplugging it."),
    body]);
  let shown = JSON.stringify(disks);
  body.replaceChildren(drivesTable(disks, locations));
  poll(section, 5000, async () => {
    if (document.querySelector("dialog")) return true;
    const fresh = await api("GET", "/disks");
    const text = JSON.stringify(fresh);
    if (text !== shown && section.isConnected && !document.querySelector("dialog")) {
      shown = text;
      body.replaceChildren(drivesTable(fresh, locations));
    }
    return true;
  });
  return section;
}

function drivesTable(disks, locations) {
  const list = disks.disks || [];
  if (list.length === 0) return el("p", { class: "muted" }, "No drives connected. Plug in a USB or NVMe drive; it appears here within a few seconds.");
  const rows = list.map((d) => {
    const parts = d.partitions || [];
    const several = parts.length > 1;
    const mounted = parts.filter((p) => p.mountpoint);
    const held = locations.filter((l) => mounted.some((p) => under(l.path, p.mountpoint)));
    let stateCell;
    if (held.length > 0) {
      stateCell = [el("div", {}, held.some((l) => l.enabled) ? "In use" : "Not used"),
        held.map((l) => el("div", { class: "small" }, ROLE_LABELS[l.role] + " folder " + l.path))];
    } else if (d.usable && mounted.length > 0) {
      stateCell = [el("div", {}, "Ready"), el("div", { class: "small" }, "add " + mounted[0].mountpoint + "/orvane-nvr above")];
    } else if (d.usable) {
      stateCell = "Not mounted";
    } else if (parts.length === 0) {
      stateCell = "Not formatted";
    } else {
      stateCell = "No file system the NVR can record to";
    }
    const cells = [
      el("td", { title: d.serial || null }, el("div", {}, d.model || d.name),
        el("div", { class: "muted small" }, fmtBytes(d.size_bytes) + ", " + String(d.transport || "").toUpperCase() + ", /dev/" + d.name)),
      el("td", {}, parts.length === 0 ? "empty" : parts.map((p) => el("div", {},
        (p.label ? "\u201c" + p.label + "\u201d " : "") + fsName(p.fs_type) + ", " + fmtBytes(p.size_bytes),
        p.mountpoint ? el("div", { class: "muted small mono" }, p.mountpoint) : null))),
      el("td", {}, stateCell),
    ];
    if (disks.can_format) {
      const reasons = [];
      const buttons = [];
      for (const p of parts) {
        if (p.mountpoint && p.mountpoint.startsWith("/media/")) {
          const why = d.unmount_blocked && d.unmount_blocked[p.name];
          if (why) reasons.push(why);
          buttons.push(el("button", {
            type: "button", class: "small", disabled: !!why, title: why ? "Can't be unmounted: " + why : null,
            onclick: async () => {
              if (!(await ask("Unmount " + p.mountpoint + "? It can then be unplugged safely. It is mounted again when plugged back in.", "Unmount"))) return;
              change(() => api("POST", "/disks/unmount", { name: p.name, serial: d.serial }), "Unmounted: " + driveTitle(d) + " can be unplugged");
            },
          }, several ? "Unmount " + p.name : "Unmount"));
        } else if (!p.mountpoint && RECORDABLE_FS.includes(p.fs_type)) {
          buttons.push(el("button", {
            type: "button", class: "small",
            onclick: () => change(() => api("POST", "/disks/mount", { name: p.name, serial: d.serial }), "Mounted"),
          }, several ? "Mount " + p.name : "Mount"));
        }
      }
      if (d.blocked) reasons.push(d.blocked);
      buttons.push(el("button", {
        type: "button", class: "small", disabled: !!d.blocked, title: d.blocked ? "Can't be formatted: " + d.blocked : null,
        onclick: () => formatDialog(d, list),
      }, "Format\u2026"));
      const first = reasons[0];
      cells.push(el("td", {}, el("div", { class: "row" }, buttons),
        first ? el("div", { class: "muted small" }, first.charAt(0).toUpperCase() + first.slice(1) + ".") : null));
    }
    return el("tr", {}, cells);
  });
  const heads = ["Drive", "Contents", "State"].concat(disks.can_format ? [""] : []);
  return cards(el("table", { class: "drives" }, el("thead", {}, el("tr", {}, heads.map((h) => el("th", {}, h)))), el("tbody", {}, rows)));
}

// "NVR", else "NVR2", "NVR3", ...: the first that no partition of another drive bears as its label.
function suggestedLabel(drive, all) {
  const taken = new Set();
  for (const d of all) {
    if (d.name === drive.name && d.serial === drive.serial) continue;
    for (const p of d.partitions || []) if (p.label) taken.add(p.label.toLowerCase());
  }
  if (!taken.has("nvr")) return "NVR";
  for (let n = 2; ; n++) if (!taken.has("nvr" + n)) return "NVR" + n;
}

function formatDialog(d, all) {
  const title = driveTitle(d);
  const name = el("input", { type: "text", id: "fmt-name", maxlength: 16, pattern: "[A-Za-z0-9_\\-]{1,16}", value: suggestedLabel(d, all), autocomplete: "off" });
  const confirm = el("input", { type: "text", id: "fmt-confirm", autocomplete: "off" });
  const password = el("input", { type: "password", id: "fmt-password", autocomplete: "current-password" });
  const msg = el("p", { class: "error", role: "alert" });
  const go = el("button", { type: "submit", class: "danger" }, "Erase and format");
  const ready = () => { go.disabled = !(confirm.value.trim() === "ERASE" && /^[A-Za-z0-9_-]{1,16}$/.test(name.value) && password.value !== ""); };
  for (const i of [name, confirm, password]) i.addEventListener("input", ready);
  ready();
  const parts = d.partitions || [];
  const open = () => modal((close) => el("form", {
    method: "dialog",
    onsubmit: (e) => {
      e.preventDefault();
      if (!go.disabled) close(true);
    },
  },
    el("h2", {}, "Format drive"),
    el("p", {}, title + ", /dev/" + d.name),
    parts.length ? [el("p", {}, "It contains:"), el("ul", {}, parts.map((p) => el("li", {},
      (p.label ? "\u201c" + p.label + "\u201d, " : "") + fsName(p.fs_type) + ", " + fmtBytes(p.size_bytes) + (p.mountpoint ? ", " + p.mountpoint : ""))))]
      : el("p", {}, "It has no partitions."),
    el("p", { class: "error" }, "All data on this drive will be erased: every partition and file on it. It cannot be recovered. Copy anything you want to keep elsewhere first."),
    el("p", {}, "It gets one ext4 partition for recordings, named as below (mounted at /media/<name>)."),
    el("label", { for: "fmt-name" }, "Name"), name,
    el("label", { for: "fmt-confirm" }, "Type ERASE to confirm"), confirm,
    el("label", { for: "fmt-password" }, "Your password"), password,
    msg,
    el("div", { class: "actions" }, el("button", { type: "button", onclick: () => close(false) }, "Cancel"), go)));
  const run = async () => {
    if (!(await open())) return;
    if (!(await ask("Last check: erase everything on " + title + "? This cannot be undone.", "Erase the drive"))) return;
    const wait = blockingDialog(el("h2", {}, "Formatting " + title), el("p", {}, "This takes up to a minute. Don't unplug the drive or leave this page."));
    let res;
    try {
      res = await api("POST", "/disks/format", { name: d.name, serial: d.serial, size_bytes: d.size_bytes, label: name.value, password: password.value });
    } catch (e) {
      wait.close();
      msg.textContent = e.message;
      run();
      return;
    }
    wait.close();
    toast("Formatted. Add " + res.path + " under Storage to record to it.");
    route();
  };
  run();
}

function moveText(m) {
  const tail = () => {
    const extra = [];
    if (m.skipped) extra.push(m.skipped + " skipped.");
    if (m.failed) extra.push(m.failed + " failed.");
    return extra.length ? " " + extra.join(" ") : "";
  };
  switch (m.state) {
    case "running": {
      const share = m.total > 0 ? Math.floor(((m.moved + m.skipped + m.failed) * 100) / m.total) : 0;
      return el("p", {}, "Moving: " + m.moved + " of " + m.total + " (" + fmtBytes(m.moved_bytes) + " of " + fmtBytes(m.total_bytes) + "), " + share + "%." + tail());
    }
    case "done": return el("p", { class: "ok" }, "Moved " + m.moved + " recordings (" + fmtBytes(m.moved_bytes) + ")." + tail());
    case "cancelled": return el("p", {}, "Cancelled after " + m.moved + " of " + m.total + " recordings." + tail());
    case "failed": return el("p", { class: "error" }, "Stopped after " + m.moved + " of " + m.total + " recordings: " + (m.error || "") + tail());
    default: return null;
  }
}

function otherFoldersSection(storage, locations) {
  const others = storage.other_folders || [];
  const move = storage.move && storage.move.state && storage.move.state !== "idle" ? storage.move : null;
  const section = el("section", { class: "panel" }, el("h2", {}, "Recordings in other folders"));
  if (others.length === 0 && !move) {
    section.hidden = true;
    return section;
  }
  const running = move && move.state === "running";
  append(section, el("p", { class: "muted" }, "Recordings in folders no longer used: pool folders with Used unticked, and folders recorded to before. " +
    "They remain playable while their drive is connected. Move them into the pool to empty a drive before removing it."));
  if (others.length) {
    append(section, cards(el("table", {},
      el("thead", {}, el("tr", {}, ["Folder", "Recordings", "Size", ""].map((h) => el("th", {}, h)))),
      el("tbody", {}, others.map((f) => el("tr", {}, el("td", { class: "mono" }, f.path), el("td", {}, String(f.segments)),
        el("td", {}, fmtBytes(f.bytes)), el("td", { class: f.available ? "" : "muted" }, f.available ? "connected" : "not connected, skipped")))))));
  }
  const progress = el("div", {});
  const show = (m) => {
    progress.replaceChildren();
    if (!m) return;
    append(progress, moveText(m));
    if (m.errors && m.errors.length) append(progress, el("ul", { class: "small" }, m.errors.map((e) => el("li", {}, e))));
  };
  show(move);
  const connected = others.filter((f) => f.available);
  const count = connected.reduce((n, f) => n + f.segments, 0);
  const pool = storage.recordings_dir || "the pool";
  const actions = el("div", { class: "row" },
    !running && connected.length ? el("button", {
      type: "button", class: "primary",
      onclick: async () => {
        if (!(await ask("Move " + count + " recordings to " + pool + "? They stay playable while they are moved; the originals are deleted after each copy.", "Move"))) return;
        change(() => api("POST", "/storage/move"));
      },
    }, "Move into the pool") : null,
    running ? el("button", { type: "button", onclick: () => change(() => api("DELETE", "/storage/move")) }, "Cancel") : null);
  append(section, [progress, actions]);
  if (running) {
    poll(section, 1000, async () => {
      const fresh = await api("GET", "/storage");
      if (!section.isConnected) return false;
      if (!fresh.move || fresh.move.state !== "running") {
        route();
        return false;
      }
      show(fresh.move);
      return true;
    });
  }
  return section;
}

function reindexSection(job) {
  const line = el("p", {});
  const button = el("button", {
    type: "button",
    onclick: async () => {
      button.disabled = true;
      try {
        show(await api("POST", "/storage/reindex"));
      } catch (e) {
        toast(e.message);
        button.disabled = false;
        return;
      }
      follow();
    },
  }, "Find recordings");
  const section = el("section", { class: "panel" }, el("h2", {}, "Find recordings"),
    el("p", { class: "muted" }, "Recordings in these folders that the NVR doesn't know, such as from before a reflash or from a restored backup, are added to the timeline. " +
      "Files changed in the last 10 minutes are left for next time."),
    line, button);
  const show = (j) => {
    line.className = "";
    button.disabled = j.state === "running";
    switch (j.state) {
      case "running": line.textContent = "Looking in " + (j.folder || "\u2026") + ": " + j.added + " found so far\u2026"; break;
      case "done": line.textContent = "Done " + fmtTime(j.finished_at) + ": " + j.added + (j.added === 1 ? " recording" : " recordings") + " added."; break;
      case "failed":
        line.className = "error";
        line.textContent = "Stopped after " + j.added + ": " + (j.error || "");
        break;
      default: line.textContent = "";
    }
  };
  const follow = () => poll(section, 2000, async () => {
    const j = await api("GET", "/storage/reindex");
    show(j);
    return j.state === "running";
  });
  show(job);
  if (job.state === "running") follow();
  return section;
}

// Where the database lies, and its move to the recordings drive and back:
// shown when it is off the system disk or can be moved.
function databaseSection(storage) {
  const db = storage.database;
  if (!db) return null;
  const onSystem = db.dir === db.default_dir;
  if (onSystem && !db.can_move) return null;
  const target = storage.database_target || "";
  const section = el("section", { class: "panel" }, el("h2", {}, "Database"),
    el("p", {}, "Database: " + db.dir + (onSystem ? " (system disk)" : "")));
  if (onSystem) {
    append(section, el("p", { class: "muted" }, "It holds the cameras, users and the recordings index, and is written to all the time, which wears out an SD card. " +
      (target ? "Move it to the recordings drive." : "Add a recordings folder on a drive first, then move it there.")));
  } else {
    append(section, el("p", { class: "muted" }, "Keep this drive connected: the NVR doesn't start without it. The master key and the certificate stay in " + db.default_dir));
  }
  if (db.note) append(section, el("p", { class: "error" }, db.note));
  if (!db.can_move) return section;
  const msg = el("p", { class: "error" });
  const to = onSystem ? "recordings" : "system";
  const question = onSystem
    ? "Move the database to " + target + "? The drive must then stay connected: the NVR doesn't start without it."
    : "Move the database back to " + db.default_dir + " on the system disk?";
  const button = el("button", {
    type: "button",
    disabled: onSystem && !target,
    onclick: async () => {
      if (!(await ask(question, "Move and restart"))) return;
      msg.textContent = "";
      try {
        await restarting("Moving the database. The NVR restarts; recording pauses for a few seconds.",
          () => api("POST", "/storage/database", { to }));
      } catch (e) {
        msg.textContent = e.message;
      }
    },
  }, onSystem ? "Move to the recordings drive" : "Move back to the system disk");
  append(section, [button, msg]);
  return section;
}

// ---------------------------------------------------------------- settings: recording

const RECORDING_FIELDS = [
  ["Keep recordings (days)", "default_retention_days", { min: 0, max: 3650, step: 1 }, "Default for cameras without their own; 0 keeps until space runs out."],
  ["Maximum storage (GB)", "max_storage_gb", { min: 0, step: "any" }, "0: no limit. Oldest recordings are deleted first."],
  ["Keep free disk (%)", "min_free_percent", { min: 0, max: 90, step: "any" }, ""],
  ["Segment length (s)", "segment_seconds", { min: 10, max: 600, step: 1 }, ""],
  ["Keep event footage (days)", "event_retention_days", { min: 0, max: 3650, step: 1 }, "0: off"],
  ["Event kinds kept", "event_kinds_kept", null, ""],
  ["Archive after (days)", "archive_after_days", { min: 0, max: 3650, step: 1 }, "0: never."],
  ["Shortest motion (s)", "min_motion_seconds", { min: 0, max: 600, step: "any" }, ""],
  ["Before an event (s)", "event_pre_seconds", { min: 0, max: 30, step: 1 }, ""],
  ["After an event (s)", "event_post_seconds", { min: 0, max: 600, step: 1 }, ""],
];
const KEPT_KINDS = ["person", "vehicle", "animal", "motion", "face", "package", "doorbell"];

TABS.recording = async () => {
  const [settings, info] = await Promise.all([api("GET", "/settings"), api("GET", "/info").catch(() => ({}))]);
  const numbers = {};
  const kinds = KEPT_KINDS.map((k) => el("input", { type: "checkbox", value: k, checked: (settings.event_kinds_kept || []).includes(k) }));
  const rows = RECORDING_FIELDS.map(([label, key, limits, hint]) => {
    if (!limits) {
      return el("fieldset", { class: "boxes" }, el("legend", {}, label),
        KEPT_KINDS.map((k, i) => el("label", { class: "kind-box" }, kinds[i], k)));
    }
    numbers[key] = el("input", Object.assign({ type: "number", id: "rec-" + key, value: settings[key] === undefined ? "" : String(settings[key]) }, limits));
    return [el("label", { for: "rec-" + key }, label), numbers[key], hint ? el("div", { class: "muted small" }, hint) : null];
  });
  const own = info.time_zone || "";
  let zones = [];
  try { zones = Intl.supportedValuesOf("timeZone"); } catch (e) { /* an older browser offers no list */ }
  const zoneList = el("datalist", { id: "zones" }, zones.map((z) => el("option", { value: z })));
  const zone = el("input", { type: "text", id: "rec-zone", list: "zones", value: settings.camera_time_zone || "", placeholder: own });
  const msg = el("p", { class: "error", role: "alert" });
  const form = el("form", {
    class: "panel single",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      const body = {};
      for (const [key, input] of Object.entries(numbers)) body[key] = input.value === "" ? 0 : Number(input.value);
      body.event_kinds_kept = kinds.filter((k) => k.checked).map((k) => k.value);
      body.camera_time_zone = zone.value.trim();
      try {
        await api("PUT", "/settings", body);
      } catch (err) {
        msg.textContent = err.message;
        return;
      }
      toast("Saved");
    },
  },
    rows,
    el("label", { for: "rec-zone" }, "Cameras' time zone"), zone, zoneList,
    el("div", { class: "muted small" }, "Empty: the NVR's own, " + own),
    msg,
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Save")));
  return [form];
};

// ---------------------------------------------------------------- settings: network

const portOf = (address) => String(address).slice(String(address).lastIndexOf(":") + 1);
const PIN_WARNING = COMPANION_APP + " and other clients that pinned the current fingerprint must accept the new one.";

TABS.network = async () => {
  const net = await api("GET", "/settings/network");
  const names = (net.tls_hostnames || []).join(", ");
  const https = el("input", { type: "text", id: "net-https", class: "mono", value: net.https_address || "" });
  const rtsps = el("input", { type: "text", id: "net-rtsps", class: "mono", value: net.rtsps_address || "" });
  const hosts = el("input", { type: "text", id: "net-hosts", value: names, placeholder: "nvr.example.home, 192.168.1.20" });
  const msg = el("p", { class: "error", role: "alert" });
  const form = el("form", {
    class: "panel single",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      const body = {
        https_address: https.value.trim(),
        rtsps_address: rtsps.value.trim(),
        tls_hostnames: hosts.value.split(/[\s,]+/).filter((h) => h !== ""),
      };
      const effects = [];
      const movedHTTPS = body.https_address !== (net.https_address || "");
      if (movedHTTPS) effects.push("This page moves to port " + portOf(body.https_address) + "; " + COMPANION_APP + " and other API clients must be given the new port.");
      if (body.rtsps_address !== (net.rtsps_address || "")) effects.push("Players get the new RTSPS port from the API; streams already playing continue.");
      const namesChanged = body.tls_hostnames.join("\n") !== (net.tls_hostnames || []).join("\n");
      if (namesChanged && !(net.certificate && net.certificate.uploaded)) {
        effects.push("A new certificate is generated, with a new fingerprint: " + COMPANION_APP + " and browsers must accept it again.");
      }
      if (effects.length === 0 && !namesChanged) return;
      if (effects.length && !(await ask(effects.join(" "), "Change"))) return;
      let res;
      try {
        res = await api("PUT", "/settings/network", body);
      } catch (err) {
        msg.textContent = err.message;
        return;
      }
      if (movedHTTPS) {
        const port = portOf(res.https_listening || body.https_address);
        toast("Moving to port " + port);
        location.href = "https://" + location.hostname + (port === "443" ? "" : ":" + port) + "/#/settings/network";
        return;
      }
      toast("Saved");
      route();
    },
  },
    el("label", { for: "net-https" }, "HTTPS address"), https, el("div", { class: "muted small" }, "Listening on " + (net.https_listening || "")),
    el("label", { for: "net-rtsps" }, "RTSPS address"), rtsps, el("div", { class: "muted small" }, "Listening on " + (net.rtsps_listening || "")),
    el("label", { for: "net-hosts" }, "Certificate names"), hosts,
    (net.fallback || []).map((f) => el("p", { class: "warn" }, f)),
    msg,
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Save")));
  return [form, certificateSection(net.certificate || {})];
};

function pemBox(id, label, hint) {
  const box = el("textarea", { id, rows: 6, class: "mono", spellcheck: "false" });
  const file = el("input", {
    type: "file", accept: ".pem,.crt,.cer,.key,text/plain", "aria-label": label + " file",
    onchange: async () => { if (file.files[0]) box.value = await file.files[0].text(); },
  });
  return { box, parts: [el("label", { for: id }, label), file, box, el("div", { class: "muted small" }, hint)] };
}

function certificateSection(c) {
  const cert = pemBox("cert-pem", "Upload certificate", "PEM, the server certificate first, then any intermediates.");
  const key = pemBox("cert-key", "Private key", "PEM, unencrypted. It is stored encrypted with the NVR's master key.");
  const msg = el("p", { class: "error", role: "alert" });
  const send = async (request, notice) => {
    msg.textContent = "";
    try {
      await request();
    } catch (err) {
      msg.textContent = err.message;
      return;
    }
    toast(notice);
    route();
  };
  return el("section", { class: "panel" }, el("h2", {}, "Certificate"),
    el("p", {}, (c.uploaded ? "Uploaded" : "Generated, self-signed") + ": " + (c.subject || "")),
    el("p", {}, "Valid until " + fmtTime(c.not_after) + " for " + (c.names || []).join(", ")),
    el("p", {}, "Fingerprint ", el("span", { class: "mono" }, c.fingerprint || "")),
    cert.parts, key.parts, msg,
    el("div", { class: "row" },
      el("button", {
        type: "button", class: "primary",
        onclick: async () => {
          if (!(await ask("Serve this certificate from now on? " + PIN_WARNING, "Upload"))) return;
          send(() => api("PUT", "/settings/certificate", { certificate: cert.box.value, key: key.box.value }), "Certificate changed");
        },
      }, "Upload"),
      c.uploaded ? el("button", {
        type: "button",
        onclick: async () => {
          if (!(await ask("Go back to the generated certificate? " + PIN_WARNING, "Use generated"))) return;
          send(() => api("DELETE", "/settings/certificate"), "Certificate changed");
        },
      }, "Use the generated certificate") : null));
}

// ---------------------------------------------------------------- settings: security

// A failed request for a helper setting counts as available with its error,
// so that a busy helper is reported in its own section only.
const helperSetting = (path) => api("GET", path).catch((e) => ({ available: true, failed: e.message }));

TABS.security = async () => {
  const [firewall, auto, ssh, power] = await Promise.all([
    helperSetting("/system/firewall"), helperSetting("/system/auto-updates"), helperSetting("/system/ssh"),
    api("GET", "/system/power").catch(() => ({}))]);
  if (!firewall.available && !auto.available && !ssh.available) {
    return [el("section", { class: "panel" }, el("p", {}, "These settings are on the Raspberry Pi image only."))];
  }
  const section = (title, setting, build) => el("section", { class: "panel" }, el("h2", {}, title),
    setting.failed ? el("p", { class: "error" }, setting.failed)
      : !setting.available ? el("p", { class: "muted" }, "On the Raspberry Pi image only.") : build(setting));
  return [
    section("Firewall", firewall, firewallForm),
    section("Automatic system updates", auto, (a) => autoUpdates(a, power)),
    section("SSH", ssh, sshForm),
  ];
};

function firewallForm(f) {
  const use = el("input", { type: "checkbox", id: "fw-on", checked: !!f.enabled });
  const list = el("textarea", { id: "fw-allowed", rows: 4, class: "mono", spellcheck: "false" });
  list.value = f.allowed && f.allowed.length ? f.allowed.join("\n") : f.suggested || "";
  const msg = el("p", { class: "error", role: "alert" });
  return [
    el("p", { class: f.enabled ? "ok" : "warn" }, f.enabled ? "On." : "Off: every address may connect. Recommended: turn it on for your own network."),
    el("p", {}, "Only these addresses and networks may connect to the NVR and to SSH. This page is used from " + (f.client_address || "") + ", which must be among them."),
    el("label", { class: "kind-box" }, use, "Use the firewall"),
    el("label", { for: "fw-allowed" }, "Allowed"), list,
    el("div", { class: "muted small" }, "One per line: an address (192.168.1.20) or a network (192.168.1.0/24, fd00::/8)."),
    msg,
    el("div", { class: "actions" }, el("button", {
      type: "button", class: "primary",
      onclick: async () => {
        const allowed = list.value.split(/[\s,]+/).filter((a) => a !== "");
        const question = use.checked
          ? "Allow connections only from " + allowed.join(", ") + "? Every other address is refused, SSH included."
          : "Turn the firewall off? Every address may connect then.";
        const password = await askPassword(question, "Save");
        if (password === null) return;
        msg.textContent = "";
        try {
          await api("PUT", "/system/firewall", { enabled: use.checked, allowed, password });
        } catch (e) {
          msg.textContent = e.message;
          return;
        }
        toast(use.checked ? "The firewall is on" : "The firewall is off");
        route();
      },
    }, "Save")),
  ];
}

function autoUpdates(a, power) {
  const box = el("div", {});
  const draw = (a) => {
    const parts = [];
    if (power.reboot_required) {
      const reasons = power.reboot_reasons && power.reboot_reasons.length ? " (" + power.reboot_reasons.join(", ") + ")" : "";
      parts.push(el("p", { class: "warn" }, "System updates installed since the Raspberry Pi started" + reasons + " take effect when it restarts. ",
        el("a", { href: "#/settings/system" }, "Restart it under Settings \u2192 System")));
    }
    if (a.changing) {
      parts.push(el("p", { class: "warn" }, (a.changing === "on" ? "Turning on" : "Turning off") +
        (a.changing === "on" && !a.installed ? ": installing unattended-upgrades, which takes a few minutes." : "\u2026")));
    } else {
      parts.push(el("p", { class: a.enabled ? "ok" : "warn" }, a.enabled ? "On." : "Off. Recommended: turn them on."));
    }
    parts.push(el("p", { class: "muted" }, "Debian's security and stable updates are installed daily, without restarting; those that need a restart take effect after one. The NVR's own updates are under System \u2192 Software."));
    if (a.last_run && !String(a.last_run).startsWith("0001")) parts.push(el("p", {}, "Last run " + fmtTime(a.last_run)));
    const msg = el("p", { class: "error", role: "alert" });
    if (!a.changing) {
      parts.push(el("button", {
        type: "button",
        onclick: async () => {
          msg.textContent = "";
          try {
            await api("PUT", "/system/auto-updates", { enabled: !a.enabled });
          } catch (e) {
            msg.textContent = e.message;
            return;
          }
          toast(!a.enabled ? "Automatic updates are on" : "Automatic updates are off");
          route();
        },
      }, a.enabled ? "Turn off" : "Turn on"));
    }
    parts.push(msg);
    box.replaceChildren(...parts);
  };
  draw(a);
  if (a.changing) {
    poll(box, 3000, async () => {
      const fresh = await api("GET", "/system/auto-updates");
      if (fresh.changing) return true;
      if (box.isConnected) draw(fresh);
      return false;
    });
  }
  return box;
}

function sshForm(c) {
  const user = c.user || "orvane";
  const use = el("input", { type: "checkbox", id: "ssh-on", checked: !!c.enabled });
  const keys = el("textarea", { id: "ssh-keys", rows: 4, class: "mono", spellcheck: "false", wrap: "off" });
  keys.value = (c.keys || []).join("\n");
  const msg = el("p", { class: "error", role: "alert" });
  let state;
  if (c.enabled) {
    state = el("p", { class: "ok" }, "On. Sign in with ", el("code", {}, "ssh " + user + "@" + location.hostname),
      c.running ? "" : " (the SSH server is not running)");
  } else if (c.running) {
    state = el("p", { class: "warn" }, "Off here, but the SSH server runs: it was turned on elsewhere, such as in Raspberry Pi Imager, and is left on.");
  } else {
    state = el("p", {}, "Off.");
  }
  return [
    state,
    el("p", { class: "muted" }, "The account " + user + " signs in with these keys only (no password) and may use sudo, so whoever holds one of them controls the whole Pi. Your public key is usually in ~/.ssh/id_ed25519.pub."),
    el("label", { class: "kind-box" }, use, "Allow SSH sign-in"),
    el("label", { for: "ssh-keys" }, "Public keys"), keys,
    msg,
    el("div", { class: "actions" }, el("button", {
      type: "button", class: "primary",
      onclick: async () => {
        msg.textContent = "";
        const list = keys.value.split("\n").map((k) => k.trim()).filter((k) => k !== "" && !k.startsWith("#"));
        if (use.checked && list.length === 0) {
          msg.textContent = "Add a public key first: the account has no password.";
          return;
        }
        const question = use.checked
          ? "Allow SSH sign-in as " + user + " with " + list.length + (list.length === 1 ? " key" : " keys") + "? Whoever holds one controls the whole Pi."
          : "Turn SSH sign-in off?";
        const password = await askPassword(question, "Save");
        if (password === null) return;
        try {
          await api("PUT", "/system/ssh", { enabled: use.checked, keys: list, password });
        } catch (e) {
          msg.textContent = e.message;
          return;
        }
        toast(use.checked ? "SSH sign-in is on" : "SSH sign-in is off");
        route();
      },
    }, "Save")),
  ];
}

// ---------------------------------------------------------------- settings: system and the restart wait

const OLDER_WARNING = "Going back can fail if the newer version changed the database in a way this one doesn't know: it then doesn't start, and the version running now is put back.";

async function uptime() {
  const st = await api("GET", "/status");
  return typeof st.uptime_seconds === "number" ? st.uptime_seconds : null;
}

// Waits through a restart: a dialog that cannot be dismissed, opened before
// the request that restarts the NVR. The page reloads on an answer after a
// failure or on a lower uptime than the last one seen.
async function restartWait(text, limitMs = 180000) {
  const status = el("p", { class: "muted" }, "Waiting for the NVR\u2026");
  const wait = blockingDialog(el("p", {}, text), status);
  let baseline = null;
  try { baseline = await uptime(); } catch (e) { baseline = null; }
  let failed = baseline === null;
  let timer = 0;
  let stopped = false;
  const started = Date.now();
  const tick = async () => {
    if (stopped) return;
    if (Date.now() - started >= limitMs) {
      status.className = "error";
      status.textContent = "The NVR has not come back yet. Reload this page in a while.";
      append(wait.dlg, el("div", { class: "actions" }, el("button", { type: "button", onclick: () => location.reload() }, "Reload")));
      return;
    }
    let now;
    try {
      now = await uptime();
    } catch (e) {
      failed = true;
      status.textContent = "Restarting\u2026";
      timer = setTimeout(tick, 2000);
      return;
    }
    if (stopped) return;
    if (failed || (now !== null && baseline !== null && now < baseline)) {
      stopped = true;
      location.reload();
      return;
    }
    baseline = now;
    timer = setTimeout(tick, 2000);
  };
  return {
    start: () => { timer = setTimeout(tick, 2000); },
    close: () => {
      stopped = true;
      clearTimeout(timer);
      wait.close();
    },
  };
}

// Sends the request that restarts the NVR inside the wait; a refusal closes the wait.
async function restarting(text, request, limitMs) {
  const wait = await restartWait(text, limitMs);
  try {
    await request();
  } catch (e) {
    wait.close();
    throw e;
  }
  wait.start();
}

function powerOffWait() {
  const status = el("p", { class: "muted" }, "Turning off\u2026");
  const wait = blockingDialog(el("p", {}, "Turning off the Raspberry Pi."), status);
  const tick = async () => {
    try {
      await api("GET", "/status");
    } catch (e) {
      status.textContent = "It is turning off. Wait until the green light stays off before unplugging the power; plug it in again to start it.";
      return;
    }
    setTimeout(tick, 2000);
  };
  setTimeout(tick, 2000);
  return wait;
}

TABS.system = async () => {
  const [update, power] = await Promise.all([
    api("GET", "/system/update").catch(() => ({ enabled: false, current: { version: state.info ? state.info.version : "" } })),
    api("GET", "/system/power").catch(() => ({ available: false }))]);
  const current = (update.current && update.current.version) || (state.info && state.info.version) || "";
  if (!update.enabled && !power.available) {
    return [el("section", { class: "panel" }, el("p", {}, "Version " + current + ". Updates are installed from here when the NVR runs as a service " +
      "(orvane-nvr service install) that may replace its own program file, or on the Raspberry Pi image."))];
  }
  const parts = [];
  if (update.enabled) parts.push(softwareSection(update));
  if (power.available) parts.push(powerSection(power));
  return parts;
};

function buildDate(t) {
  return t && !String(t).startsWith("0001") ? " (" + fmtDate(t) + ")" : "";
}

function softwareSection(u) {
  const section = el("section", { class: "panel" }, el("h2", {}, "Software"));
  const msg = el("p", { class: "error", role: "alert" });
  const current = u.current ? u.current.version : "";
  append(section, el("p", {}, "This is version " + current + buildDate(u.current && u.current.time) + "."));
  const last = u.last;
  if (last) {
    switch (last.state) {
      case "starting":
        append(section, el("p", {}, "Installed " + last.version + ". Checking that it keeps running\u2026"));
        poll(section, 5000, () => { route(); return false; });
        break;
      case "installed": append(section, el("p", { class: "ok" }, "Updated to " + last.version + " at " + fmtTime(last.at))); break;
      case "rolled back": append(section, el("p", { class: "error" }, "Version " + last.version + " did not keep running, so the previous version was put back: " + (last.error || ""))); break;
      case "failed": append(section, el("p", { class: "error" }, "Installing " + last.version + " failed: " + (last.error || ""))); break;
      default: break;
    }
  }
  const latest = u.latest;
  if (u.check_error) append(section, el("p", { class: "error" }, "Checking " + (u.url || "") + " failed: " + u.check_error));
  else if (latest && u.available) append(section, el("p", { class: "ok" }, "Version " + latest.version + buildDate(latest.time) + " is available."));
  else if (latest && u.older) append(section, el("p", { class: "warn" }, "The update server has version " + latest.version + ", which is older than this one."));
  else if (u.checked_at && !String(u.checked_at).startsWith("0001")) append(section, el("p", {}, "This is the latest version (checked " + fmtTime(u.checked_at) + ")."));
  if (u.previous) append(section, el("p", {}, "The version before the last update, " + u.previous + ", is kept for going back."));

  // Installs `what`; an answer saying the version is older asks once more and
  // sends again with older versions allowed.
  const install = async (what, older, send) => {
    const question = older
      ? what + " is older than the installed " + current + ". Install it anyway? " + OLDER_WARNING
      : "Install " + what + "? The NVR restarts, and recording pauses for a few seconds. If the new version doesn't keep running, the current one is put back.";
    if (!(await ask(question, older ? "Install the older version" : "Install"))) return;
    msg.textContent = "";
    try {
      await restarting("Installing " + what + "\u2026", () => send(older));
    } catch (e) {
      if (!older && e.data && e.data.older && e.data.version) {
        install("Version " + e.data.version, true, send);
        return;
      }
      msg.textContent = e.message;
    }
  };
  const file = el("input", {
    type: "file", accept: ".bin", hidden: true, "aria-label": "Update file",
    onchange: () => {
      const f = file.files[0];
      file.value = "";
      if (f) install(f.name, false, (older) => upload(f, older));
    },
  });
  const buttons = el("div", { class: "row" });
  if (latest && u.available) {
    append(buttons, el("button", { type: "button", class: "primary", onclick: () => install("Version " + latest.version, false, (older) => api("POST", "/system/update", { allow_older: older })) },
      "Install " + latest.version));
  } else if (latest && u.older) {
    append(buttons, el("button", { type: "button", onclick: () => install("Version " + latest.version, true, (older) => api("POST", "/system/update", { allow_older: older })) },
      "Install the older " + latest.version));
  }
  if (u.url) {
    append(buttons, el("button", {
      type: "button",
      onclick: async () => {
        msg.textContent = "";
        try {
          const fresh = await api("POST", "/system/update/check");
          section.replaceWith(softwareSection(fresh));
        } catch (e) {
          msg.textContent = e.message;
        }
      },
    }, "Check now"));
  }
  if (u.previous) {
    append(buttons, el("button", {
      type: "button",
      onclick: async () => {
        if (!(await ask("Go back to version " + u.previous + "? " + OLDER_WARNING, "Go back to " + u.previous))) return;
        msg.textContent = "";
        try {
          await restarting("Going back to version " + u.previous + "\u2026", () => api("POST", "/system/update/rollback", {}));
        } catch (e) {
          msg.textContent = e.message;
        }
      },
    }, "Go back to " + u.previous));
  }
  append(buttons, el("button", { type: "button", onclick: () => file.click() }, "Upload an update file\u2026"));
  append(section, [buttons, file, msg,
    el("p", { class: "muted small" }, u.url ? "Updates are checked daily at " + u.url : "Upload an update file (orvane-nvr-<version>-" + (u.platform || "") + ".bin) to install it."),
    el("p", { class: "small row" },
      el("a", { href: "/license.txt", target: "_blank", rel: "noopener" }, "License"),
      el("a", { href: "/third-party-notices.txt", target: "_blank", rel: "noopener" }, "Third-party software licenses"))]);
  return section;
}

// The update file itself as the body, not JSON.
async function upload(f, older) {
  const res = await fetch("/api/v1/system/update/upload" + (older ? "?allow_older=1" : ""), {
    method: "POST", credentials: "same-origin", body: f,
    headers: { "Content-Type": "application/octet-stream", "X-CSRF-Token": state.csrf },
  });
  noteVersion(res);
  let data;
  try { data = await res.json(); } catch (e) { data = {}; }
  if (data === null || typeof data !== "object") data = {};
  if (res.status === 401) {
    forget();
    route();
  }
  if (res.status < 200 || res.status > 299) throw new ApiError(data.error || res.statusText, res.status, data);
  return data;
}

function powerSection(power) {
  const msg = el("p", { class: "error", role: "alert" });
  const act = async (question, action, run) => {
    if (!(await ask(question, action))) return;
    msg.textContent = "";
    try {
      await run();
    } catch (e) {
      msg.textContent = e.message;
    }
  };
  const needed = !!power.reboot_required;
  const reasons = power.reboot_reasons && power.reboot_reasons.length ? " (" + power.reboot_reasons.join(", ") + ")" : "";
  return el("section", { class: "panel" }, el("h2", {}, "Restart"),
    needed ? el("p", { class: "warn" }, "System updates installed since the Raspberry Pi started" + reasons + " take effect when it restarts. Restart it below") : null,
    el("p", { class: "muted" }, "Recordings in progress are finished first, as on any stop."),
    el("div", { class: "row" },
      el("button", {
        type: "button",
        onclick: () => act("Restart the NVR? Recording stops until it is back, a few seconds.", "Restart the NVR",
          () => restarting("Restarting the NVR\u2026", () => api("POST", "/system/power", { action: "restart" }))),
      }, "Restart the NVR"),
      el("button", {
        type: "button", class: needed ? "primary" : null,
        onclick: () => act("Restart the Raspberry Pi? Recording stops until it is back, a minute or two.", "Restart the Raspberry Pi",
          () => restarting("Restarting the Raspberry Pi. This takes a minute or two\u2026", () => api("POST", "/system/power", { action: "reboot" }), 360000)),
      }, "Restart the Raspberry Pi"),
      el("button", {
        type: "button", class: "danger",
        onclick: () => act("Turn off the Raspberry Pi? Nothing is recorded until its power is unplugged and plugged in again; it can't be turned on from here.", "Turn off",
          async () => {
            await api("POST", "/system/power", { action: "poweroff" });
            powerOffWait();
          }),
      }, "Turn off the Raspberry Pi")),
    msg);
}

// ---------------------------------------------------------------- audit log

VIEWS.audit = async () => {
  const generation = state.routing;
  const entries = await api("GET", "/audit?limit=200");
  if (generation !== state.routing) return;
  const table = el("table", {},
    el("thead", {}, el("tr", {}, ["Time", "User", "From", "Action", "Detail"].map((h) => el("th", {}, h)))),
    el("tbody", {}, entries.map((e) => el("tr", {},
      el("td", {}, fmtTime(e.at)), el("td", {}, e.username), el("td", {}, e.remote), el("td", {}, e.action), el("td", {}, e.detail)))));
  page("Audit log", el("section", { class: "panel" }, cards(table)));
};

// ---------------------------------------------------------------- start

document.addEventListener("DOMContentLoaded", () => {
  $("signout").addEventListener("click", signOut);
  window.addEventListener("hashchange", route);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && state.user && !state.user.must_change_password) {
      api("GET", "/info").catch(() => {});
    }
  });
  route();
});
