// Settings → Recording: the global recording settings.
import { api } from "../js/api.js";
import { el, toast } from "../js/dom.js";
import { TABS } from "./settings.js";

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
