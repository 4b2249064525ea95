// Two-way audio from a real browser: a page served by the running service
// opens the talk WebSocket with Chromium's own Origin and session cookie, and
// the samples it sends reach the fake Foscam camera of tests/peers (which
// decrypts the talk channel with OpenSSL and prints what it heard). A page of
// another origin on the same host is refused before the camera is seized.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { writeFileSync, readFileSync, mkdtempSync, rmSync } from "node:fs";
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { startNVR, launch, open, setupAdmin, apiSession, until } from "./harness.mjs";

const PASSWORD = "correct horse battery";
let cam, nvr, browser, api, elsewhere;

// The fake camera as a Foscam with a talk channel; `lines()` is its log so far.
async function startFakeFoscam() {
  const bin = process.env.ORVANE_FAKE_CAMERA;
  if (!bin) throw new Error("ORVANE_FAKE_CAMERA is not set");
  const dir = mkdtempSync(path.join(tmpdir(), "orvane-talk-"));
  writeFileSync(path.join(dir, "foscam.json"), JSON.stringify({ device: "foscam", username: "admin", password: "pa ss" }));
  const proc = spawn(bin, ["--script", path.join(dir, "foscam.json"), "--log"], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  proc.stdout.setEncoding("utf8");
  proc.stdout.on("data", (c) => { out += c; });
  const port = await until("the fake camera listens", async () => Number(/listening \S+:(\d+)/.exec(out)?.[1]), 30000);
  return {
    port,
    lines: (prefix) => out.split("\n").filter((l) => l.startsWith(prefix)),
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const exited = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGTERM");
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Another HTTPS site on loopback (its own certificate, made by openssl): a
// page of another origin that Chromium still counts as local, so its
// requests reach the service.
async function startElsewhere() {
  const dir = mkdtempSync(path.join(tmpdir(), "orvane-elsewhere-"));
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-subj", "/CN=127.0.0.1", "-days", "1", "-keyout", path.join(dir, "key.pem"), "-out", path.join(dir, "cert.pem")],
  { stdio: "ignore" });
  const server = https.createServer({ key: readFileSync(path.join(dir, "key.pem")), cert: readFileSync(path.join(dir, "cert.pem")) },
    (req, res) => { res.writeHead(200, { "Content-Type": "text/html" }); res.end("<!doctype html><title>elsewhere</title>"); });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: "https://127.0.0.1:" + server.address().port + "/",
    async stop() {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

before(async () => {
  elsewhere = await startElsewhere();
  cam = await startFakeFoscam();
  nvr = await startNVR({ recordingsDir: "data/recordings" });
  browser = await launch();
  await setupAdmin(nvr.url, PASSWORD);
  api = await apiSession(nvr.url, "admin", PASSWORD);
  const created = await api("POST", "/cameras", {
    id: "gate", name: "Gate", main_url: "rtsp://127.0.0.1:1/videoMain", record_main: false,
    username: "admin", password: "pa ss", vendor: "foscam", control_port: cam.port,
  });
  assert.equal(created.status, 201, JSON.stringify(created.body));
});
after(async () => {
  if (api) await api.dispose();
  await browser?.close();
  await nvr?.stop();
  await cam?.stop();
  await elsewhere?.stop();
});

// What the camera heard of the samples: little-endian hex, as the fake prints it.
const hexLE = (samples) => Buffer.from(new Int16Array(samples).buffer).toString("hex");

// Opens the talk WebSocket from the page to `url`; resolves with "open:" and
// the first text message, or "closed:" and the close code when it never opened.
// The socket stays on window.talk.
function openTalk(page, url) {
  return page.evaluate((u) => new Promise((resolve) => {
    const ws = new WebSocket(u);
    window.talk = ws;
    let opened = false;
    ws.onopen = () => { opened = true; };
    ws.onmessage = (e) => resolve("open:" + e.data);
    ws.onclose = (e) => { if (!opened) resolve("closed:" + e.code); };
  }), url);
}

test("a signed-in page talks through the camera; another origin is refused first", async () => {
  const s = await open(browser);
  try {
    await s.page.goto(nvr.url);
    const signed = await s.page.evaluate(async (password) => {
      const r = await fetch("api/v1/login", { method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ username: "admin", password }) });
      return r.status;
    }, PASSWORD);
    assert.equal(signed, 200);
    const talkURL = nvr.url.replace("https://", "wss://") + "api/v1/cameras/gate/talk";

    // Same host, another port: same site (the cookie goes along), another origin.
    await s.page.goto(elsewhere.url);
    assert.equal(await openTalk(s.page, talkURL), "closed:1006");
    // Chromium tells why on its console: that line is expected, and taken
    // out of the page's faults.
    const refusal = "failed: Error during WebSocket handshake: Unexpected response code: 403";
    await until("Chromium saw the 403", async () => s.faults.some((f) => f.includes(refusal)), 10000);
    assert.equal(s.faults.length, 1, s.faults.join("\n"));
    s.faults.length = 0;
    assert.equal(cam.lines("talk key").length, 0, "a refused page must not open the camera's talk channel");

    await s.page.goto(nvr.url);
    assert.equal(await openTalk(s.page, talkURL), 'open:{"type":"ready","sample_rate":8000,"chunk_samples":480}\n');
    await until("the camera took the talker's login", async () => cam.lines("talk login admin ok=1").length === 1, 20000);

    // 960 samples in one message and 100 in two halves: two whole chunks go
    // at once, the rest when the page closes.
    const samples = Array.from({ length: 1060 }, (_, i) => ((i * 37) % 2000) - 1000);
    await s.page.evaluate((all) => {
      const pcm = new Int16Array(all);
      window.talk.send(pcm.slice(0, 960).buffer);
      window.talk.send(pcm.slice(960, 1010).buffer);
      window.talk.send(pcm.slice(1010).buffer);
    }, samples);
    await until("two chunks reached the camera", async () => cam.lines("talk audio").length === 2, 20000);
    await s.page.evaluate(() => new Promise((resolve) => { window.talk.onclose = resolve; window.talk.close(1000); }));
    await until("the camera heard the rest and the close", async () => cam.lines("talk close").length === 1, 20000);
    assert.deepEqual(cam.lines("talk audio"), [
      "talk audio 960 " + hexLE(samples.slice(0, 480)) + " zeros=1",
      "talk audio 960 " + hexLE(samples.slice(480, 960)) + " zeros=1",
      "talk audio 200 " + hexLE(samples.slice(960)) + " zeros=1",
    ]);

    // The camera is free again: a second talk opens.
    assert.match(await openTalk(s.page, talkURL), /^open:\{"type":"ready"/);
    await s.page.evaluate(() => window.talk.close(1000));
    await s.check();
  } finally {
    await s.close();
  }
});
