// The web interface's first load and first play, through the running program:
// each given build of orvane-nvr records the GStreamer test camera (H.264 and
// AAC) into 60-second segments; once a segment is finished, a fresh Chromium
// context (empty cache) per round loads the page, signs in, opens Recordings
// and clicks the camera's bar, and the script reports
//   - the bytes that reach the browser before sign-in (bodies as sent, and
//     headers),
//   - the bytes of the first play (the player script, the playlist, the
//     init and media parts until the video plays),
//   - the time from the click until the video plays (the first frame shown
//     and the clock running),
// per build, min/median/max over the rounds, the builds alternated within
// each round so that a busy machine weighs on both alike. With LINK (such as
// "20:20" for 20 Mbit/s and 20 ms) Chromium's network emulation limits every
// request as a home network would; without it the loopback is the link.
//
//   node bench/web_first_play.mjs CAMERA_BINARY NAME=ORVANE_BINARY [NAME=ORVANE_BINARY ...]
//   ROUNDS=5 LINK=20:20 node bench/web_first_play.mjs build/release/tests/peers/orvane-test-camera \
//       before=/tmp/orvane-before after=build/release/cmd/orvane-nvr/orvane-nvr
//
// playwright-core comes from tests/web/node_modules (scripts/deps), the browser
// is Debian's Chromium.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir, loadavg } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const { chromium, request } = createRequire(path.join(root, "tests/web/package.json"))("playwright-core");
const [cameraBinary, ...builds] = process.argv.slice(2);
if (!cameraBinary || builds.length === 0) {
  console.error("usage: node bench/web_first_play.mjs CAMERA_BINARY NAME=ORVANE_BINARY [NAME=ORVANE_BINARY ...]");
  process.exit(2);
}
const ROUNDS = Number(process.env.ROUNDS || 5);
const LINK = process.env.LINK ? process.env.LINK.split(":").map(Number) : null;  // [Mbit/s, ms]
const PASSWORD = "correct horse battery";

function waitFor(proc, re, what, limitMs) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(what + " not within " + limitMs + " ms:\n" + text)), limitMs);
    const take = (chunk) => {
      text += chunk;
      const m = re.exec(text);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    proc.stdout?.setEncoding("utf8");
    proc.stderr?.setEncoding("utf8");
    proc.stdout?.on("data", take);
    proc.stderr?.on("data", take);
    proc.on("exit", (code) => reject(new Error(what + ": exited with " + code + ":\n" + text)));
  });
}

async function until(what, fn, limitMs) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > deadline) throw new Error("not within " + limitMs + " ms: " + what);
    await new Promise((r) => setTimeout(r, 500));
  }
}

async function startNVR(name, binary, cameraURL) {
  const dir = mkdtempSync(path.join(tmpdir(), "orvane-first-play-"));
  writeFileSync(path.join(dir, "orvane-nvr.json"), JSON.stringify({
    data_dir: "data", recordings_dir: "data/recordings", https_address: "127.0.0.1:0", rtsps_address: "127.0.0.1:0", web_setup: true,
  }));
  const proc = spawn(path.resolve(binary), ["serve"], { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  const m = await waitFor(proc, /HTTPS on \S+:(\d+),/, name + " start", 60000);
  const url = "https://127.0.0.1:" + m[1] + "/";
  const http = await request.newContext({ baseURL: url, ignoreHTTPSErrors: true });
  if ((await http.post("api/v1/setup", { data: { password: PASSWORD } })).status() !== 200) throw new Error(name + ": setup");
  const login = await (await http.post("api/v1/login", { data: { username: "admin", password: PASSWORD } })).json();
  const headers = { Authorization: "Bearer " + login.token };
  if ((await http.put("api/v1/settings", { headers, data: { segment_seconds: 60 } })).status() !== 200) throw new Error(name + ": settings");
  const created = await http.post("api/v1/cameras", { headers, data: { id: "door", name: "Door", main_url: cameraURL } });
  if (created.status() !== 201) throw new Error(name + ": camera " + (await created.text()));
  return { name, url, dir, proc, http, headers };
}

// Waits for the first finished segment of today.
async function firstSegment(nvr) {
  const day = new Date();
  day.setHours(0, 0, 0, 0);
  const q = "?stream=main&from=" + encodeURIComponent(day.toISOString()) + "&to=" + encodeURIComponent(new Date(day.getTime() + 86400000).toISOString());
  return until(nvr.name + ": a finished 60 s segment", async () => {
    const list = await (await nvr.http.get("api/v1/cameras/door/hls/main/index.m3u8" + q, { headers: nvr.headers })).text();
    const m = /#EXT-X-PROGRAM-DATE-TIME:(\S+)\n#EXTINF:([\d.]+)/.exec(list);
    return m && Number(m[2]) >= 55 ? Date.parse(m[1]) : undefined;
  }, 240000);
}

async function round(browser, nvr) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  if (LINK) {
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions", {
      offline: false, latency: LINK[1], downloadThroughput: (LINK[0] * 1e6) / 8, uploadThroughput: (LINK[0] * 1e6) / 8,
    });
  }
  let bytes = 0;
  page.on("requestfinished", async (req) => {
    const s = await req.sizes().catch(() => null);
    if (s) bytes += s.responseBodySize + s.responseHeadersSize;
  });
  await page.goto(nvr.url);
  await page.getByRole("button", { name: "Sign in" }).waitFor();
  await page.waitForLoadState("networkidle");
  const beforeSignIn = bytes;
  await page.getByLabel("Username").fill("admin");
  await page.getByLabel("Password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.waitForURL(/#\/status$/);
  await page.evaluate(() => { location.hash = "#/recordings"; });
  const bar = page.locator('.bar[data-camera="door"]');
  await bar.locator(".span.main").first().waitFor();
  await page.waitForLoadState("networkidle");
  // A pixel of the bar is over a minute: a click just before the first
  // recording plays from its start.
  const box = await bar.boundingBox();
  const span = await bar.locator(".span.main").first().boundingBox();
  const bytesBefore = bytes;
  const t0 = Date.now();
  await page.mouse.click(Math.max(box.x + 1, span.x - 3), box.y + box.height / 4);
  await page.waitForFunction(() => {
    const v = document.querySelector(".player video");
    return v && !v.paused && v.readyState >= 3 && v.videoWidth > 0 && v.currentTime > 0.05;
  }, null, { timeout: 120000, polling: 10 });
  const playMs = Date.now() - t0;
  await new Promise((r) => setTimeout(r, 200));  // the last finished requests are counted
  const playBytes = bytes - bytesBefore;
  await context.close();
  return { beforeSignIn, playMs, playBytes };
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};

const camera = spawn(path.resolve(cameraBinary), ["--stream", "/cam=h264aac"], { stdio: ["ignore", "pipe", "pipe"] });
const cameraPort = Number((await waitFor(camera, /PORT (\d+)/, "test camera", 30000))[1]);
const nvrs = [];
let browser;
try {
  for (const b of builds) {
    const [name, binary] = b.includes("=") ? b.split("=") : [b, b];
    nvrs.push(await startNVR(name, binary, "rtsp://127.0.0.1:" + cameraPort + "/cam"));
  }
  await Promise.all(nvrs.map(firstSegment));
  browser = await chromium.launch({
    executablePath: process.env.ORVANE_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"],
  });
  const results = new Map(nvrs.map((n) => [n.name, []]));
  for (let r = 0; r < ROUNDS; r++) {
    const order = r % 2 === 0 ? nvrs.map((_, i) => i) : nvrs.map((_, i) => nvrs.length - 1 - i);
    for (const i of order) results.get(nvrs[i].name).push(await round(browser, nvrs[i]));
  }
  console.log(`first load and first play, ${ROUNDS} rounds, link ${LINK ? LINK[0] + " Mbit/s, " + LINK[1] + " ms" : "loopback"}, load average ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  for (const [name, list] of results) {
    const f = (k) => { const s = stats(list.map((x) => x[k])); return `${s.min}/${s.median}/${s.max}`; };
    console.log(`${name}: bytes before sign-in ${f("beforeSignIn")}; first play ${f("playMs")} ms, ${f("playBytes")} bytes (min/median/max)`);
  }
} finally {
  await browser?.close();
  for (const n of nvrs) {
    await n.http.dispose();
    if (n.proc.exitCode === null) {
      const exited = new Promise((r) => n.proc.once("exit", r));
      n.proc.kill("SIGTERM");
      await exited;
    }
    rmSync(n.dir, { recursive: true, force: true });
  }
  camera.kill("SIGTERM");
}
