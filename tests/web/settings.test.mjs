// The account views against the running service: Users (adding, the masked
// password reset, roles, deleting), the Settings tab frame with Devices and
// Display, and the audit log. Everything goes through the real API.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startNVR, launch, open, signIn, setupAdmin, apiSession, shots } from "./harness.mjs";

let nvr, browser, admin;
const ADMIN_PASSWORD = "correct horse battery";
const CAMERA = "<b>Gate</b>";

before(async () => {
  nvr = await startNVR({ recordingsDir: "data/recordings" });
  browser = await launch();
  await setupAdmin(nvr.url, ADMIN_PASSWORD);
  admin = await apiSession(nvr.url, "admin", ADMIN_PASSWORD);
  for (const [id, name] of [["gate", CAMERA], ["yard", "Yard"]]) {
    const r = await admin("POST", "/cameras", { id, name, main_url: "rtsp://127.0.0.1:9/" + id, enabled: false });
    assert.equal(r.status, 201, JSON.stringify(r.body));
  }
});
after(async () => {
  if (admin) await admin.dispose();
  await browser?.close();
  await nvr?.stop();
});

async function signedIn(username, password, hash) {
  const s = await open(browser);
  // The drive list that the Storage tab reads is served by the drives work (not in this build).
  await s.context.route(/\/api\/v1\/disks$/, (route) => route.fulfill({ json: { can_format: false, disks: [] } }));
  await signIn(s.page, nvr.url, username, password);
  await s.page.waitForURL(/#\/(status|password)$/);
  await s.page.waitForFunction(() => document.querySelector("#main h1")?.textContent !== "Sign in");
  if (hash) await s.page.evaluate((h) => { location.hash = h; }, hash);
  return s;
}

async function userId(name) {
  const users = (await admin("GET", "/users")).body;
  return users.find((u) => u.username === name)?.id;
}

test("users: a user is added with ticked cameras, reset through the masked dialog, made admin and deleted", async () => {
  const s = await signedIn("admin", ADMIN_PASSWORD, "#/users");
  const { page } = s;
  s.allow(/status of 400 .*\/api\/v1\/users(\/\d+)?$/);  // the refusals of a short password
  await page.getByRole("heading", { name: "Users" }).waitFor();
  const form = page.locator("form", { has: page.getByRole("heading", { name: "Add user" }) });
  // Camera names are text; the boxes send the ids.
  await form.getByText(CAMERA, { exact: true }).waitFor();

  // A refusal shows the API's text under the form and keeps what was typed.
  await form.getByLabel("Username").fill("carol");
  await form.getByLabel("Temporary password").fill("short");
  await form.evaluate((f) => { f.noValidate = true; });
  await form.getByRole("button", { name: "Add user" }).click();
  const refusal = form.getByRole("alert");
  await page.waitForFunction((e) => e.textContent !== "", await refusal.elementHandle());
  assert.equal(await form.getByLabel("Username").inputValue(), "carol");
  assert.equal(await userId("carol"), undefined);

  await form.getByLabel("Temporary password").fill("temporary pw 1");
  await form.getByLabel(CAMERA).check();
  await form.getByRole("button", { name: "Add user" }).click();
  await page.locator("#toast").getByText("User added").waitFor();
  const row = page.locator("tr", { has: page.getByRole("cell", { name: "carol", exact: true }) });
  await row.getByRole("cell", { name: "gate", exact: true }).waitFor();
  await row.getByText("must change password").waitFor();
  const created = (await admin("GET", "/users")).body.find((u) => u.username === "carol");
  assert.deepEqual([created.role, created.cameras], ["viewer", ["gate"]]);

  // Reset: the page's own masked field, never the browser's prompt (the guard fails on one).
  await row.getByRole("button", { name: "Reset password" }).click();
  const dialog = page.locator("dialog");
  await dialog.getByText("Temporary password for carol (at least 10 characters). They will sign out everywhere and must change it.").waitFor();
  const field = dialog.getByLabel("Temporary password");
  assert.equal(await field.getAttribute("type"), "password");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await dialog.count(), 0);
  await row.getByRole("button", { name: "Reset password" }).click();
  await dialog.getByLabel("Temporary password").fill("too short");
  await dialog.getByRole("button", { name: "Reset password" }).click();
  await page.locator("#toast").getByText(/10/).waitFor();  // the API's refusal as a notice
  await row.getByRole("button", { name: "Reset password" }).click();
  await dialog.getByLabel("Temporary password").fill("reset password 2");
  await dialog.getByRole("button", { name: "Reset password" }).click();
  await page.locator("#toast").getByText("Password reset").waitFor();
  const carol = await apiSession(nvr.url, "carol", "reset password 2");
  const me = await carol("GET", "/me");
  assert.equal(me.body.user.must_change_password, true);
  await carol.dispose();

  await row.getByRole("button", { name: "Make admin" }).click();
  await row.getByRole("cell", { name: "all", exact: true }).waitFor();
  await row.getByRole("button", { name: "Make viewer" }).waitFor();

  await row.getByRole("button", { name: "Delete" }).click();
  await dialog.getByText("Delete user carol?").waitFor();
  await dialog.getByRole("button", { name: "Delete" }).click();
  await row.waitFor({ state: "detached" });
  assert.equal(await userId("carol"), undefined);
  await s.check();
  await s.close();
});

test("settings frame: tabs by role and address; a viewer on an administrators' tab gets Devices", async () => {
  const r = await admin("POST", "/users", { username: "vera", password: "vera password 1", role: "viewer" });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  const vera = await apiSession(nvr.url, "vera", "vera password 1");
  assert.equal((await vera("POST", "/me/password", { current_password: "vera password 1", new_password: "vera password 22" })).status, 204);
  await vera.dispose();

  const cases = [
    ["vera", "vera password 22", "#/settings/storage", ["Devices", "Display"], "Devices"],
    ["vera", "vera password 22", "#/settings", ["Devices", "Display"], "Devices"],
    ["vera", "vera password 22", "#/settings/display", ["Devices", "Display"], "Display"],
    ["admin", ADMIN_PASSWORD, "#/settings", ["Storage", "Recording", "Network", "Security", "Devices", "Display", "System"], "Storage"],
    ["admin", ADMIN_PASSWORD, "#/settings/nonsense", ["Storage", "Recording", "Network", "Security", "Devices", "Display", "System"], "Storage"],
    ["admin", ADMIN_PASSWORD, "#/settings/devices", ["Storage", "Recording", "Network", "Security", "Devices", "Display", "System"], "Devices"],
  ];
  for (const [user, password, hash, tabs, active] of cases) {
    const s = await signedIn(user, password, hash);
    const { page } = s;
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await page.locator(".tabs a.active", { hasText: active }).waitFor();
    assert.deepEqual(await page.locator(".tabs a").allTextContents(), tabs, `${user} ${hash}`);
    if (active === "Devices") await page.getByText("A device token signs an app in").waitFor();
    // Each tab is a link of its own, so a reload stays on it.
    await page.locator(".tabs a", { hasText: "Display" }).click();
    await page.waitForURL(/#\/settings\/display$/);
    await page.reload();
    await page.locator(".tabs a.active", { hasText: "Display" }).waitFor();
    await s.check();
    await s.close();
  }
});

test("devices: a token is shown once and works; an administrator revoking another's token is told the owner", async () => {
  const v = await signedIn("vera", "vera password 22", "#/settings/devices");
  const { page } = v;
  await page.getByText("No device tokens.").waitFor();
  assert.equal(await page.getByText("As an administrator you see").count(), 0);
  await page.getByRole("textbox", { name: "Device name" }).fill("<i>phone</i>");
  await page.getByRole("button", { name: "Create token" }).click();
  const once = page.locator(".once");
  await once.getByText("Copy this token now; it is not shown again.").waitFor();
  const token = (await once.locator(".mono").textContent()).trim();
  assert.ok(token.length >= 20, token);
  await page.getByRole("cell", { name: "<i>phone</i>", exact: true }).waitFor();
  const me = await page.evaluate(async (t) => (await fetch("/api/v1/me", { credentials: "omit", headers: { Authorization: "Bearer " + t } })).status, token);
  assert.equal(me, 200, "the shown token signs in");
  await page.reload();
  await page.getByRole("cell", { name: "<i>phone</i>", exact: true }).waitFor();
  assert.equal(await page.getByText(token).count(), 0, "not shown again");
  await v.check();
  await v.close();

  const s = await signedIn("admin", ADMIN_PASSWORD, "#/settings/devices");
  const a = s.page;
  s.allow(/status of 401 .*\/api\/v1\/me$/);  // the revoked token, tried on purpose
  await a.getByText(" As an administrator you see every user's devices", { exact: false }).waitFor();
  await a.getByRole("textbox", { name: "Device name" }).fill("desk");
  await a.getByRole("button", { name: "Create token" }).click();
  const own = a.locator("tr", { has: a.getByRole("cell", { name: "desk", exact: true }) });
  await own.getByRole("cell", { name: "admin", exact: true }).waitFor();
  const dialog = a.locator("dialog");
  await own.getByRole("button", { name: "Revoke" }).click();
  await dialog.getByText("Revoke desk? The device has to sign in again.", { exact: true }).waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();

  const phone = a.locator("tr", { has: a.getByRole("cell", { name: "<i>phone</i>", exact: true }) });
  await phone.getByRole("cell", { name: "vera", exact: true }).waitFor();
  await phone.getByRole("button", { name: "Revoke" }).click();
  await dialog.getByText("Revoke <i>phone</i> (vera)? The device has to sign in again.", { exact: true }).waitFor();
  await dialog.getByRole("button", { name: "Revoke" }).click();
  await phone.waitFor({ state: "detached" });
  await own.waitFor();
  const after = await a.evaluate(async (t) => (await fetch("/api/v1/me", { credentials: "omit", headers: { Authorization: "Bearer " + t } })).status, token);
  assert.equal(after, 401, "the revoked token no longer signs in");
  await s.check();
  await s.close();
});

test("display: the chosen date format applies at once, is kept in this browser, and other browsers keep theirs", async () => {
  const s = await signedIn("vera", "vera password 22", "#/settings/display");
  const { page } = s;
  const choice = page.getByLabel("Dates and times");
  await choice.waitFor();
  assert.deepEqual(await choice.locator("option").allTextContents(),
    ["As the browser's language", "24.10.2026 14:05:09", "24/10/2026 14:05:09", "10/24/2026 2:05:09 PM", "2026-10-24 14:05:09"]);
  for (const [value, shape] of [["iso", /^Now: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\. For this browser only\.$/],
    ["dmy", /^Now: \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\. For this browser only\.$/],
    ["mdy", /^Now: \d{1,2}\/\d{1,2}\/\d{4} \d{1,2}:\d\d:\d\d [AP]M\. For this browser only\.$/]]) {
    await choice.selectOption(value);
    await page.getByText(shape).waitFor();
  }
  await choice.selectOption("iso");
  await page.reload();
  await page.getByText(/^Now: \d{4}-\d\d-\d\d /).waitFor();
  assert.equal(await page.getByLabel("Dates and times").inputValue(), "iso");
  await s.check();
  await s.close();

  const other = await signedIn("vera", "vera password 22", "#/settings/display");
  assert.equal(await other.page.getByLabel("Dates and times").inputValue(), "");
  await other.check();
  await other.close();
});

test("audit log: the latest entries with who, from where, what; texts shown literally", async () => {
  const r = await admin("POST", "/tokens", { name: "<u>tablet</u>" });
  assert.equal(r.status, 201, JSON.stringify(r.body));
  const s = await signedIn("admin", ADMIN_PASSWORD, "#/audit");
  const { page } = s;
  await page.getByRole("heading", { name: "Audit log" }).waitFor();
  assert.deepEqual(await page.locator("thead th").allTextContents(), ["Time", "User", "From", "Action", "Detail"]);
  // Newest first: this browser's sign-in above the token made before it.
  const actions = await page.locator("tbody tr td:nth-child(4)").allTextContents();
  assert.equal(actions[0], "login");
  assert.ok(actions.indexOf("token.create") > 0, actions.join(" "));
  const row = page.locator("tbody tr", { has: page.getByRole("cell", { name: "<u>tablet</u>", exact: true }) });
  assert.deepEqual((await row.locator("td").allTextContents()).slice(1), ["admin", "127.0.0.1", "token.create", "<u>tablet</u>"]);
  assert.equal(await page.locator("tbody u").count(), 0);
  const asked = [];
  page.on("request", (req) => { if (req.url().includes("/api/v1/audit")) asked.push(new URL(req.url()).search); });
  await page.reload();
  await page.locator("tbody tr").first().waitFor();
  assert.deepEqual(asked, ["?limit=200"]);
  await s.check();
  await s.close();
});

test("screenshots of the users, devices and audit views", async () => {
  for (const [name, hash, heading] of [["users", "#/users", "Users"], ["settings-devices", "#/settings/devices", "Settings"], ["audit", "#/audit", "Audit log"]]) {
    await shots(browser, name, async (page) => {
      await signIn(page, nvr.url, "admin", ADMIN_PASSWORD);
      await page.waitForURL(/#\/status$/);
      await page.evaluate((h) => { location.hash = h; }, hash);
      await page.getByRole("heading", { name: heading }).waitFor();
      await page.locator("main table, main p.muted").first().waitFor();
    });
  }
});
