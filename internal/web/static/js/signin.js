// Signing in, the first administrator's password, the password change and
// signing out.
import { api, forget } from "./api.js";
import { el, page, toast } from "./dom.js";
import { go, route } from "./route.js";
import { VIEWS, noteSignedIn, state } from "./state.js";

// ---------------------------------------------------------------- sign-in, setup, password, sign-out

export function field(label, attrs) {
  const input = el("input", attrs);
  return [el("label", { for: attrs.id }, label), input];
}

export function showSignIn() {
  const msg = el("p", { class: "error", role: "alert" });
  const form = el("form", {
    class: "panel single",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      const button = form.querySelector("button");
      button.disabled = true;
      try {
        const res = await api("POST", "/login", { username: form.username.value, password: form.password.value });
        signedIn(res);
        go(res.user.must_change_password ? "#/password" : "#/status");
      } catch (err) {
        msg.textContent = err.message;
        button.disabled = false;
      }
    },
  },
    field("Username", { id: "username", name: "username", type: "text", autocomplete: "username", required: true }),
    field("Password", { id: "password", name: "password", type: "password", autocomplete: "current-password", required: true }),
    msg,
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Sign in")));
  page("Sign in", form);
  form.username.focus();
}

function signedIn(res) {
  state.user = res.user;
  state.csrf = res.csrf_token || "";
  state.info = null;
  noteSignedIn(true);
}

export function showSetup(username) {
  const msg = el("p", { class: "error", role: "alert" });
  const form = el("form", {
    class: "panel single",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      if (form.password.value !== form.repeat.value) {
        msg.textContent = "The passwords differ.";
        return;
      }
      try {
        const res = await api("POST", "/setup", { password: form.password.value });
        signedIn(res);
        go("#/status");
      } catch (err) {
        msg.textContent = err.message;
      }
    },
  },
    el("p", {}, "Choose the password of the administrator account, ", el("strong", {}, username),
      ". You sign in with it from now on."),
    el("input", { type: "text", name: "username", autocomplete: "username", value: username, hidden: true }),
    field("Password", { id: "password", name: "password", type: "password", autocomplete: "new-password", minlength: 10, required: true }),
    field("Repeat password", { id: "repeat", name: "repeat", type: "password", autocomplete: "new-password", minlength: 10, required: true }),
    msg,
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Create administrator")));
  page("Welcome to Orvane-NVR", form);
  form.password.focus();
}

VIEWS.password = async () => {
  const msg = el("p", { class: "error", role: "alert" });
  const form = el("form", {
    class: "panel single",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      if (form.new_password.value !== form.repeat.value) {
        msg.textContent = "The new passwords differ.";
        return;
      }
      try {
        await api("POST", "/me/password", { current_password: form.current.value, new_password: form.new_password.value });
        state.user.must_change_password = false;
        toast("Password changed");
        go("#/status");
      } catch (err) {
        msg.textContent = err.message;
      }
    },
  },
    state.user.must_change_password ? el("p", { class: "warn" }, "Choose your own password before continuing.") : null,
    el("input", { type: "text", name: "username", autocomplete: "username", value: state.user.username, hidden: true }),
    field("Current password", { id: "current", name: "current", type: "password", autocomplete: "current-password", required: true }),
    field("New password", { id: "new_password", name: "new_password", type: "password", autocomplete: "new-password", minlength: 10, required: true }),
    field("Repeat new password", { id: "repeat", name: "repeat", type: "password", autocomplete: "new-password", minlength: 10, required: true }),
    msg,
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Change password")));
  page("Change password", form);
};

export async function signOut() {
  try { await api("POST", "/logout"); } catch (e) { /* already signed out */ }
  forget();
  history.replaceState(null, "", location.pathname + location.search);
  route();
}
