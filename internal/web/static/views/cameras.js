// The camera list ("#/cameras") with the cameras' live RTSPS addresses.
import { api } from "../js/api.js";
import { hasSub, rtspsURL } from "../js/cameras.js";
import { append, cards, copyLine, el, iconButton, page } from "../js/dom.js";
import { VIEWS, isAdmin, state } from "../js/state.js";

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
