// The Settings page's tab frame, with the Devices and Display tabs; the other
// tabs' modules are loaded when first shown.
import { api } from "../js/api.js";
import { ask } from "../js/dialogs.js";
import { append, cards, copyLine, el, page } from "../js/dom.js";
import { COMPANION_APP, DATE_FORMATS, dateFormat, fmtTime } from "../js/format.js";
import { change } from "../js/route.js";
import { VIEWS, isAdmin, state, store } from "../js/state.js";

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
export const TABS = {};
// The module of each tab other than Devices and Display, loaded when first shown.
const TAB_MODULES = {
  storage: "./storage.js",
  recording: "./recording.js",
  network: "./network.js",
  security: "./security.js",
  system: "./system.js",
};

VIEWS.settings = async (arg) => {
  const shown = SETTINGS_TABS.filter(([, , adminOnly]) => !adminOnly || isAdmin());
  const tab = shown.find(([id]) => id === arg) || shown[0];
  const nav = el("nav", { class: "tabs" }, shown.map(([id, label]) =>
    el("a", { href: "#/settings/" + id, class: id === tab[0] ? "active" : null }, label)));
  const body = el("div", {});
  const generation = state.routing;
  if (TAB_MODULES[tab[0]]) await import(TAB_MODULES[tab[0]]);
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
