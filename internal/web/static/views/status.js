// The Status view ("#/status", the start page).
import { api } from "../js/api.js";
import { loadPanel } from "../js/charts.js";
import { ask } from "../js/dialogs.js";
import { append, cards, copyLine, el, iconButton, page, toast } from "../js/dom.js";
import { fmtBytes, fmtDays, fmtTime, fmtUptime } from "../js/format.js";
import { route } from "../js/route.js";
import { VIEWS, isAdmin, state } from "../js/state.js";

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
