// The camera editor ("#/cameras/new" and "#/cameras/<id>"), for administrators.
import { api } from "../js/api.js";
import { ask } from "../js/dialogs.js";
import { el, page, toast } from "../js/dom.js";
import { fmtTime } from "../js/format.js";
import { state } from "../js/state.js";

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

export async function cameraEditor(arg) {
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
