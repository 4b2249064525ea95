// The Recordings timeline's day: its length, positions on the bars, event kinds.
import { pad2 } from "./format.js";
import { stored } from "./state.js";

export const KINDS = ["motion", "animal", "vehicle", "person", "other"];
export const kindOf = (k) => (KINDS.includes(k) ? k : "other");

export function shownKinds() {
  try {
    const v = JSON.parse(stored("eventKinds"));
    if (Array.isArray(v)) return new Set(v.filter((k) => KINDS.includes(k)));
  } catch (e) { /* default */ }
  return new Set(KINDS);
}

export function streamsOf(cam) {
  if (Array.isArray(cam.streams) && cam.streams.length) return cam.streams;
  return cam.sub_url ? ["main", "sub"] : ["main"];
}

export const DAY = 24 * 3600 * 1000;
export const share = (t, day) => Math.min(100, Math.max(0, ((t - day) / DAY) * 100));
export const isoDate = (d) => d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
export function fmtDuration(ms) {
  const s = Math.max(1, Math.round(ms / 1000));
  return s < 120 ? s + " s" : Math.round(s / 60) + " min";
}
