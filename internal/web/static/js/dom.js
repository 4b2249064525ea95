// Building the page: elements from data (text is always added as text,
// styles set property by property), notices, card tables, icons, copy buttons.

// ---------------------------------------------------------------- building the page

const SVG_NS = "http://www.w3.org/2000/svg";

export function append(parent, child) {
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
export function el(tag, attrs, ...children) {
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

export const $ = (id) => document.getElementById(id);
const main = () => $("main");

// Replaces the main area with the view's title and parts.
export function page(title, ...parts) {
  const m = main();
  m.replaceChildren(el("h1", {}, title));
  append(m, parts.filter((p) => p !== null && p !== undefined && p !== false && p !== ""));
  return m;
}

export function errorText(err) {
  return el("p", { class: "error" }, err && err.message !== undefined ? err.message : String(err));
}

let toastTimer = 0;
export function toast(text) {
  const t = $("toast");
  t.textContent = text;
  t.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove("show"), 3500);
}

// Labels each body cell with its column heading, for the narrow card layout.
export function cards(table) {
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

export function iconButton(icon, label, onclick, attrs) {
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

export function copyLine(label, text) {
  return el("div", { class: "copy" },
    el("button", { type: "button", class: "small", onclick: () => copyText(text) }, label),
    el("span", { class: "mono" }, text));
}

// Runs `step` every `ms` while `node` is on the page; `step` returning false ends it.
export function poll(node, ms, step) {
  const tick = async () => {
    if (!node.isConnected) return;
    let again = true;
    try { again = (await step()) !== false; } catch (e) { /* the next round asks again */ }
    if (again && node.isConnected) setTimeout(tick, ms);
  };
  setTimeout(tick, ms);
}
