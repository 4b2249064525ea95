// Dates, times, sizes and rates as the chosen display format writes them.
import { stored } from "./state.js";

// ---------------------------------------------------------------- formats

export const DATE_FORMATS = ["", "dmy", "dmy/", "mdy", "iso"];
export function dateFormat() {
  const f = stored("dateFormat");
  return DATE_FORMATS.includes(f) ? f : "";
}
export const pad2 = (n) => String(n).padStart(2, "0");

function asDate(t) {
  return t instanceof Date ? t : new Date(t);
}
export function fmtDate(t) {
  const d = asDate(t);
  switch (dateFormat()) {
    case "dmy": return pad2(d.getDate()) + "." + pad2(d.getMonth() + 1) + "." + d.getFullYear();
    case "dmy/": return pad2(d.getDate()) + "/" + pad2(d.getMonth() + 1) + "/" + d.getFullYear();
    case "mdy": return (d.getMonth() + 1) + "/" + d.getDate() + "/" + d.getFullYear();
    case "iso": return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate());
    default: return d.toLocaleDateString();
  }
}
export function fmtClock(t) {
  const d = asDate(t);
  switch (dateFormat()) {
    case "": return d.toLocaleTimeString();
    case "mdy": return d.toLocaleTimeString("en-US");
    default: return pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
  }
}
export function fmtTime(t) {
  if (!t || String(t).startsWith("0001")) return "–";
  const d = asDate(t);
  if (dateFormat() === "") return d.toLocaleString();
  return fmtDate(d) + " " + fmtClock(d);
}
export function fmtHM(t) {
  const d = asDate(t);
  switch (dateFormat()) {
    case "": return d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
    case "mdy": return d.toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit" });
    default: return pad2(d.getHours()) + ":" + pad2(d.getMinutes());
  }
}
export function fmtBytes(n) {
  if (!n) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return (i === 0 ? String(n) : n.toFixed(1)) + " " + units[i];
}
export function fmtUptime(s) {
  s = Math.max(0, Math.trunc(s));
  const d = Math.trunc(s / 86400), h = Math.trunc((s % 86400) / 3600), m = Math.trunc((s % 3600) / 60);
  if (d > 0) return d + " d " + h + " h";
  if (h > 0) return h + " h " + m + " min";
  return m + " min";
}
export function fmtDays(n) {
  const text = n >= 10 ? String(Math.round(n)) : String(Math.round(n * 10) / 10);
  return text + (Number(text) === 1 ? " day" : " days");
}
export function fmtBits(bytesPerSecond) {
  const bits = bytesPerSecond * 8;
  if (bits >= 100000000) return Math.round(bits / 1000000) + " Mbit/s";
  if (bits >= 1000000) return (bits / 1000000).toFixed(1).replace(/\.0$/, "") + " Mbit/s";
  return Math.round(bits / 1000) + " kbit/s";
}

// The companion client app that the Devices and Network texts name.
export const COMPANION_APP = "Orvane Mobile";
