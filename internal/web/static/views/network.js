// Settings → Network: listen addresses, host names and the certificate.
import { api } from "../js/api.js";
import { ask } from "../js/dialogs.js";
import { el, toast } from "../js/dom.js";
import { COMPANION_APP, fmtTime } from "../js/format.js";
import { route } from "../js/route.js";
import { TABS } from "./settings.js";

// ---------------------------------------------------------------- settings: network

const portOf = (address) => String(address).slice(String(address).lastIndexOf(":") + 1);
const PIN_WARNING = COMPANION_APP + " and other clients that pinned the current fingerprint must accept the new one.";

TABS.network = async () => {
  const net = await api("GET", "/settings/network");
  const names = (net.tls_hostnames || []).join(", ");
  const https = el("input", { type: "text", id: "net-https", class: "mono", value: net.https_address || "" });
  const rtsps = el("input", { type: "text", id: "net-rtsps", class: "mono", value: net.rtsps_address || "" });
  const hosts = el("input", { type: "text", id: "net-hosts", value: names, placeholder: "nvr.example.home, 192.168.1.20" });
  const msg = el("p", { class: "error", role: "alert" });
  const form = el("form", {
    class: "panel single",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      const body = {
        https_address: https.value.trim(),
        rtsps_address: rtsps.value.trim(),
        tls_hostnames: hosts.value.split(/[\s,]+/).filter((h) => h !== ""),
      };
      const effects = [];
      const movedHTTPS = body.https_address !== (net.https_address || "");
      if (movedHTTPS) effects.push("This page moves to port " + portOf(body.https_address) + "; " + COMPANION_APP + " and other API clients must be given the new port.");
      if (body.rtsps_address !== (net.rtsps_address || "")) effects.push("Players get the new RTSPS port from the API; streams already playing continue.");
      const namesChanged = body.tls_hostnames.join("\n") !== (net.tls_hostnames || []).join("\n");
      if (namesChanged && !(net.certificate && net.certificate.uploaded)) {
        effects.push("A new certificate is generated, with a new fingerprint: " + COMPANION_APP + " and browsers must accept it again.");
      }
      if (effects.length === 0 && !namesChanged) return;
      if (effects.length && !(await ask(effects.join(" "), "Change"))) return;
      let res;
      try {
        res = await api("PUT", "/settings/network", body);
      } catch (err) {
        msg.textContent = err.message;
        return;
      }
      if (movedHTTPS) {
        const port = portOf(res.https_listening || body.https_address);
        toast("Moving to port " + port);
        location.href = "https://" + location.hostname + (port === "443" ? "" : ":" + port) + "/#/settings/network";
        return;
      }
      toast("Saved");
      route();
    },
  },
    el("label", { for: "net-https" }, "HTTPS address"), https, el("div", { class: "muted small" }, "Listening on " + (net.https_listening || "")),
    el("label", { for: "net-rtsps" }, "RTSPS address"), rtsps, el("div", { class: "muted small" }, "Listening on " + (net.rtsps_listening || "")),
    el("label", { for: "net-hosts" }, "Certificate names"), hosts,
    (net.fallback || []).map((f) => el("p", { class: "warn" }, f)),
    msg,
    el("div", { class: "actions" }, el("button", { type: "submit", class: "primary" }, "Save")));
  return [form, certificateSection(net.certificate || {})];
};

function pemBox(id, label, hint) {
  const box = el("textarea", { id, rows: 6, class: "mono", spellcheck: "false" });
  const file = el("input", {
    type: "file", accept: ".pem,.crt,.cer,.key,text/plain", "aria-label": label + " file",
    onchange: async () => { if (file.files[0]) box.value = await file.files[0].text(); },
  });
  return { box, parts: [el("label", { for: id }, label), file, box, el("div", { class: "muted small" }, hint)] };
}

function certificateSection(c) {
  const cert = pemBox("cert-pem", "Upload certificate", "PEM, the server certificate first, then any intermediates.");
  const key = pemBox("cert-key", "Private key", "PEM, unencrypted. It is stored encrypted with the NVR's master key.");
  const msg = el("p", { class: "error", role: "alert" });
  const send = async (request, notice) => {
    msg.textContent = "";
    try {
      await request();
    } catch (err) {
      msg.textContent = err.message;
      return;
    }
    toast(notice);
    route();
  };
  return el("section", { class: "panel" }, el("h2", {}, "Certificate"),
    el("p", {}, (c.uploaded ? "Uploaded" : "Generated, self-signed") + ": " + (c.subject || "")),
    el("p", {}, "Valid until " + fmtTime(c.not_after) + " for " + (c.names || []).join(", ")),
    el("p", {}, "Fingerprint ", el("span", { class: "mono" }, c.fingerprint || "")),
    cert.parts, key.parts, msg,
    el("div", { class: "row" },
      el("button", {
        type: "button", class: "primary",
        onclick: async () => {
          if (!(await ask("Serve this certificate from now on? " + PIN_WARNING, "Upload"))) return;
          send(() => api("PUT", "/settings/certificate", { certificate: cert.box.value, key: key.box.value }), "Certificate changed");
        },
      }, "Upload"),
      c.uploaded ? el("button", {
        type: "button",
        onclick: async () => {
          if (!(await ask("Go back to the generated certificate? " + PIN_WARNING, "Use generated"))) return;
          send(() => api("DELETE", "/settings/certificate"), "Certificate changed");
        },
      }, "Use the generated certificate") : null));
}
