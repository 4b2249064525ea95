// The page shell against the running service: first-start setup, sign-in,
// a user who must change the password, a later 401, sign-out, the first
// load's figures, and the texts from outside shown literally.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startNVR, launch, open, signIn, apiSession, shots } from "./harness.mjs";

let nvr, browser, admin;
const ADMIN_PASSWORD = "correct horse battery";

before(async () => {
  nvr = await startNVR();
  browser = await launch();
});
after(async () => {
  if (admin) await admin.dispose();
  await browser?.close();
  await nvr?.stop();
});

test("first start: the one-time administrator chooses a password, and the shell loads light", async () => {
  const s = await open(browser);
  const { page } = s;
  // What loads before anyone signs in: the shell's own files and the two API questions.
  const loaded = [];
  page.on("requestfinished", async (req) => {
    const res = await req.response();
    const sizes = await req.sizes().catch(() => ({ responseBodySize: 0, responseHeadersSize: 0 }));
    loaded.push({ url: req.url(), status: res?.status(), bytes: sizes.responseBodySize + sizes.responseHeadersSize });
  });
  await page.goto(nvr.url);
  await page.getByRole("heading", { name: "Welcome to Orvane-NVR" }).waitFor();
  assert.equal(await page.locator("strong").first().textContent(), "admin");
  assert.ok(await page.locator("#nav").isHidden());
  await page.waitForLoadState("networkidle");
  const shellFiles = loaded.filter((r) => !r.url.includes("/api/"));
  const bytes = loaded.reduce((n, r) => n + r.bytes, 0);
  console.log(`shell load before sign-in: ${loaded.length} requests (${shellFiles.length} files: ` +
    shellFiles.map((r) => new URL(r.url).pathname).join(" ") + `; API: ` +
    loaded.filter((r) => r.url.includes("/api/")).map((r) => new URL(r.url).pathname + " " + r.status).join(", ") +
    `), ${bytes} bytes`);
  // The shell, its style sheet, its script and the modules that signing in needs; no view's module.
  assert.ok(shellFiles.length <= 8, "shell files: " + shellFiles.length);
  assert.ok(!loaded.some((r) => r.url.includes("/views/")), "a view's module loads when the view is shown");
  assert.ok(bytes < 200 * 1024, "bytes before sign-in: " + bytes);
  assert.ok(!loaded.some((r) => r.url.includes("hls")), "the player loads only on first play");
  assert.ok(!loaded.some((r) => r.url.endsWith("/api/v1/me")), "no session to ask for: the browser never signed in");

  // Two different entries are refused by the page itself.
  let setupPosts = 0;
  page.on("request", (r) => { if (r.method() === "POST" && r.url().endsWith("/api/v1/setup")) setupPosts++; });
  await page.getByLabel("Password", { exact: true }).fill(ADMIN_PASSWORD);
  await page.getByLabel("Repeat password").fill(ADMIN_PASSWORD + "x");
  await page.getByRole("button", { name: "Create administrator" }).click();
  await page.getByText("The passwords differ.").waitFor();
  assert.equal(setupPosts, 0);

  await page.getByLabel("Repeat password").fill(ADMIN_PASSWORD);
  await page.getByRole("button", { name: "Create administrator" }).click();
  await page.waitForURL(/#\/status$/);
  await page.locator("#who").getByText("admin (admin)").waitFor();
  assert.ok(await page.locator("#nav").isVisible());
  assert.ok(await page.getByRole("link", { name: "Users" }).isVisible());
  await s.check();
  await s.close();
  admin = await apiSession(nvr.url, "admin", ADMIN_PASSWORD);
  const setup = await admin("GET", "/setup");
  assert.deepEqual(setup.body, { open: false });
});

test("sign-in: a refusal stays on the form with the API's text; success lands on the status view, asked once", async () => {
  const s = await open(browser);
  s.allow(/status of 401 .*\/api\/v1\/login$/);  // the wrong password, on purpose
  const asked = [];
  s.page.on("request", (r) => { if (r.url().includes("/api/")) asked.push(r.method() + " " + new URL(r.url()).pathname); });
  await signIn(s.page, nvr.url + "#/cameras", "admin", "wrong password!");
  await s.page.getByText("invalid username or password").waitFor();
  assert.ok(await s.page.getByRole("heading", { name: "Sign in" }).isVisible());
  await s.page.getByLabel("Password", { exact: true }).fill(ADMIN_PASSWORD);
  await s.page.getByRole("button", { name: "Sign in" }).click();
  await s.page.waitForURL(/#\/status$/);
  await s.page.locator("#who").getByText("admin (admin)").waitFor();
  await s.page.getByText(/TLS certificate SHA-256 fingerprint/).waitFor();
  const count = (what) => asked.filter((a) => a === what).length;
  assert.deepEqual([count("GET /api/v1/info"), count("GET /api/v1/status"), count("GET /api/v1/me")], [1, 1, 0], asked.join(", "));

  // A reload with the session in place asks who is signed in, once.
  asked.length = 0;
  await s.page.reload();
  await s.page.locator("#who").getByText("admin (admin)").waitFor();
  await s.page.getByText(/TLS certificate SHA-256 fingerprint/).waitFor();
  assert.deepEqual([count("GET /api/v1/me"), count("GET /api/v1/info"), count("GET /api/v1/status")], [1, 1, 1], asked.join(", "));
  await s.check();
  await s.close();
});

test("a user who must change the password is kept on #/password until it is changed", async () => {
  const created = await admin("POST", "/users", { username: "viewer1", password: "first password 1", role: "viewer" });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  const s = await open(browser);
  const { page } = s;
  await signIn(page, nvr.url, "viewer1", "first password 1");
  await page.waitForURL(/#\/password$/);
  await page.getByText("Choose your own password before continuing.").waitFor();
  await page.evaluate(() => { location.hash = "#/cameras"; });
  await page.getByRole("heading", { name: "Change password" }).waitFor();
  await page.waitForFunction(() => document.querySelector("#main h1")?.textContent === "Change password" && location.hash === "#/cameras");
  assert.ok(await page.getByRole("link", { name: "Users" }).isHidden(), "administrators' links are hidden");

  await page.getByLabel("Current password").fill("first password 1");
  await page.getByLabel("New password", { exact: true }).fill("second password 2");
  await page.getByLabel("Repeat new password").fill("second password 3");
  await page.getByRole("button", { name: "Change password" }).click();
  await page.getByText("The new passwords differ.").waitFor();
  await page.getByLabel("Repeat new password").fill("second password 2");
  await page.getByRole("button", { name: "Change password" }).click();
  await page.waitForURL(/#\/status$/);
  await page.locator("#toast").getByText("Password changed").waitFor();

  // A viewer typing an administrators' address gets the Error page with the API's refusal,
  // not another view that would leave them guessing; the links stay hidden.
  s.allow(/status of 403 .*\/api\/v1\/(users|audit)/);
  for (const hash of ["#/users", "#/audit"]) {
    await page.evaluate(() => { location.hash = "#/recordings"; });
    await page.getByRole("heading", { name: "Recordings" }).waitFor();
    await page.evaluate((h) => { location.hash = h; }, hash);
    await page.getByRole("heading", { name: "Error" }).waitFor();
    await page.locator("#main").getByText("administrator role required").waitFor();
    assert.ok(await page.getByRole("link", { name: "Users" }).isHidden(), "administrators' links are hidden");
    assert.ok(await page.getByRole("link", { name: "Audit log" }).isHidden(), "administrators' links are hidden");
  }
  await s.check();
  await s.close();
});

test("a 401 from a later request returns to the sign-in form without reloading; sign-out forgets the session", async () => {
  const s = await open(browser);
  const { page } = s;
  // The session ends behind the page's back: whatever the status view still
  // fetches (its charts, the disks) is refused too, as is the check after sign-out.
  s.allow(/status of 401 .*\/api\/v1\/[a-z\/]+(\?[^ ]*)?$/);
  await signIn(page, nvr.url, "admin", ADMIN_PASSWORD);
  await page.waitForURL(/#\/status$/);
  // The sign-in form stays until the first view is drawn in its place.
  await page.waitForFunction(() => document.querySelector("#main h1")?.textContent !== "Sign in");
  await page.evaluate(() => { window.__sameDocument = true; });
  await s.context.clearCookies();  // the session ends behind the page's back
  await page.evaluate(() => { location.hash = "#/users"; });
  await page.getByRole("heading", { name: "Sign in" }).waitFor();
  assert.equal(await page.evaluate(() => window.__sameDocument), true, "no reload");
  assert.ok(await page.locator("#nav").isHidden());

  await page.getByLabel("Username").fill("admin");
  await page.getByLabel("Password", { exact: true }).fill(ADMIN_PASSWORD);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.locator("#who").getByText("admin (admin)").waitFor();
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("heading", { name: "Sign in" }).waitFor();
  assert.equal(await page.evaluate(() => location.hash), "");
  const me = await page.evaluate(async () => (await fetch("/api/v1/me")).status);
  assert.equal(me, 401);
  await s.check();
  await s.close();
});

test("a password question uses the page's own masked dialog, never the browser's prompt", async () => {
  const s = await open(browser);
  const { page } = s;
  await signIn(page, nvr.url, "admin", ADMIN_PASSWORD);
  await page.waitForURL(/#\/status$/);
  const asked = () => page.evaluate(async () => {
    window.__answer = undefined;
    const { askPassword } = await import("/js/dialogs.js");
    askPassword("Confirm the change.", "Delete").then((v) => { window.__answer = v; });
  });
  await asked();
  const field = page.getByLabel("Your password");
  assert.equal(await field.getAttribute("type"), "password");
  await page.getByRole("button", { name: "Delete" }).click();  // empty: does not submit
  assert.ok(await field.isVisible());
  await field.fill("secret words");
  await page.getByRole("button", { name: "Delete" }).click();
  await page.waitForFunction(() => window.__answer !== undefined);
  assert.equal(await page.evaluate(() => window.__answer), "secret words");
  assert.equal(await page.locator("dialog").count(), 0, "removed when closed");
  await asked();
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => window.__answer !== undefined);
  assert.equal(await page.evaluate(() => window.__answer), null);
  await s.check();  // a browser prompt() would have been recorded as a fault
  await s.close();
});

test("an answer from another program version shows the reload bar once", async () => {
  const s = await open(browser);
  const { page } = s;
  await signIn(page, nvr.url, "admin", ADMIN_PASSWORD);
  await page.waitForURL(/#\/status$/);
  await s.context.route("**/api/v1/users", async (route) => {
    const res = await route.fetch();
    await route.fulfill({ response: res, headers: { ...res.headers(), "x-orvane-version": "2099.1.1" } });
  });
  for (let i = 0; i < 2; i++) {
    await page.evaluate(() => { location.hash = "#/status"; });
    await page.evaluate(() => { location.hash = "#/users"; });
    await page.getByRole("heading", { name: "Users" }).waitFor();
  }
  await page.getByText("Orvane-NVR was updated to 2099.1.1. Reload the page to use the new version.").waitFor();
  assert.equal(await page.locator(".update-bar").count(), 1);
  await s.check();
  await s.close();
});

test("screenshots of the sign-in and password views", async () => {
  await shots(browser, "signin", async (page) => {
    await page.goto(nvr.url);
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
  });
  await shots(browser, "password", async (page) => {
    await signIn(page, nvr.url, "admin", ADMIN_PASSWORD);
    await page.waitForURL(/#\/status$/);
    await page.evaluate(() => { location.hash = "#/password"; });
    await page.getByRole("heading", { name: "Change password" }).waitFor();
  });
});
