// Settings → System: program updates, restart and power-off.
import { ApiError, api, forget, noteVersion } from "../js/api.js";
import { ask } from "../js/dialogs.js";
import { append, el, poll } from "../js/dom.js";
import { fmtDate, fmtTime } from "../js/format.js";
import { powerOffWait, restarting } from "../js/restart.js";
import { route } from "../js/route.js";
import { state } from "../js/state.js";
import { TABS } from "./settings.js";

// ---------------------------------------------------------------- settings: system and the restart wait

const OLDER_WARNING = "Going back can fail if the newer version changed the database in a way this one doesn't know: it then doesn't start, and the version running now is put back.";

TABS.system = async () => {
  const [update, power] = await Promise.all([
    api("GET", "/system/update").catch(() => ({ enabled: false, current: { version: state.info ? state.info.version : "" } })),
    api("GET", "/system/power").catch(() => ({ available: false }))]);
  const current = (update.current && update.current.version) || (state.info && state.info.version) || "";
  if (!update.enabled && !power.available) {
    // Only Windows has a service command; elsewhere the appliance's system
    // helper installs updates and restarts, as the manual's page tells.
    const where = String(update.platform || "").startsWith("windows-")
      ? "Updates are installed from here when the NVR runs as a service (orvane-nvr service install) that may replace its own program file."
      : "Updates, restarts and power off work from here on the appliance: the Raspberry Pi image, or a Debian machine " +
        "set up with the system helper as the manual's page \u201cThe appliance and its helper\u201d (docs/appliance.md) tells.";
    return [el("section", { class: "panel" }, el("p", {}, "Version " + current + ". " + where), licenceLinks())];
  }
  const parts = [];
  if (update.enabled) parts.push(softwareSection(update));
  else parts.push(el("section", { class: "panel" }, el("p", {}, "Version " + current + "."), licenceLinks()));
  if (power.available) parts.push(powerSection(power));
  return parts;
};

function buildDate(t) {
  return t && !String(t).startsWith("0001") ? " (" + fmtDate(t) + ")" : "";
}

function softwareSection(u) {
  const section = el("section", { class: "panel" }, el("h2", {}, "Software"));
  const msg = el("p", { class: "error", role: "alert" });
  const current = u.current ? u.current.version : "";
  append(section, el("p", {}, "This is version " + current + buildDate(u.current && u.current.time) + "."));
  const last = u.last;
  if (last) {
    switch (last.state) {
      case "starting":
        append(section, el("p", {}, "Installed " + last.version + ". Checking that it keeps running\u2026"));
        poll(section, 5000, () => { route(); return false; });
        break;
      case "installed": append(section, el("p", { class: "ok" }, "Updated to " + last.version + " at " + fmtTime(last.at))); break;
      case "rolled back": append(section, el("p", { class: "error" }, "Version " + last.version + " did not keep running, so the previous version was put back: " + (last.error || ""))); break;
      case "failed": append(section, el("p", { class: "error" }, "Installing " + last.version + " failed: " + (last.error || ""))); break;
      default: break;
    }
  }
  const latest = u.latest;
  if (u.check_error) append(section, el("p", { class: "error" }, "Checking " + (u.url || "") + " failed: " + u.check_error));
  else if (latest && u.available) append(section, el("p", { class: "ok" }, "Version " + latest.version + buildDate(latest.time) + " is available."));
  else if (latest && u.older) append(section, el("p", { class: "warn" }, "The update server has version " + latest.version + ", which is older than this one."));
  else if (u.checked_at && !String(u.checked_at).startsWith("0001")) append(section, el("p", {}, "This is the latest version (checked " + fmtTime(u.checked_at) + ")."));
  if (u.previous) append(section, el("p", {}, "The version before the last update, " + u.previous + ", is kept for going back."));

  // Installs `what`; an answer saying the version is older asks once more and
  // sends again with older versions allowed.
  const install = async (what, older, send) => {
    const question = older
      ? what + " is older than the installed " + current + ". Install it anyway? " + OLDER_WARNING
      : "Install " + what + "? The NVR restarts, and recording pauses for a few seconds. If the new version doesn't keep running, the current one is put back.";
    if (!(await ask(question, older ? "Install the older version" : "Install"))) return;
    msg.textContent = "";
    try {
      await restarting("Installing " + what + "\u2026", () => send(older));
    } catch (e) {
      if (!older && e.data && e.data.older && e.data.version) {
        install("Version " + e.data.version, true, send);
        return;
      }
      msg.textContent = e.message;
    }
  };
  const file = el("input", {
    type: "file", accept: ".bin", hidden: true, "aria-label": "Update file",
    onchange: () => {
      const f = file.files[0];
      file.value = "";
      if (f) install(f.name, false, (older) => upload(f, older));
    },
  });
  const buttons = el("div", { class: "row" });
  if (latest && u.available) {
    append(buttons, el("button", { type: "button", class: "primary", onclick: () => install("Version " + latest.version, false, (older) => api("POST", "/system/update", { allow_older: older })) },
      "Install " + latest.version));
  } else if (latest && u.older) {
    append(buttons, el("button", { type: "button", onclick: () => install("Version " + latest.version, true, (older) => api("POST", "/system/update", { allow_older: older })) },
      "Install the older " + latest.version));
  }
  if (u.url) {
    append(buttons, el("button", {
      type: "button",
      onclick: async () => {
        msg.textContent = "";
        try {
          const fresh = await api("POST", "/system/update/check");
          section.replaceWith(softwareSection(fresh));
        } catch (e) {
          msg.textContent = e.message;
        }
      },
    }, "Check now"));
  }
  if (u.previous) {
    append(buttons, el("button", {
      type: "button",
      onclick: async () => {
        if (!(await ask("Go back to version " + u.previous + "? " + OLDER_WARNING, "Go back to " + u.previous))) return;
        msg.textContent = "";
        try {
          await restarting("Going back to version " + u.previous + "\u2026", () => api("POST", "/system/update/rollback", {}));
        } catch (e) {
          msg.textContent = e.message;
        }
      },
    }, "Go back to " + u.previous));
  }
  append(buttons, el("button", { type: "button", onclick: () => file.click() }, "Upload an update file\u2026"));
  append(section, [buttons, file, msg,
    el("p", { class: "muted small" }, u.url ? "Updates are checked daily at " + u.url : "Upload an update file (orvane-nvr-<version>-" + (u.platform || "") + ".bin) to install it."),
    licenceLinks()]);
  return section;
}

function licenceLinks() {
  return el("p", { class: "small row" },
    el("a", { href: "/license.txt", target: "_blank", rel: "noopener" }, "License"),
    el("a", { href: "/third-party-notices.txt", target: "_blank", rel: "noopener" }, "Third-party software licenses"));
}

// The update file itself as the body, not JSON.
async function upload(f, older) {
  const res = await fetch("/api/v1/system/update/upload" + (older ? "?allow_older=1" : ""), {
    method: "POST", credentials: "same-origin", body: f,
    headers: { "Content-Type": "application/octet-stream", "X-CSRF-Token": state.csrf },
  });
  noteVersion(res);
  let data;
  try { data = await res.json(); } catch (e) { data = {}; }
  if (data === null || typeof data !== "object") data = {};
  if (res.status === 401) {
    forget();
    route();
  }
  if (res.status < 200 || res.status > 299) throw new ApiError(data.error || res.statusText, res.status, data);
  return data;
}

function powerSection(power) {
  const msg = el("p", { class: "error", role: "alert" });
  const act = async (question, action, run) => {
    if (!(await ask(question, action))) return;
    msg.textContent = "";
    try {
      await run();
    } catch (e) {
      msg.textContent = e.message;
    }
  };
  const needed = !!power.reboot_required;
  const reasons = power.reboot_reasons && power.reboot_reasons.length ? " (" + power.reboot_reasons.join(", ") + ")" : "";
  return el("section", { class: "panel" }, el("h2", {}, "Restart"),
    needed ? el("p", { class: "warn" }, "System updates installed since the Raspberry Pi started" + reasons + " take effect when it restarts. Restart it below") : null,
    el("p", { class: "muted" }, "Recordings in progress are finished first, as on any stop."),
    el("div", { class: "row" },
      el("button", {
        type: "button",
        onclick: () => act("Restart the NVR? Recording stops until it is back, a few seconds.", "Restart the NVR",
          () => restarting("Restarting the NVR\u2026", () => api("POST", "/system/power", { action: "restart" }))),
      }, "Restart the NVR"),
      el("button", {
        type: "button", class: needed ? "primary" : null,
        onclick: () => act("Restart the Raspberry Pi? Recording stops until it is back, a minute or two.", "Restart the Raspberry Pi",
          () => restarting("Restarting the Raspberry Pi. This takes a minute or two\u2026", () => api("POST", "/system/power", { action: "reboot" }), 360000)),
      }, "Restart the Raspberry Pi"),
      el("button", {
        type: "button", class: "danger",
        onclick: () => act("Turn off the Raspberry Pi? Nothing is recorded until its power is unplugged and plugged in again; it can't be turned on from here.", "Turn off",
          async () => {
            await api("POST", "/system/power", { action: "poweroff" });
            powerOffWait();
          }),
      }, "Turn off the Raspberry Pi")),
    msg);
}
