// The Recording, Network and System tabs. Recording runs against the real
// settings; the network, update and power endpoints come from route fixtures
// (this build has no network owner, update manager or system helper), and the
// restart wait runs on the page's clock, advanced one poll at a time, with the
// status answers chosen by the test.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { startNVR, launch, open, signIn, setupAdmin, apiSession, until } from "./harness.mjs";

let nvr, browser, admin;
const PASSWORD = "correct horse battery";

before(async () => {
  nvr = await startNVR({ recordingsDir: "data/recordings" });
  browser = await launch();
  await setupAdmin(nvr.url, PASSWORD);
  admin = await apiSession(nvr.url, "admin", PASSWORD);
});
after(async () => {
  if (admin) await admin.dispose();
  await browser?.close();
  await nvr?.stop();
});

// A signed-in page with `routes` (path under /api/v1 → handler(request, body))
// answering instead of the service; every routed request is logged.
async function tab(name, routes = {}, { clock, allow } = {}) {
  const s = await open(browser, { allow });
  const log = [];
  await s.context.route(/\/api\/v1\//, async (route) => {
    const req = route.request();
    const p = new URL(req.url()).pathname.replace("/api/v1", "");
    const handler = routes[p];
    if (!handler) return route.fallback();
    const body = req.postData() && req.headers()["content-type"] === "application/json" ? JSON.parse(req.postData()) : req.postData();
    log.push({ method: req.method(), path: p, body, search: new URL(req.url()).search, type: req.headers()["content-type"] });
    const [status, json] = await handler(req.method(), body);
    if (status === 0) return route.abort("connectionrefused");
    return route.fulfill({ status, json });
  });
  if (clock) await s.page.clock.install();
  await signIn(s.page, nvr.url, "admin", PASSWORD);
  await s.page.waitForURL(/#\/status$/);
  await s.page.evaluate((h) => { location.hash = h; }, "#/settings/" + name);
  await s.page.locator(".tabs a.active").waitFor();
  return { ...s, log };
}

const settle = (page) => page.evaluate(() => fetch("/api/v1/me").then((r) => r.status));

// Advances the page's clock one poll interval at a time until `done` holds. A
// poll's next timer is set only once its answer has arrived, in real time, so
// each round ends with a request of the page's own, which lets answers on
// their way arrive; a round that finds no timer set only moves the clock on.
// The bound is a number of rounds, not a time: a loaded machine takes longer,
// and fails only when the page really never gets there.
async function advance(page, ms, what, done, rounds = 400) {
  for (let i = 0; i < rounds; i++) {
    if (await done().catch(() => false)) return;
    await page.clock.runFor(ms);
    await settle(page).catch(() => {});  // the page may be reloading
  }
  if (!(await done().catch(() => false))) throw new Error(what + ": not within " + rounds + " polls of " + ms + " ms");
}

test("recording tab: every number, the kinds and the trimmed zone are put; a refusal shows under the form", async () => {
  const s = await tab("recording");
  const { page } = s;
  s.allow(/status of 400 .*\/api\/v1\/settings$/);  // the refusal
  await page.getByLabel("Keep recordings (days)").fill("7");
  await page.getByLabel("Maximum storage (GB)").fill("");
  await page.getByRole("checkbox", { name: "vehicle" }).check();
  await page.getByLabel("Cameras' time zone").fill("  Europe/Berlin ");
  await page.getByRole("button", { name: "Save" }).click();
  await page.locator("#toast").getByText("Saved").waitFor();
  const saved = (await admin("GET", "/settings")).body;
  assert.equal(saved.default_retention_days, 7);
  assert.equal(saved.max_storage_gb, 0);
  assert.equal(saved.camera_time_zone, "Europe/Berlin");
  assert.ok(saved.event_kinds_kept.includes("vehicle"), JSON.stringify(saved.event_kinds_kept));
  await page.getByText(/^Empty: the NVR's own, /).waitFor();

  await page.locator("form").evaluate((f) => { f.noValidate = true; });
  await page.getByLabel("Segment length (s)").fill("5");
  await page.getByRole("button", { name: "Save" }).click();
  const refusal = page.locator("form").getByRole("alert");
  await page.waitForFunction((e) => e.textContent !== "", await refusal.elementHandle());
  assert.notEqual((await admin("GET", "/settings")).body.segment_seconds, 5);
  await s.check();
  await s.close();
});

const NETWORK = {
  https_address: "127.0.0.1:8443", rtsps_address: ":8322", tls_hostnames: ["nvr.home"],
  https_listening: "127.0.0.1:8443", rtsps_listening: "0.0.0.0:8322",
  certificate: { fingerprint: "AB:CD", uploaded: false, subject: "orvane-nvr", names: ["nvr.home", "127.0.0.1"], not_after: "2030-01-01T00:00:00Z" },
};

test("network tab: an unchanged save sends nothing; changes are asked with their effects; a moved HTTPS port is followed", async () => {
  let answer = NETWORK;
  const s = await tab("network", {
    "/settings/network": async (method, body) => {
      if (method === "PUT") answer = { ...NETWORK, ...body, https_listening: body.https_address === ":443" ? "0.0.0.0:443" : NETWORK.https_listening };
      return [200, answer];
    },
  });
  const { page, log } = s;
  await page.getByText("Listening on 127.0.0.1:8443").waitFor();
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await settle(page);
  assert.equal(await page.locator("dialog").count(), 0);
  assert.deepEqual(log.filter((r) => r.method === "PUT"), [], "nothing changed, nothing sent");

  await page.getByLabel("RTSPS address").fill(":9322");
  await page.getByLabel("Certificate names").fill("nvr.home, cam.home  10.0.0.2");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  const dialog = page.locator("dialog");
  await dialog.getByText("Players get the new RTSPS port from the API; streams already playing continue. A new certificate is generated, with a new fingerprint: Orvane Mobile and browsers must accept it again.").waitFor();
  await dialog.getByRole("button", { name: "Change" }).click();
  await page.locator("#toast").getByText("Saved").waitFor();
  assert.deepEqual(log.find((r) => r.method === "PUT").body,
    { https_address: "127.0.0.1:8443", rtsps_address: ":9322", tls_hostnames: ["nvr.home", "cam.home", "10.0.0.2"] });

  await s.check();
  // Port 443: the page goes to its host without a port.
  await s.context.route("https://127.0.0.1/**", (route) => route.fulfill({ contentType: "text/html", body: "<title>moved</title>" }));
  await page.getByLabel("HTTPS address").fill(":443");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await dialog.getByText(/^This page moves to port 443; Orvane Mobile and other API clients must be given the new port\./).waitFor();
  await dialog.getByRole("button", { name: "Change" }).click();
  await page.waitForURL("https://127.0.0.1/#/settings/network");
  await s.close();
});

const UPDATE = {
  enabled: true, current: { version: "2026.12.1", time: "2026-12-01T10:00:00Z" }, platform: "linux-arm64",
  url: "https://updates.example/latest.bin", latest: { version: "2026.12.5", time: "2026-12-10T10:00:00Z" },
  available: true, older: false, previous: "2026.11.2", checked_at: "2026-12-17T08:00:00Z", installing: false,
};

// Status answers chosen by the test: a number is the uptime, null a failure.
function statusFixture(uptimes) {
  return async () => {
    const next = uptimes.length > 1 ? uptimes.shift() : uptimes[0];
    return next === null ? [0] : [200, { uptime_seconds: next, cameras: [] }];
  };
}

test("system tab: an update refused as older asks once more and is sent with older versions allowed; the wait reloads on a lower uptime", async () => {
  let posts = 0;
  const uptimes = [500];
  const s = await tab("system", {
    "/system/update": async (method) => {
      if (method === "GET") return [200, UPDATE];
      posts++;
      return posts === 1 ? [409, { error: "version 2026.12.0: it is older than the installed version", older: true, version: "2026.12.0" }] : [202, { version: "2026.12.0", restarting: true }];
    },
    "/system/power": async () => [200, { available: true, reboot_required: true, reboot_reasons: ["linux-image"] }],
    "/status": statusFixture(uptimes),
  }, { clock: true });
  const { page, log } = s;
  s.allow(/status of 409 .*\/api\/v1\/system\/update$/);  // refused as older
  await page.getByText("This is version 2026.12.1 (").waitFor();
  await page.getByText(/^Version 2026\.12\.5 \(.+\) is available\.$/).waitFor();
  await page.getByText("The version before the last update, 2026.11.2, is kept for going back.").waitFor();
  await page.getByText("System updates installed since the Raspberry Pi started (linux-image) take effect when it restarts. Restart it below").waitFor();
  await page.evaluate(() => { window.__samePage = true; });

  await page.getByRole("button", { name: "Install 2026.12.5" }).click();
  const dialog = page.locator("dialog");
  await dialog.getByText(/^Install Version 2026\.12\.5\? The NVR restarts/).waitFor();
  await dialog.getByRole("button", { name: "Install", exact: true }).click();
  await dialog.getByText(/^Version 2026\.12\.0 is older than the installed 2026\.12\.1\. Install it anyway\? Going back can fail/).waitFor();
  await dialog.getByRole("button", { name: "Install the older version" }).click();
  await dialog.getByText("Installing Version 2026.12.0…").waitFor();
  // The page shows the wait as it sends: the second request may reach the log a moment later.
  const posted = () => log.filter((r) => r.method === "POST" && r.path === "/system/update").map((r) => r.body);
  for (let i = 0; i < 400 && posted().length < 2; i++) await new Promise((r) => setTimeout(r, 25));
  const sent = posted();
  assert.deepEqual(sent, [{ allow_older: false }, { allow_older: true }]);
  assert.equal(await dialog.count(), 1, "the first wait was closed when its request was refused");

  // The same uptime again is no restart; a lower one is.
  // Two polls asked means the first answer (the same uptime) was taken without a reload.
  uptimes.splice(0, uptimes.length, 502);
  const polls = () => log.filter((r) => r.path === "/status").length;
  const baseline = polls();
  await advance(page, 2000, "two polls with the same uptime", async () => polls() >= baseline + 2);
  await dialog.getByText("Waiting for the NVR…").waitFor();
  assert.equal(await page.evaluate(() => window.__samePage), true);
  uptimes.splice(0, uptimes.length, 3);
  await advance(page, 2000, "the reload on a lower uptime", () => page.evaluate(() => window.__samePage === undefined));
  await s.close();
});

test("restart wait: an answer after a failure reloads; without one it gives up after 3 minutes", async () => {
  const uptimes = [40];
  const s = await tab("system", {
    "/system/update": async () => [200, { enabled: false, current: { version: "2026.12.1" } }],
    "/system/power": async (method) => (method === "GET" ? [200, { available: true, reboot_required: false }] : [202, { action: "restart" }]),
    "/status": statusFixture(uptimes),
  }, { clock: true });
  const { page, log } = s;
  await page.evaluate(() => { window.__samePage = true; });
  await page.getByRole("button", { name: "Restart the NVR" }).click();
  const dialog = page.locator("dialog");
  await dialog.getByText("Restart the NVR? Recording stops until it is back, a few seconds.").waitFor();
  await dialog.getByRole("button", { name: "Restart the NVR" }).click();
  await dialog.getByText("Restarting the NVR…").waitFor();
  await until("the restart posted", async () => log.some((r) => r.method === "POST" && r.body?.action === "restart"));
  uptimes.splice(0, uptimes.length, null, 60);
  // The failed poll shows "Restarting…"; on a slow run the next answer may
  // already have reloaded the page by the time this looks.
  await advance(page, 2000, "a failed poll", async () =>
    (await page.evaluate(() => window.__samePage === undefined)) || dialog.getByText("Restarting…").isVisible());
  await advance(page, 2000, "the reload on an answer after a failure", () => page.evaluate(() => window.__samePage === undefined));

  // Never back: the limit ends the asking.
  await page.getByRole("button", { name: "Restart the NVR" }).waitFor();
  uptimes.splice(0, uptimes.length, 10);
  await page.evaluate(() => { window.__samePage = true; });
  await page.getByRole("button", { name: "Restart the NVR" }).click();
  await dialog.getByRole("button", { name: "Restart the NVR" }).click();
  await dialog.getByText("Waiting for the NVR…").waitFor();
  uptimes.splice(0, uptimes.length, null);
  const start = Date.parse(await page.evaluate(() => new Date().toISOString()));
  await advance(page, 2000, "the wait gives up", () => dialog.getByText("The NVR has not come back yet. Reload this page in a while.").isVisible());
  assert.ok(Date.parse(await page.evaluate(() => new Date().toISOString())) - start >= 180000, "not before 3 minutes");
  const asked = log.filter((r) => r.path === "/status").length;
  await page.clock.runFor(20000);
  await settle(page);
  assert.equal(log.filter((r) => r.path === "/status").length, asked, "no more asking after the limit");
  assert.equal(await page.evaluate(() => window.__samePage), true);
  await dialog.getByRole("button", { name: "Reload" }).click();
  await page.waitForFunction(() => window.__samePage === undefined);
  await s.close();
});

test("security tab: nothing available; with the helper: firewall and SSH through the masked password, a busy helper in its own section, a running change followed", async () => {
  const none = await tab("security", {
    "/system/firewall": async () => [200, { available: false, enabled: false, allowed: [], client_address: "127.0.0.1" }],
    "/system/auto-updates": async () => [200, { available: false, enabled: false, installed: false }],
    "/system/ssh": async () => [200, { available: false, enabled: false, keys: [], running: false }],
  });
  await none.page.getByText("These settings are on the Raspberry Pi image only.").waitFor();
  await none.check();
  await none.close();

  let autoAnswers = [{ available: true, enabled: false, installed: false, changing: "on" }, { available: true, enabled: true, installed: true, last_run: "2026-12-17T06:00:00Z" }];
  let sshBusy = true;
  const s = await tab("security", {
    "/system/firewall": async (method, body) => [200, method === "GET"
      ? { available: true, enabled: false, allowed: [], client_address: "127.0.0.1", suggested: "127.0.0.0/24" }
      : { available: true, ...body }],
    "/system/auto-updates": async () => [200, autoAnswers.length > 1 ? autoAnswers.shift() : autoAnswers[0]],
    "/system/ssh": async (method, body) => {
      if (method === "GET" && sshBusy) return [503, { error: "the system helper is busy" }];
      return [200, method === "GET" ? { available: true, enabled: false, keys: [], user: "orvane", running: false } : { available: true, ...body }];
    },
    "/system/power": async () => [200, { available: true, reboot_required: true, reboot_reasons: null }],
  }, { clock: true, allow: [/status of 503 .*\/api\/v1\/system\/ssh$/] });  // the busy helper
  const { page, log } = s;
  const ssh = page.locator("section", { has: page.getByRole("heading", { name: "SSH" }) });
  await ssh.getByText("the system helper is busy").waitFor();
  await page.getByText("Off: every address may connect. Recommended: turn it on for your own network.").waitFor();
  await page.getByText("This page is used from 127.0.0.1, which must be among them.", { exact: false }).waitFor();
  assert.equal(await page.getByLabel("Allowed").inputValue(), "127.0.0.0/24", "the suggestion fills an empty list");
  const auto = page.locator("section", { has: page.getByRole("heading", { name: "Automatic system updates" }) });
  await auto.getByText("Turning on: installing unattended-upgrades, which takes a few minutes.").waitFor();
  await auto.getByRole("link", { name: "Restart it under Settings → System" }).waitFor();
  await page.clock.runFor(3000);
  await auto.getByText("On.", { exact: true }).waitFor();
  await auto.getByRole("button", { name: "Turn off" }).waitFor();

  await page.getByLabel("Use the firewall").check();
  await page.getByLabel("Allowed").fill("192.168.1.0/24\n127.0.0.1, fd00::/8");
  await page.locator("section", { has: page.getByRole("heading", { name: "Firewall" }) }).getByRole("button", { name: "Save" }).click();
  const dialog = page.locator("dialog");
  await dialog.getByText("Allow connections only from 192.168.1.0/24, 127.0.0.1, fd00::/8? Every other address is refused, SSH included.").waitFor();
  assert.equal(await dialog.getByLabel("Your password").getAttribute("type"), "password");
  await dialog.getByLabel("Your password").fill(PASSWORD);
  await dialog.getByRole("button", { name: "Save" }).click();
  await page.locator("#toast").getByText("The firewall is on").waitFor();
  assert.deepEqual(log.find((r) => r.method === "PUT" && r.path === "/system/firewall").body,
    { enabled: true, allowed: ["192.168.1.0/24", "127.0.0.1", "fd00::/8"], password: PASSWORD });

  sshBusy = false;
  await page.reload();
  await ssh.getByText("Off.", { exact: true }).waitFor();
  await ssh.getByLabel("Allow SSH sign-in").check();
  await ssh.getByLabel("Public keys").fill("# my laptop\n   \n#ssh-ed25519 AAAA old");
  await ssh.getByRole("button", { name: "Save" }).click();
  await ssh.getByText("Add a public key first: the account has no password.").waitFor();
  assert.equal(await dialog.count(), 0);
  assert.equal(log.filter((r) => r.method === "PUT" && r.path === "/system/ssh").length, 0, "nothing sent");
  await ssh.getByLabel("Public keys").fill("# my laptop\n  ssh-ed25519 AAAAC3Nza me@laptop  \n");
  await ssh.getByRole("button", { name: "Save" }).click();
  await dialog.getByText("Allow SSH sign-in as orvane with 1 key? Whoever holds one controls the whole Pi.").waitFor();
  await dialog.getByLabel("Your password").fill(PASSWORD);
  await dialog.getByRole("button", { name: "Save" }).click();
  await page.locator("#toast").getByText("SSH sign-in is on").waitFor();
  assert.deepEqual(log.find((r) => r.method === "PUT" && r.path === "/system/ssh").body,
    { enabled: true, keys: ["ssh-ed25519 AAAAC3Nza me@laptop"], password: PASSWORD });
  await s.check();
  await s.close();
});

test("update upload: the file itself as application/octet-stream with the CSRF header; refused as older, sent again with allow_older", async () => {
  let posts = 0;
  const s = await tab("system", {
    "/system/update": async () => [200, { ...UPDATE, latest: undefined, available: false, url: undefined, previous: undefined }],
    "/system/update/upload": async () => (++posts === 1
      ? [409, { error: "version 2026.1.0: it is older than the installed version", older: true, version: "2026.1.0" }]
      : [202, { version: "2026.1.0", restarting: true }]),
    "/system/power": async () => [200, { available: false }],
    "/status": async () => [200, { uptime_seconds: 100, cameras: [] }],
  });
  const { page, log } = s;
  s.allow(/status of 409 .*\/api\/v1\/system\/update\/upload$/);  // refused as older
  await page.getByText("Upload an update file (orvane-nvr-<version>-linux-arm64.bin) to install it.").waitFor();
  const bytes = Buffer.from([0x4f, 0x52, 0x56, 0x00, 0xff, 0x0a]);
  await page.getByLabel("Update file").setInputFiles({ name: "orvane-nvr-2026.1.0-linux-arm64.bin", mimeType: "application/x-binary", buffer: bytes });
  const dialog = page.locator("dialog");
  await dialog.getByText(/^Install orvane-nvr-2026\.1\.0-linux-arm64\.bin\? The NVR restarts/).waitFor();
  const sent = [];
  page.on("request", (req) => { if (req.url().includes("/update/upload")) sent.push({ headers: req.headers(), body: req.postDataBuffer() }); });
  await dialog.getByRole("button", { name: "Install", exact: true }).click();
  await dialog.getByText(/^Version 2026\.1\.0 is older than the installed 2026\.12\.1\. Install it anyway\?/).waitFor();
  await dialog.getByRole("button", { name: "Install the older version" }).click();
  await dialog.getByText("Waiting for the NVR…").waitFor();
  // As above: the second request may reach the log a moment after the wait shows.
  const logged = () => log.filter((r) => r.path === "/system/update/upload");
  for (let i = 0; i < 400 && logged().length < 2; i++) await new Promise((r) => setTimeout(r, 25));
  const uploads = logged();
  assert.deepEqual(uploads.map((r) => [r.search, r.type]), [["", "application/octet-stream"], ["?allow_older=1", "application/octet-stream"]]);
  await until("both uploads seen", async () => sent.length === 2, 10000);
  for (const r of sent) {
    assert.ok(r.headers["x-csrf-token"], "the CSRF header is sent");
    assert.deepEqual(r.body, bytes, "the body is the file itself");
  }
  await s.check();
  await s.close();
});

// A system helper that answers every request as a helper with nothing to do.
function fakeHelper(socketPath) {
  const server = net.createServer((c) => {
    let line = "";
    c.on("error", () => {});
    c.on("data", (d) => {
      line += d;
      if (!line.includes("\n")) return;
      const op = JSON.parse(line.slice(0, line.indexOf("\n"))).op;
      c.end(JSON.stringify(op === "reboot-status" ? { reboot: { required: false } } : {}) + "\n");
    });
  });
  return new Promise((resolve) => server.listen(socketPath, () => resolve(server)));
}

test("system tab without the system helper: the appliance page named for Linux, the service command for Windows, both licence links always", async () => {
  const cases = [
    { platform: null, text: /^Version .+\. Updates, restarts and power off work from here on the appliance: .*\(docs\/appliance\.md\) tells\.$/ },
    { platform: "windows-amd64", text: /^Version 2026\.12\.1\. Updates are installed from here when the NVR runs as a service \(orvane-nvr service install\)/ },
    // The helper answers power but not updates: the version stands alone, the links stay.
    { platform: "linux-arm64", power: true, text: /^Version 2026\.12\.1\.$/ },
  ];
  for (const c of cases) {
    // Without a platform the service itself answers (this build has no helper).
    const routes = c.platform ? { "/system/update": async () => [200, { enabled: false, platform: c.platform, current: { version: "2026.12.1" } }] } : {};
    if (c.power) routes["/system/power"] = async () => [200, { available: true, reboot_required: false }];
    const s = await tab("system", routes);
    await s.page.getByText(c.text).waitFor();
    assert.equal(await s.page.getByText("service install").count(), c.platform === "windows-amd64" ? 1 : 0, c.platform);
    for (const [name, href] of [["License", "/license.txt"], ["Third-party software licenses", "/third-party-notices.txt"]])
      assert.equal(await s.page.getByRole("link", { name, exact: true }).getAttribute("href"), href, c.platform + " " + name);
    await s.check();
    await s.close();
  }
});

test("system tab: with the system helper's socket there, updates are enabled", async (t) => {
  try {
    execFileSync("unshare", ["-m", "true"]);
  } catch {
    return t.skip("needs a mount namespace (root) to put the helper's socket in /run");
  }
  const dir = mkdtempSync(path.join(tmpdir(), "orvane-helper-"));
  const helper = await fakeHelper(path.join(dir, "helper.sock"));
  // The service in a mount namespace whose /run holds the helper's socket.
  const appliance = await startNVR({
    prefix: ["unshare", "-m", "--propagation", "private", "sh", "-c",
      'mount -t tmpfs orvane-run /run && touch /run/orvane-nvr-disks.sock && mount --bind "$1" /run/orvane-nvr-disks.sock && shift && exec "$@"',
      "sh", path.join(dir, "helper.sock")],
  });
  try {
    await setupAdmin(appliance.url, PASSWORD);
    const s = await open(browser);
    await signIn(s.page, appliance.url, "admin", PASSWORD);
    await s.page.waitForURL(/#\/status$/);
    await s.page.evaluate(() => { location.hash = "#/settings/system"; });
    await s.page.getByRole("heading", { name: "Software" }).waitFor();
    await s.page.getByRole("button", { name: "Upload an update file\u2026" }).waitFor();
    assert.equal(await s.page.getByText(/Updates are installed from here when/).count(), 0);
    await s.check();
    await s.close();
  } finally {
    await appliance.stop();
    helper.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
