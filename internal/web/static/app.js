// Orvane-NVR web interface: one page, no framework, no build step: this module
// and the modules under js/ and views/ that it loads, as the browser finds them.
// Everything it shows comes from the JSON API under /api/v1/. The content policy
// allows no inline script and no style attribute: elements are built through the
// DOM, text is always added as text, and styles are set property by property.
import { api } from "./js/api.js";
import { $ } from "./js/dom.js";
import { route } from "./js/route.js";
import { signOut } from "./js/signin.js";
import { state } from "./js/state.js";

// ---------------------------------------------------------------- start

document.addEventListener("DOMContentLoaded", () => {
  $("signout").addEventListener("click", signOut);
  window.addEventListener("hashchange", route);
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible" && state.user && !state.user.must_change_password) {
      api("GET", "/info").catch(() => {});
    }
  });
  route();
});
