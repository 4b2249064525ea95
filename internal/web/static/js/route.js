// Routing: the "#/" address chooses the view; each view's module is loaded when
// the view is first shown.
import { api } from "./api.js";
import { $, errorText, page, toast } from "./dom.js";
import { showSetup, showSignIn } from "./signin.js";
import { VIEWS, isAdmin, maySignedIn, noteSignedIn, previewHide, state } from "./state.js";

// ---------------------------------------------------------------- routing

// The module of each view: loaded when the view is first shown, it puts its
// function into VIEWS.
const MODULES = {
  password: "./signin.js",
  status: "../views/status.js",
  cameras: "../views/cameras.js",
  recordings: "../views/recordings.js",
  users: "../views/users.js",
  settings: "../views/settings.js",
  audit: "../views/audit.js",
};

// Goes to a "#" address and shows it once: a changed address routes through
// its hashchange event, an unchanged one here.
export function go(hash) {
  if (location.hash === hash) route();
  else location.hash = hash;
}
// Stops what the shown view runs (players, polls) before another takes its place.
export function leaveView() {
  if (state.leave) {
    const stop = state.leave;
    state.leave = null;
    try { stop(); } catch (e) { /* the view is going anyway */ }
  }
  previewHide();
}

export async function route() {
  const generation = ++state.routing;
  leaveView();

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
  // The administrators' views are shown to anyone who types their address:
  // the API's refusal becomes the Error page, which says why.
  else if (!MODULES[name]) name = "status";
  for (const a of document.querySelectorAll("#nav a")) a.classList.toggle("active", a.dataset.view === name);

  try {
    if (name === "cameras" && arg && isAdmin()) {
      const { cameraEditor } = await import("../views/editor.js");
      if (generation !== state.routing) return;
      await cameraEditor(arg);
    } else {
      await import(MODULES[name]);
      if (generation !== state.routing) return;
      await VIEWS[name](arg);
    }
  } catch (e) {
    if (state.user && generation === state.routing) page("Error", errorText(e));
  }
}

// Runs a table button's change: the API's text as a notice on failure, the
// view drawn again from the address on success.
export async function change(request, notice) {
  try {
    await request();
  } catch (e) {
    toast(e.message);
    return;
  }
  if (notice) toast(notice);
  route();
}
