// What the browser tests share: the built service on a fresh data folder with
// its ports read from the start line, Debian's Chromium driven by
// playwright-core (no browser download), a guard that fails a test on any page
// error, console error or content-policy violation, and screenshots into the
// build folder.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium, request } from "playwright-core";

export const BINARY = process.env.ORVANE_BINARY;
export const SHOTS = process.env.ORVANE_SHOTS || path.join(tmpdir(), "orvane-web-shots");
const CHROMIUM = process.env.ORVANE_CHROMIUM || "/usr/bin/chromium";
// The sanitizer build starts slowly on a busy machine: generous limits, the conditions decide.
export const START_LIMIT_MS = 120000;

// The service on a temporary data folder; `address` is the HTTPS listen address;
// `prefix` runs it through another program (a namespace of its own, say).
export async function startNVR({ address = "127.0.0.1:0", webSetup = true, recordingsDir, prefix = [] } = {}) {
  if (!BINARY) throw new Error("ORVANE_BINARY is not set");
  const dir = mkdtempSync(path.join(tmpdir(), "orvane-web-"));
  writeFileSync(path.join(dir, "orvane-nvr.json"), JSON.stringify({
    data_dir: "data", https_address: address, rtsps_address: "127.0.0.1:0", web_setup: webSetup,
    ...(recordingsDir ? { recordings_dir: recordingsDir } : {}),
  }));
  const argv = [...prefix, BINARY, "serve"];
  const proc = spawn(argv[0], argv.slice(1), { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  const started = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no start line within the limit:\n" + log)), START_LIMIT_MS);
    proc.stderr.setEncoding("utf8");
    proc.stderr.on("data", (chunk) => {
      log += chunk;
      const m = /HTTPS on (\S+):(\d+), RTSPS on (\S+):(\d+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve({ https: Number(m[2]), rtsps: Number(m[4]) });
      }
    });
    proc.on("exit", (code) => reject(new Error("the service ended with " + code + ":\n" + log)));
  });
  const host = address.startsWith("[") ? address.slice(0, address.lastIndexOf(":")) : "127.0.0.1";
  return {
    dir,
    ...started,
    url: "https://" + host + ":" + started.https + "/",
    initialPassword: () => readFileSync(path.join(dir, "data", "initial-admin-password.txt"), "utf8").trim(),
    log: () => log,
    async stop() {
      if (proc.exitCode === null) {
        const exited = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGTERM");
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The GStreamer test camera (tests/peers) serving `streams` ("/cam=h264aac"); its RTSP base address.
export async function startCamera(streams) {
  const bin = process.env.ORVANE_TEST_CAMERA;
  if (!bin) throw new Error("ORVANE_TEST_CAMERA is not set");
  const args = streams.flatMap((s) => ["--stream", s]);
  const proc = spawn(bin, args, { stdio: ["ignore", "pipe", "pipe"] });
  let out = "", err = "";
  proc.stderr.setEncoding("utf8");
  proc.stderr.on("data", (c) => { err += c; });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the test camera did not start:\n" + err)), 30000);
    proc.stdout.setEncoding("utf8");
    proc.stdout.on("data", (c) => {
      out += c;
      const m = /PORT (\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    proc.on("exit", (code) => reject(new Error("the test camera ended with " + code + ":\n" + err)));
  });
  return {
    url: "rtsp://127.0.0.1:" + port,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const exited = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGTERM");
        await exited;
      }
    },
  };
}

// Waits until `fn` gives a truthy value, polling; fails with `what` after `limitMs`.
export async function until(what, fn, limitMs = 60000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > deadline) throw new Error("not within " + limitMs + " ms: " + what);
    await new Promise((r) => setTimeout(r, 250));
  }
}

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"],
  });
}

// A fresh browser context (its own cookies and storage) with the guard on
// every page: page errors, console errors and content-policy violations are
// collected, and check() throws when there is any. The browser's note of a
// failed request ("Failed to load resource: ...") counts as well: in ordinary
// use the page asks only what it can get. A test that provokes a refusal on
// purpose names it with allow(pattern), or in `allow` when it comes before
// open() returns, matched against "<status note> <URL>".
export async function open(browser, { width = 1280, height = 800, colorScheme = "light", extra, allow: allowed = [], locale, timezoneId } = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width, height }, colorScheme, acceptDownloads: true, locale, timezoneId });
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
  });
  if (extra) await context.addInitScript(extra);
  const page = await context.newPage();
  const faults = [];
  page.on("pageerror", (e) => faults.push("page error: " + e.message));
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const text = m.text() + " " + (m.location()?.url || "");
    if (allowed.some((re) => re.test(text))) return;
    faults.push("console error: " + text);
  });
  page.on("dialog", (d) => {
    faults.push("browser dialog: " + d.type() + " " + d.message());
    d.dismiss().catch(() => {});
  });
  const check = async () => {
    for (const p of context.pages()) {
      const v = await p.evaluate(() => window.__violations || []).catch(() => []);
      for (const x of v) faults.push("CSP violation: " + x);
    }
    if (faults.length) throw new Error(faults.join("\n"));
  };
  // Route handlers still fetching from the server when the context closes
  // would fail after the test ended: they are let go first.
  const close = async () => {
    await context.unrouteAll({ behavior: "ignoreErrors" });
    await context.close();
  };
  const allow = (re) => allowed.push(re);
  return { context, page, faults, check, close, allow };
}

export function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  return page.screenshot({ path: path.join(SHOTS, name + ".png"), fullPage: true });
}

// Screenshots of what `show` puts on screen, at 1280x800 and 375 px wide, light and dark.
export async function shots(browser, name, show) {
  for (const [w, h] of [[1280, 800], [375, 740]]) {
    for (const scheme of ["light", "dark"]) {
      const s = await open(browser, { width: w, height: h, colorScheme: scheme });
      try {
        await show(s.page);
        await shot(s.page, `${name}-${w}-${scheme}`);
        await s.check();
      } finally {
        await s.close();
      }
    }
  }
}

// Sign-in through the form.
export async function signIn(page, url, username, password) {
  await page.goto(url);
  await page.getByLabel("Username").fill(username);
  await page.getByLabel("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Sign in" }).click();
}

// First-start setup through the API: the one-time administrator's password.
export async function setupAdmin(base, password) {
  const http = await request.newContext({ baseURL: base, ignoreHTTPSErrors: true });
  const res = await http.post("api/v1/setup", { data: { password } });
  await http.dispose();
  if (res.status() !== 200) throw new Error("setup " + res.status());
}

// API calls as `username` with a Bearer token of a fresh sign-in.
export async function apiSession(base, username, password) {
  const http = await request.newContext({ baseURL: base, ignoreHTTPSErrors: true });
  const res = await http.post("api/v1/login", { data: { username, password } });
  if (res.status() !== 200) throw new Error("login " + res.status() + " " + (await res.text()));
  const { token } = await res.json();
  const call = async (method, p, data) => {
    const r = await http.fetch("api/v1" + p, { method, headers: { Authorization: "Bearer " + token }, data });
    const text = await r.text();
    return { status: r.status(), body: text ? JSON.parse(text) : undefined };
  };
  call.dispose = () => http.dispose();
  return call;
}

export function ffprobe(file) {
  return execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height", "-of", "json", file], { encoding: "utf8" });
}
