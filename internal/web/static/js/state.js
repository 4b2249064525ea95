// The page's state: what it keeps in memory while loaded, and the little it
// keeps in the browser's storage.

// ---------------------------------------------------------------- state

export const state = {
  user: null,      // the signed-in user as the API gives it
  csrf: "",        // the session's CSRF value; never stored
  info: null,      // GET /api/v1/info, once per sign-in
  leave: null,     // what to stop when another view replaces the shown one
  version: "",     // the page version: the first X-Orvane-Version seen
  updateShown: false,
  routing: 0,      // advances on every routing, so late answers of an old view do nothing
};

export function isAdmin() {
  return !!state.user && state.user.role === "admin";
}

// ---------------------------------------------------------------- browser storage

export function stored(key) {
  try { return window.localStorage.getItem(key); } catch (e) { return null; }
}
export function store(key, value) {
  try { window.localStorage.setItem(key, value); } catch (e) { /* a browser that refuses storage keeps the defaults */ }
}

// Whether this browser may hold a session: the session cookie is out of the
// script's reach, so the page notes its own sign-ins and sign-outs in a
// cookie of its own, with the session cookie's reach (every port of the host)
// and longest life, and asks GET /api/v1/me only when a session may be in
// place, instead of asking on every visit and being refused.
export function maySignedIn() {
  return !navigator.cookieEnabled || document.cookie.split("; ").includes("signed_in=1");
}
export function noteSignedIn(on) {
  document.cookie = "signed_in=" + (on ? "1; Max-Age=604800" : "; Max-Age=0") + "; Path=/; Secure; SameSite=Strict";
}

export const VIEWS = {};

// Hides the event picture that may float over the page; the Recordings view
// sets what that means while it is shown.
let previewHider = () => {};
export function previewHide() {
  previewHider();
}
export function setPreviewHide(fn) {
  previewHider = fn;
}
