// The API client: every request under /api/v1/, the version watch, and what a
// 401 means for the page.
import { el } from "./dom.js";
import { route } from "./route.js";
import { noteSignedIn, state } from "./state.js";

// ---------------------------------------------------------------- the API client

export function noteVersion(res) {
  const v = res.headers.get("X-Orvane-Version");
  if (!v) return;
  if (!state.version) {
    state.version = v;
    return;
  }
  if (v !== state.version && !state.updateShown) {
    state.updateShown = true;
    document.body.prepend(el("div", { class: "update-bar", role: "status" },
      el("span", {}, "Orvane-NVR was updated to " + v + ". Reload the page to use the new version."),
      el("button", { type: "button", onclick: () => location.reload() }, "Reload")));
  }
}

export class ApiError extends Error {
  constructor(message, status, data) {
    super(message);
    this.status = status;
    this.data = data;
  }
}

export async function api(method, path, body) {
  const headers = {};
  const init = { method, credentials: "same-origin", headers };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  if (method !== "GET" && state.csrf) headers["X-CSRF-Token"] = state.csrf;
  const res = await fetch("/api/v1" + path, init);
  noteVersion(res);
  if (res.status === 204) return undefined;
  let data;
  try { data = await res.json(); } catch (e) { data = {}; }
  if (data === null || typeof data !== "object") data = Array.isArray(data) ? data : {};
  if (res.status === 401 && path !== "/login" && path !== "/me") {
    forget();
    route();
    throw new ApiError(data.error || "signed out", 401, data);
  }
  if (res.status < 200 || res.status > 299) throw new ApiError(data.error || res.statusText, res.status, data);
  return data;
}

export function forget() {
  state.user = null;
  state.csrf = "";
  state.info = null;
  noteSignedIn(false);
}
