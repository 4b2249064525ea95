// Waiting through a restart of the NVR, and through a power-off.
import { api } from "./api.js";
import { blockingDialog } from "./dialogs.js";
import { append, el } from "./dom.js";

async function uptime() {
  const st = await api("GET", "/status");
  return typeof st.uptime_seconds === "number" ? st.uptime_seconds : null;
}

// Waits through a restart: a dialog that cannot be dismissed, opened before
// the request that restarts the NVR. The page reloads on an answer after a
// failure or on a lower uptime than the last one seen.
async function restartWait(text, limitMs = 180000) {
  const status = el("p", { class: "muted" }, "Waiting for the NVR\u2026");
  const wait = blockingDialog(el("p", {}, text), status);
  let baseline = null;
  try { baseline = await uptime(); } catch (e) { baseline = null; }
  let failed = baseline === null;
  let timer = 0;
  let stopped = false;
  const started = Date.now();
  const tick = async () => {
    if (stopped) return;
    if (Date.now() - started >= limitMs) {
      status.className = "error";
      status.textContent = "The NVR has not come back yet. Reload this page in a while.";
      append(wait.dlg, el("div", { class: "actions" }, el("button", { type: "button", onclick: () => location.reload() }, "Reload")));
      return;
    }
    let now;
    try {
      now = await uptime();
    } catch (e) {
      failed = true;
      status.textContent = "Restarting\u2026";
      timer = setTimeout(tick, 2000);
      return;
    }
    if (stopped) return;
    if (failed || (now !== null && baseline !== null && now < baseline)) {
      stopped = true;
      location.reload();
      return;
    }
    baseline = now;
    timer = setTimeout(tick, 2000);
  };
  return {
    start: () => { timer = setTimeout(tick, 2000); },
    close: () => {
      stopped = true;
      clearTimeout(timer);
      wait.close();
    },
  };
}

// Sends the request that restarts the NVR inside the wait; a refusal closes the wait.
export async function restarting(text, request, limitMs) {
  const wait = await restartWait(text, limitMs);
  try {
    await request();
  } catch (e) {
    wait.close();
    throw e;
  }
  wait.start();
}

export function powerOffWait() {
  const status = el("p", { class: "muted" }, "Turning off\u2026");
  const wait = blockingDialog(el("p", {}, "Turning off the Raspberry Pi."), status);
  const tick = async () => {
    try {
      await api("GET", "/status");
    } catch (e) {
      status.textContent = "It is turning off. Wait until the green light stays off before unplugging the power; plug it in again to start it.";
      return;
    }
    setTimeout(tick, 2000);
  };
  setTimeout(tick, 2000);
  return wait;
}
