// The Users view ("#/users"), for administrators.
import { api } from "../js/api.js";
import { ask, askSecret } from "../js/dialogs.js";
import { cards, el, page, toast } from "../js/dom.js";
import { change, route } from "../js/route.js";
import { field } from "../js/signin.js";
import { VIEWS, state } from "../js/state.js";

// ---------------------------------------------------------------- users

VIEWS.users = async () => {
  const generation = state.routing;
  const [users, cameras] = await Promise.all([api("GET", "/users"), api("GET", "/cameras")]);
  if (generation !== state.routing) return;
  const rows = users.map((u) => {
    const path = "/users/" + encodeURIComponent(u.id);
    const admin = u.role === "admin";
    return el("tr", {},
      el("td", {}, u.username),
      el("td", {}, u.role),
      el("td", {}, admin || !u.cameras || u.cameras.length === 0 ? "all" : u.cameras.join(", ")),
      el("td", { class: "warn" }, u.must_change_password ? "must change password" : ""),
      el("td", {}, el("div", { class: "row" },
        el("button", {
          type: "button", class: "small",
          onclick: async () => {
            const password = await askSecret("Temporary password for " + u.username +
              " (at least 10 characters). They will sign out everywhere and must change it.",
              "Temporary password", "Reset password", "new-password");
            if (password === null) return;
            change(() => api("PUT", path, { password }), "Password reset");
          },
        }, "Reset password"),
        el("button", { type: "button", class: "small", onclick: () => change(() => api("PUT", path, { role: admin ? "viewer" : "admin" })) },
          admin ? "Make viewer" : "Make admin"),
        el("button", {
          type: "button", class: "small",
          onclick: async () => {
            if (await ask("Delete user " + u.username + "?", "Delete")) change(() => api("DELETE", path));
          },
        }, "Delete"))));
  });
  const table = el("table", {},
    el("thead", {}, el("tr", {}, el("th", {}, "User"), el("th", {}, "Role"), el("th", {}, "Cameras"), el("th", {}, ""), el("th", {}, ""))),
    el("tbody", {}, rows));
  page("Users", el("section", { class: "panel" }, cards(table)), addUserForm(cameras));
};

function addUserForm(cameras) {
  const msg = el("p", { class: "error", role: "alert" });
  const boxes = cameras.map((c) => el("input", { type: "checkbox", value: c.id }));
  const form = el("form", {
    class: "panel single",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      const button = form.querySelector("button[type=submit]");
      button.disabled = true;
      try {
        await api("POST", "/users", {
          username: form.newname.value,
          password: form.newpassword.value,
          role: form.role.value,
          cameras: boxes.filter((b) => b.checked).map((b) => b.value),
        });
      } catch (err) {
        msg.textContent = err.message;
        button.disabled = false;
        return;
      }
      toast("User added");
      route();
    },
  },
    el("h2", {}, "Add user"),
    field("Username", { id: "newname", name: "newname", type: "text", autocomplete: "off", required: true }),
    field("Temporary password", { id: "newpassword", name: "newpassword", type: "password", autocomplete: "new-password", required: true, minlength: 10 }),
    el("label", { for: "role" }, "Role"),
    el("select", { id: "role", name: "role" }, el("option", { value: "viewer" }, "viewer"), el("option", { value: "admin" }, "admin")),
    el("fieldset", { class: "boxes" },
      el("legend", {}, "Cameras (viewer)"),
      cameras.map((c, i) => el("label", { class: "kind-box" }, boxes[i], c.name || c.id)),
      el("p", { class: "muted small" }, "None ticked: all cameras.")),
    msg,
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Add user")));
  return form;
}
