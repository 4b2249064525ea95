// Settings → Security: firewall, automatic system updates and SSH access.
import { api } from "../js/api.js";
import { askPassword } from "../js/dialogs.js";
import { el, poll, toast } from "../js/dom.js";
import { fmtTime } from "../js/format.js";
import { route } from "../js/route.js";
import { TABS } from "./settings.js";

// ---------------------------------------------------------------- settings: security

// A failed request for a helper setting counts as available with its error,
// so that a busy helper is reported in its own section only.
const helperSetting = (path) => api("GET", path).catch((e) => ({ available: true, failed: e.message }));

TABS.security = async () => {
  const [firewall, auto, ssh, power] = await Promise.all([
    helperSetting("/system/firewall"), helperSetting("/system/auto-updates"), helperSetting("/system/ssh"),
    api("GET", "/system/power").catch(() => ({}))]);
  if (!firewall.available && !auto.available && !ssh.available) {
    return [el("section", { class: "panel" }, el("p", {}, "These settings are on the Raspberry Pi image only."))];
  }
  const section = (title, setting, build) => el("section", { class: "panel" }, el("h2", {}, title),
    setting.failed ? el("p", { class: "error" }, setting.failed)
      : !setting.available ? el("p", { class: "muted" }, "On the Raspberry Pi image only.") : build(setting));
  return [
    section("Firewall", firewall, firewallForm),
    section("Automatic system updates", auto, (a) => autoUpdates(a, power)),
    section("SSH", ssh, sshForm),
  ];
};

function firewallForm(f) {
  const use = el("input", { type: "checkbox", id: "fw-on", checked: !!f.enabled });
  const list = el("textarea", { id: "fw-allowed", rows: 4, class: "mono", spellcheck: "false" });
  list.value = f.allowed && f.allowed.length ? f.allowed.join("\n") : f.suggested || "";
  const msg = el("p", { class: "error", role: "alert" });
  return [
    el("p", { class: f.enabled ? "ok" : "warn" }, f.enabled ? "On." : "Off: every address may connect. Recommended: turn it on for your own network."),
    el("p", {}, "Only these addresses and networks may connect to the NVR and to SSH. This page is used from " + (f.client_address || "") + ", which must be among them."),
    el("label", { class: "kind-box" }, use, "Use the firewall"),
    el("label", { for: "fw-allowed" }, "Allowed"), list,
    el("div", { class: "muted small" }, "One per line: an address (192.168.1.20) or a network (192.168.1.0/24, fd00::/8)."),
    msg,
    el("div", { class: "actions" }, el("button", {
      type: "button", class: "primary",
      onclick: async () => {
        const allowed = list.value.split(/[\s,]+/).filter((a) => a !== "");
        const question = use.checked
          ? "Allow connections only from " + allowed.join(", ") + "? Every other address is refused, SSH included."
          : "Turn the firewall off? Every address may connect then.";
        const password = await askPassword(question, "Save");
        if (password === null) return;
        msg.textContent = "";
        try {
          await api("PUT", "/system/firewall", { enabled: use.checked, allowed, password });
        } catch (e) {
          msg.textContent = e.message;
          return;
        }
        toast(use.checked ? "The firewall is on" : "The firewall is off");
        route();
      },
    }, "Save")),
  ];
}

function autoUpdates(a, power) {
  const box = el("div", {});
  const draw = (a) => {
    const parts = [];
    if (power.reboot_required) {
      const reasons = power.reboot_reasons && power.reboot_reasons.length ? " (" + power.reboot_reasons.join(", ") + ")" : "";
      parts.push(el("p", { class: "warn" }, "System updates installed since the Raspberry Pi started" + reasons + " take effect when it restarts. ",
        el("a", { href: "#/settings/system" }, "Restart it under Settings \u2192 System")));
    }
    if (a.changing) {
      parts.push(el("p", { class: "warn" }, (a.changing === "on" ? "Turning on" : "Turning off") +
        (a.changing === "on" && !a.installed ? ": installing unattended-upgrades, which takes a few minutes." : "\u2026")));
    } else {
      parts.push(el("p", { class: a.enabled ? "ok" : "warn" }, a.enabled ? "On." : "Off. Recommended: turn them on."));
    }
    parts.push(el("p", { class: "muted" }, "Debian's security and stable updates are installed daily, without restarting; those that need a restart take effect after one. The NVR's own updates are under System \u2192 Software."));
    if (a.last_run && !String(a.last_run).startsWith("0001")) parts.push(el("p", {}, "Last run " + fmtTime(a.last_run)));
    const msg = el("p", { class: "error", role: "alert" });
    if (!a.changing) {
      parts.push(el("button", {
        type: "button",
        onclick: async () => {
          msg.textContent = "";
          try {
            await api("PUT", "/system/auto-updates", { enabled: !a.enabled });
          } catch (e) {
            msg.textContent = e.message;
            return;
          }
          toast(!a.enabled ? "Automatic updates are on" : "Automatic updates are off");
          route();
        },
      }, a.enabled ? "Turn off" : "Turn on"));
    }
    parts.push(msg);
    box.replaceChildren(...parts);
  };
  draw(a);
  if (a.changing) {
    poll(box, 3000, async () => {
      const fresh = await api("GET", "/system/auto-updates");
      if (fresh.changing) return true;
      if (box.isConnected) draw(fresh);
      return false;
    });
  }
  return box;
}

function sshForm(c) {
  const user = c.user || "orvane";
  const use = el("input", { type: "checkbox", id: "ssh-on", checked: !!c.enabled });
  const keys = el("textarea", { id: "ssh-keys", rows: 4, class: "mono", spellcheck: "false", wrap: "off" });
  keys.value = (c.keys || []).join("\n");
  const msg = el("p", { class: "error", role: "alert" });
  let state;
  if (c.enabled) {
    state = el("p", { class: "ok" }, "On. Sign in with ", el("code", {}, "ssh " + user + "@" + location.hostname),
      c.running ? "" : " (the SSH server is not running)");
  } else if (c.running) {
    state = el("p", { class: "warn" }, "Off here, but the SSH server runs: it was turned on elsewhere, such as in Raspberry Pi Imager, and is left on.");
  } else {
    state = el("p", {}, "Off.");
  }
  return [
    state,
    el("p", { class: "muted" }, "The account " + user + " signs in with these keys only (no password) and may use sudo, so whoever holds one of them controls the whole Pi. Your public key is usually in ~/.ssh/id_ed25519.pub."),
    el("label", { class: "kind-box" }, use, "Allow SSH sign-in"),
    el("label", { for: "ssh-keys" }, "Public keys"), keys,
    msg,
    el("div", { class: "actions" }, el("button", {
      type: "button", class: "primary",
      onclick: async () => {
        msg.textContent = "";
        const list = keys.value.split("\n").map((k) => k.trim()).filter((k) => k !== "" && !k.startsWith("#"));
        if (use.checked && list.length === 0) {
          msg.textContent = "Add a public key first: the account has no password.";
          return;
        }
        const question = use.checked
          ? "Allow SSH sign-in as " + user + " with " + list.length + (list.length === 1 ? " key" : " keys") + "? Whoever holds one controls the whole Pi."
          : "Turn SSH sign-in off?";
        const password = await askPassword(question, "Save");
        if (password === null) return;
        try {
          await api("PUT", "/system/ssh", { enabled: use.checked, keys: list, password });
        } catch (e) {
          msg.textContent = e.message;
          return;
        }
        toast(use.checked ? "SSH sign-in is on" : "SSH sign-in is off");
        route();
      },
    }, "Save")),
  ];
}
