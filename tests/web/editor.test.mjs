// The camera editor against the running service: cameras are saved through
// the real API (and recorded from the GStreamer test camera), stream settings
// go to the fake camera's ONVIF and Reolink sides through the real controls
// API. The detection and test endpoints are answered in the page, shaped as
// the API answers them, with every request body kept for the checks.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startNVR, startCamera, launch, open, signIn, setupAdmin, apiSession, until, shots } from "./harness.mjs";

let camera, nvr, browser, admin;
const PASSWORD = "correct horse battery";
const MARKUP = "<img src=x onerror=alert(1)>";

before(async () => {
  camera = await startCamera(["/one=h264", "/two=h264", "/Streaming/Channels/101=h264", "/Streaming/Channels/102=h264"]);
  nvr = await startNVR({ recordingsDir: "data/recordings" });
  browser = await launch();
  await setupAdmin(nvr.url, PASSWORD);
  admin = await apiSession(nvr.url, "admin", PASSWORD);
});
after(async () => {
  if (admin) await admin.dispose();
  await browser?.close();
  await nvr?.stop();
  await camera?.stop();
});

// The detection and test endpoints named in `answers` are answered in the
// page (a function per endpoint, given the request body); the others and
// saving go to the service. Returns every body sent, by endpoint.
async function camerasAnswered(context, answers) {
  const sent = { detect: [], test: [], "test-controls": [], save: [] };
  context.on("request", (r) => {
    const p = new URL(r.url()).pathname;
    const m = /^\/api\/v1\/cameras\/(detect|test|test-controls)$/.exec(p);
    if (m) sent[m[1]].push(r.postDataJSON());
    else if (/^\/api\/v1\/cameras(\/[^/]+)?$/.test(p) && ["POST", "PUT"].includes(r.method())) {
      sent.save.push({ method: r.method(), path: p, body: r.postDataJSON() });
    }
  });
  const names = Object.keys(answers);
  if (names.length) {
    await context.route(new RegExp("/api/v1/cameras/(" + names.join("|") + ")$"), async (route) => {
      const name = /\/cameras\/([^/]+)$/.exec(new URL(route.request().url()).pathname)[1];
      const answer = await answers[name](route.request().postDataJSON());
      await route.fulfill({ status: 200, contentType: "application/json; charset=utf-8", body: JSON.stringify(answer) });
    });
  }
  return sent;
}

async function editor(hash, answers) {
  const s = await open(browser);
  s.sent = await camerasAnswered(s.context, answers);
  await signIn(s.page, nvr.url, "admin", PASSWORD);
  await s.page.waitForURL(/#\/status$/);
  await s.page.evaluate((h) => { location.hash = h; }, hash);
  await s.page.getByRole("button", { name: "Auto detect" }).waitFor();
  return s;
}

// A loopback port that nothing listens on.
async function closedPort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

const ok = { test: () => ({ ok: true, codecs: ["H264"] }), "test-controls": () => ({ ok: true }) };

test("a GStreamer camera is detected, tested, saved and recorded; texts from the camera stay text", async () => {
  const url = camera.url + "/one";
  const host = url.slice("rtsp://".length, url.lastIndexOf("/"));
  const s = await editor("#/cameras/new", {
    ...ok,
    detect: () => ({ ok: true, suggested_id: "camera-127-0-0-1", result: {
      brand: "Generic", name: "Camera 127.0.0.1", model: MARKUP, main_url: url, sub_url: url, codecs: ["H264"],
      notes: ["No sub stream found; the main stream is used for both."], verified: true,
    } }),
  });
  const { page } = s;
  await page.getByRole("heading", { name: "Add camera" }).waitFor();

  await page.getByRole("button", { name: "Auto detect" }).click();
  await page.getByText("Enter the camera's address first.").waitFor();
  assert.equal(s.sent.detect.length, 0);

  await page.getByLabel("Address").fill(host);
  await page.getByRole("button", { name: "Auto detect" }).click();
  await page.getByText("Found Generic · " + MARKUP + ".", { exact: true }).waitFor();
  await page.getByText("Codecs: H264", { exact: true }).waitFor();
  await page.getByText("No sub stream found; the main stream is used for both.").waitFor();
  await page.getByText("The stream URLs below are filled in; check them and save.").waitFor();
  assert.deepEqual(s.sent.detect, [{ host, username: "", tls_fingerprint: "" }], "a new camera sends no password and no camera id");
  assert.equal(await page.getByLabel("Main stream URL").inputValue(), url);
  assert.equal(await page.getByLabel("Sub stream URL").inputValue(), "", "a sub address equal to the main one is left empty");
  assert.equal(await page.getByLabel("ID", { exact: true }).inputValue(), "camera-127-0-0-1");
  assert.equal(await page.getByLabel("Name", { exact: true }).inputValue(), "Camera 127.0.0.1");
  assert.equal(await page.getByLabel("Model").inputValue(), MARKUP);
  assert.equal(await page.locator("img").count(), 0, "the model is no markup");

  await page.getByRole("button", { name: "Test main stream" }).click();
  await page.getByText("OK over RTSP: H264").waitFor();
  assert.deepEqual(s.sent.test.at(-1), { url, username: "", tls_fingerprint: "", source: "rtsp", stream: "main" });
  // A stream without an address is not tested.
  await page.getByRole("button", { name: "Test sub stream" }).click();
  assert.equal(s.sent.test.length, 1);

  await page.getByLabel("Name", { exact: true }).fill("Yard " + MARKUP);
  await page.getByRole("button", { name: "Save" }).click();
  await page.locator("#toast").getByText("Saved", { exact: true }).waitFor();
  await page.waitForURL(/#\/cameras$/);
  assert.equal(s.sent["test-controls"].length, 0, "automatic controls are not tested");
  const [saved] = s.sent.save;
  assert.equal(saved.method, "POST");
  assert.deepEqual(saved.body, {
    id: "camera-127-0-0-1", name: "Yard " + MARKUP, enabled: true, main_url: url, sub_url: "", username: "", tls_fingerprint: "",
    record_main: true, record_sub: false, main_events_only: false, sub_events_only: false, retention_days: 0, schedule: [],
    vendor: "", model: MARKUP, control_port: 0, events: true, keep_damaged: false, video_source: "rtsp", sync_clock: false,
    event_retention_days: 0, event_kinds: [], lens_of: "", record_with: [],
  }, "one record location and no mirror: no location keys; no password typed: no password key");
  await page.getByText("Yard " + MARKUP, { exact: true }).waitFor();
  await until("the saved camera streams", async () => {
    const st = await admin("GET", "/status");
    return st.body.cameras.find((c) => c.id === "camera-127-0-0-1")?.streams.find((x) => x.stream === "main")?.state === "streaming";
  }, 120000);
  await s.check();
  await s.close();
});

test("through the service: a GStreamer camera is detected at its brand path, tested, warned about its controls and saved", async () => {
  const host = camera.url.slice("rtsp://".length);
  const closed = await closedPort();
  const s = await editor("#/cameras/new", {});
  const { page } = s;
  await page.getByLabel("Address").fill(host);
  const detected = page.waitForResponse((r) => r.url().endsWith("/api/v1/cameras/detect"), { timeout: 120000 });
  await page.getByRole("button", { name: "Auto detect" }).click();
  const answer = await (await detected).json();
  assert.equal(answer.ok, true, JSON.stringify(answer));
  await page.getByText("Found Hikvision.", { exact: true }).waitFor();
  await page.getByText("The stream URLs below are filled in; check them and save.").waitFor();
  assert.deepEqual(s.sent.detect, [{ host, username: "", tls_fingerprint: "" }]);
  assert.equal(await page.getByLabel("Main stream URL").inputValue(), camera.url + "/Streaming/Channels/101");
  assert.equal(await page.getByLabel("Sub stream URL").inputValue(), camera.url + "/Streaming/Channels/102");
  assert.equal(await page.getByLabel("ID", { exact: true }).inputValue(), answer.suggested_id);
  assert.equal(await page.getByLabel("Name", { exact: true }).inputValue(), answer.result.name);

  await page.getByRole("button", { name: "Test sub stream" }).click();
  const result = page.locator(".test-result").nth(1);
  await until("the sub stream's test ends", async () => !(await result.textContent()).startsWith("Connecting"), 60000);
  assert.equal(await result.textContent(), "OK over RTSP: H264");

  // Controls that do not answer: the real check fails, and only Save anyway saves.
  await page.getByLabel("Camera controls").selectOption("foscam");
  await page.getByLabel("port", { exact: true }).fill(String(closed));
  await page.getByRole("button", { name: "Save" }).click();
  const alert = page.getByRole("alert");
  await alert.getByText(/^Camera controls \(Foscam\): .+\. Saved anyway, the choice is kept; while it fails, the NVR uses another protocol that answers \(ONVIF\), if any\.$/)
    .waitFor({ timeout: 60000 });
  assert.equal(await alert.getByText(/^(Main|Sub) stream /).count(), 0, "both streams answer");
  assert.equal((await admin("GET", "/cameras/" + answer.suggested_id)).status, 404);
  await alert.getByRole("button", { name: "Save anyway" }).click();
  await page.locator("#toast").getByText("Saved", { exact: true }).waitFor();
  const stored = (await admin("GET", "/cameras/" + answer.suggested_id)).body;
  assert.deepEqual([stored.vendor, stored.control_port, stored.video_source], ["foscam", closed, "rtsp"]);
  await until("the detected camera streams", async () => {
    const st = await admin("GET", "/status");
    return st.body.cameras.find((c) => c.id === answer.suggested_id)?.streams.find((x) => x.stream === "main")?.state === "streaming";
  }, 120000);
  await s.check();
  await s.close();
});

test("saving tests the streams and controls: a failure warns, Keep editing keeps it, only Save anyway saves; Foscam sends rtsp", async () => {
  const url = camera.url + "/Preview_01_main";
  const s = await editor("#/cameras/new", {
    detect: () => ({ ok: false, error: "no camera answered" }),
    test: (b) => (b.source === "baichuan" ? { ok: false, error: "login refused" } : { ok: true, codecs: ["H264"] }),
    "test-controls": () => ({ ok: false, error: "the camera refused the login" }),
  });
  const { page } = s;
  await page.getByLabel("ID", { exact: true }).fill("porch");
  await page.getByLabel("Name", { exact: true }).fill("Porch");
  await page.getByLabel("Camera password").fill("typed secret");
  const source = page.getByLabel("Video source");
  // The video-source rule runs again on every change of the address, the controls and the model.
  await page.getByLabel("Main stream URL").fill(url);
  assert.ok(await source.isVisible(), "a Preview_01_ address offers Baichuan");
  await page.getByLabel("Main stream URL").fill(camera.url + "/one");
  assert.ok(!(await source.isVisible()));
  await page.getByLabel("Model").fill("RLC-810A (REOLINK)");
  assert.ok(await source.isVisible(), "a Reolink model offers Baichuan");
  await page.getByLabel("Model").fill("");
  await page.getByLabel("Camera controls").selectOption("reolink");
  await source.selectOption("baichuan");
  await page.getByLabel("Main stream URL").fill(url);

  await page.getByRole("button", { name: "Save" }).click();
  const alert = page.getByRole("alert");
  await alert.getByText("Main stream over Baichuan (port 9000): login refused. RTSP answers; choose RTSP as the video source to record over it.").waitFor();
  await alert.getByText("Camera controls (Reolink): the camera refused the login. Saved anyway, the choice is kept; " +
    "while it fails, the NVR uses another protocol that answers (ONVIF), if any.").waitFor();
  assert.deepEqual(s.sent.test.map((b) => b.source), ["baichuan", "rtsp"], "a Baichuan failure is tried over RTSP");
  assert.deepEqual(s.sent["test-controls"], [{ main_url: url, sub_url: "", username: "", vendor: "reolink", control_port: 0, password: "typed secret" }]);
  assert.ok(await page.getByRole("button", { name: "Save", exact: true }).isDisabled());
  await alert.getByRole("button", { name: "Keep editing" }).click();
  assert.equal(await alert.textContent(), "");
  assert.equal(s.sent.save.length, 0, "nothing saved before Save anyway");

  await page.getByLabel("Camera controls").selectOption("foscam");
  assert.ok(!(await source.isVisible()), "Foscam controls hide the video source");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await alert.getByText("Camera controls (Foscam): the camera refused the login.", { exact: false }).waitFor();
  assert.equal(s.sent.test.at(-1).source, "rtsp");
  assert.equal((await admin("GET", "/cameras/porch")).status, 404);
  await alert.getByRole("button", { name: "Save anyway" }).click();
  await page.locator("#toast").getByText("Saved", { exact: true }).waitFor();
  assert.equal(s.sent.save.length, 1);
  assert.equal(s.sent.save[0].body.video_source, "rtsp");
  assert.equal(s.sent.save[0].body.password, "typed secret");
  const stored = (await admin("GET", "/cameras/porch")).body;
  assert.deepEqual([stored.vendor, stored.video_source, stored.has_password], ["foscam", "rtsp", true]);
  await s.check();
  await s.close();
});

test("a stored camera: its password stays unsent, all kinds ticked send [], a detected second lens is added as id-lens2", async () => {
  const id = "a" + "b".repeat(62) + "c";
  const created = await admin("POST", "/cameras", {
    id, name: "Twin", main_url: camera.url + "/one", username: "admin", password: "stored pw", event_kinds: ["person"], enabled: false,
  });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  const lens2 = { main_url: camera.url + "/two", sub_url: camera.url + "/two", verified: false };
  const s = await editor("#/cameras/" + id, {
    ...ok,
    detect: () => ({ ok: true, suggested_id: id, result: { vendor: "Reolink", name: "Twin", model: "Duo 2", firmware: "v3",
      main_url: camera.url + "/one", sub_url: camera.url + "/one", verified: true, second_lens: lens2 } }),
  });
  const { page } = s;
  assert.equal(await page.getByLabel("Camera password").getAttribute("placeholder"), "unchanged");
  assert.ok(await page.getByLabel("ID", { exact: true }).isDisabled());
  assert.equal(await page.getByLabel("Address").inputValue(), camera.url.slice("rtsp://".length));

  await page.getByRole("button", { name: "Auto detect" }).click();
  await page.getByText("Found Reolink · Duo 2 · firmware v3.", { exact: true }).waitFor();
  assert.equal(s.sent.detect[0].camera_id, id);
  assert.ok(!("password" in s.sent.detect[0]));
  const lensBox = page.getByLabel("Add the second lens too, as camera " + id.slice(0, 58) + "-lens2 (its stream did not answer)");
  assert.ok(await lensBox.isChecked());
  assert.equal(await page.getByLabel("Camera controls").inputValue(), "reolink");

  await page.getByRole("button", { name: "Test main stream" }).click();
  await page.getByText("OK over RTSP: H264").waitFor();
  assert.equal(s.sent.test[0].camera_id, id);
  assert.ok(!("password" in s.sent.test[0]));

  for (const k of ["vehicle", "animal", "motion", "face", "package", "doorbell"]) await page.getByLabel(k, { exact: true }).check();
  await page.getByRole("button", { name: "Save" }).click();
  await page.locator("#toast").getByText("Saved", { exact: true }).waitFor();
  // Disabled: saved without the tests.
  assert.equal(s.sent.test.length, 1);
  const [put, post] = s.sent.save;
  assert.equal(put.method, "PUT");
  assert.ok(!("password" in put.body), "no password typed: none sent");
  assert.deepEqual(put.body.event_kinds, []);
  assert.equal(post.body.id, id.slice(0, 58) + "-lens2");
  assert.equal(post.body.id.length, 64);
  const main = (await admin("GET", "/cameras/" + id)).body;
  assert.deepEqual([main.has_password, main.event_kinds, main.vendor], [true, [], "reolink"]);
  const second = (await admin("GET", "/cameras/" + post.body.id)).body;
  assert.deepEqual([second.name, second.main_url, second.sub_url, second.record_sub, second.lens_of],
    ["Twin (lens 2)", lens2.main_url, "", false, id]);

  // The first lens now has a second one: its choice is locked and names it.
  await page.evaluate((h) => { location.hash = h; }, "#/cameras/" + id);
  await page.getByText("This camera's second lens is Twin (lens 2) (" + post.body.id + ").").waitFor();
  assert.ok(await page.getByLabel("Second lens of").isDisabled());
  // Removing the stored password sends the empty text.
  await page.getByLabel("remove stored password").check();
  // The toast of the first save may still be showing: wait for this save's own answer.
  const answered = page.waitForResponse((r) =>
    r.request().method() === "PUT" && new URL(r.url()).pathname.endsWith("/cameras/" + id));
  await page.getByRole("button", { name: "Save" }).click();
  await answered;
  await page.locator("#toast").getByText("Saved", { exact: true }).waitFor();
  assert.equal(s.sent.save.at(-1).body.password, "");
  assert.equal((await admin("GET", "/cameras/" + id)).body.has_password, false);
  await s.check();
  await s.close();
});

// The fake camera's two control sides: each case changes one stream's frame
// rate in the page and checks the camera got one setting command for that
// stream alone (Reolink takes every stream in one "Enc" object, so a stream
// left out there is one the camera keeps).
const videoCases = [
  {
    vendor: "onvif", id: "dome", name: "Dome",
    script: { device: "onvif", onvif: { services: ["device", "media", "ptz", "imaging", "events"], stream_paths: { prof0: "/two", prof1: "/one" } } },
    stream: "Main", size: "640×360 · H.264", from: "15", to: "10",
    question: /^Set Dome's main stream to 640×360 H\.264, 10 fps, 512 kbit\/s(, a key frame every \d+ s)?\? The camera restarts the stream, so recording pauses for up to a minute\.$/,
    put: [["main", 640, 360, 10, "h264", 2]],
    command: /onvif SetVideoEncoderConfiguration /g,
    body: /SetVideoEncoderConfiguration [^\n]*token="enc1"/,
    after: [["main", 10], ["sub", 25]],
    screenshots: "camera-editor",
  },
  {
    vendor: "reolink", id: "yard", name: "Yard",
    script: { device: "reolink", reolink: {} },
    stream: "Sub", size: "640×360 · H.264", from: "15", to: "10",
    question: /^Set Yard's sub stream to 640×360 H\.264, 10 fps, 256 kbit\/s, a key frame every 4 s\? The camera restarts the stream, so recording pauses for up to a minute\.$/,
    put: [["sub", 640, 360, 10, "h264", 4]],
    command: /reolink SetEnc /g,
    // The main stream is not named; one codec in the sub stream's mode sends
    // no "vType", and the key interval the page sends unchanged no "gop".
    body: /^reolink SetEnc action=0 param=\{"Enc":\{"channel":0,"subStream":\{"bitRate":256,"frameRate":10,"size":"640\*360"\}\}\}$/m,
    after: [["main", 25], ["sub", 10]],
  },
];

for (const c of videoCases) {
  test(`camera video (${c.vendor}): Apply sends only the changed stream to the camera, after the page's own question`, async () => {
    const dir = mkdtempSync(path.join(tmpdir(), "orvane-web-" + c.vendor + "-"));
    writeFileSync(path.join(dir, "camera.json"), JSON.stringify({ ...c.script, username: "admin", password: "video secret" }));
    const fake = spawn(process.env.ORVANE_FAKE_CAMERA, ["--script", path.join(dir, "camera.json"), "--log"], { stdio: ["ignore", "pipe", "inherit"] });
    let log = "";
    fake.stdout.setEncoding("utf8");
    fake.stdout.on("data", (chunk) => { log += chunk; });
    try {
      const port = Number(/listening \S+:(\d+)/.exec(await until("the fake camera listens", async () => /listening \S+:\d+/.test(log) && log, 30000))[1]);
      const created = await admin("POST", "/cameras", {
        id: c.id, name: c.name, main_url: camera.url + "/one", sub_url: camera.url + "/two", username: "admin",
        password: "video secret", vendor: c.vendor, control_port: port,
      });
      assert.equal(created.status, 201, JSON.stringify(created.body));
      const s = await editor("#/cameras/" + c.id, ok);
      const { page } = s;
      const rate = page.getByLabel(c.stream + " stream frame rate");
      await rate.waitFor();
      assert.equal(await rate.inputValue(), c.from);
      assert.equal(await page.getByLabel(c.stream + " stream size").locator("option:checked").textContent(), c.size);
      const apply = page.getByRole("button", { name: "Apply" });
      assert.ok(await apply.isDisabled(), "nothing changed yet");
      await rate.selectOption(c.to);
      assert.ok(await apply.isEnabled());
      await rate.selectOption(c.from);
      assert.ok(await apply.isDisabled(), "back to what the camera has");
      await rate.selectOption(c.to);

      const put = page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith("/controls/streams"));
      await apply.click();
      const dialog = page.locator("dialog");
      await dialog.getByText(c.question).waitFor();
      await dialog.getByRole("button", { name: "Apply" }).click();
      const sent = (await put).postDataJSON();
      assert.deepEqual(sent.map((x) => [x.stream, x.width, x.height, x.frame_rate, x.codec, x.key_interval]), c.put);
      await page.getByText("Set; the camera is restarting the stream.").waitFor();
      assert.ok(await apply.isDisabled());
      // Waited for, then matched: a miss shows the fake's whole log.
      await until("the fake camera logs the setting", async () => c.body.test(log), 10000).catch(() => {});
      assert.match(log, c.body);
      assert.equal((log.match(c.command) || []).length, 1, log);
      const streams = (await admin("GET", "/cameras/" + c.id + "/controls/streams")).body;
      assert.deepEqual(streams.map((x) => [x.stream, x.frame_rate]).sort(), c.after);
      await s.check();
      await s.close();

      if (c.screenshots) {
        await shots(browser, c.screenshots, async (p) => {
          await signIn(p, nvr.url, "admin", PASSWORD);
          await p.waitForURL(/#\/status$/);
          await p.evaluate((h) => { location.hash = h; }, "#/cameras/" + c.id);
          await p.getByLabel(c.stream + " stream frame rate").waitFor();
        });
      }
    } finally {
      fake.kill("SIGTERM");
      rmSync(dir, { recursive: true, force: true });
    }
  });
}

test("the rest of the body: places only with two pool folders or a mirror, schedule, events-only, record with, bad numbers as 0", async () => {
  const folders = [mkdtempSync(path.join(tmpdir(), "orvane-pool-")), mkdtempSync(path.join(tmpdir(), "orvane-mirror-"))];
  try {
    for (const [p, role] of [[folders[0], "record"], [folders[1], "mirror"]]) {
      const r = await admin("POST", "/storage/locations", { path: p, role });
      assert.equal(r.status, 201, JSON.stringify(r.body));
    }
    const locations = (await admin("GET", "/storage/locations")).body;
    const pool = locations.find((l) => l.path === folders[0]).id, mirror = locations.find((l) => l.path === folders[1]).id;
    const s = await editor("#/cameras/new", ok);
    const { page } = s;
    s.allow(/status of 400 .*\/api\/v1\/cameras$/);  // the refusal, on purpose
    await page.getByLabel("ID", { exact: true }).fill("shed");
    await page.getByLabel("Name", { exact: true }).fill("Shed");
    await page.getByLabel("Enabled").uncheck();
    await page.getByLabel("Main stream URL").fill(camera.url + "/one");
    await page.getByLabel("Sub stream URL").fill(camera.url + "/two");
    await page.getByLabel("sub stream", { exact: true }).check();
    await page.getByLabel("Sub stream recording").selectOption("events");
    await page.getByLabel("Keep recordings (days)").fill("");
    await page.getByLabel("Keep event footage (days)").fill("12");
    const recordMain = page.locator("fieldset", { hasText: "Record main to" });
    await recordMain.getByLabel(folders[0]).check();
    await page.getByLabel("Mirror to").selectOption(String(mirror));
    await page.getByRole("button", { name: "Add time range" }).click();
    await page.getByRole("button", { name: "Add time range" }).click();
    const ranges = page.locator(".schedule");
    await ranges.nth(0).getByLabel("Sat").check();
    await ranges.nth(0).getByLabel("Start").fill("22:00");
    await ranges.nth(0).getByLabel("End").fill("06:30");
    await ranges.nth(1).getByRole("button", { name: "remove" }).click();
    await page.getByLabel("Porch", { exact: true }).check();
    await page.getByLabel("motion", { exact: true }).uncheck();
    // A refusal shows the API's own text above the buttons, and nothing is lost.
    await page.getByLabel("ID", { exact: true }).fill("Shed!");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByRole("alert").getByText("id must be 1–64 lower-case letters, digits, '-' or '_', starting with a letter or digit").waitFor();
    assert.equal(await page.getByLabel("Name", { exact: true }).inputValue(), "Shed");
    await page.getByLabel("ID", { exact: true }).fill("shed");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("#toast").getByText("Saved", { exact: true }).waitFor();
    const { body } = s.sent.save[1];
    assert.deepEqual(
      [body.main_locations, body.sub_locations, body.mirror_location, body.schedule, body.retention_days, body.event_retention_days,
        body.record_sub, body.sub_events_only, body.main_events_only, body.record_with, body.event_kinds],
      [[pool], [], mirror, [{ days: [1, 2, 3, 4, 5, 6], start: "22:00", end: "06:30" }], 0, 12, true, true, false, ["porch"],
        ["person", "vehicle", "animal", "face", "package", "doorbell"]]);
    const stored = (await admin("GET", "/cameras/shed")).body;
    assert.deepEqual([stored.main_locations, stored.mirror_location, stored.schedule.length, stored.record_with],
      [[pool], mirror, 1, ["porch"]]);

    await page.evaluate(() => { location.hash = "#/cameras/shed"; });
    await page.getByRole("button", { name: "Delete" }).click();
    const dialog = page.locator("dialog");
    await dialog.getByText("Delete camera Shed? Its recordings are kept until retention removes them.", { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "Delete" }).click();
    await page.locator("#toast").getByText("Deleted", { exact: true }).waitFor();
    await page.waitForURL(/#\/cameras$/);
    assert.equal((await admin("GET", "/cameras/shed")).status, 404);
    await s.check();
    await s.close();
  } finally {
    for (const f of folders) rmSync(f, { recursive: true, force: true });
  }
});

test("camera video choices and the clock line, from what the camera tells (answered in the page)", async () => {
  const modes = [
    { width: 2560, height: 1440, codecs: ["h264", "h265"], frame_rates: [25, 20, 15], bit_rates: [8192, 6144, 4096], key_intervals: [1, 2, 4] },
    { width: 1280, height: 720, codecs: ["h264"], frame_rates: [30, 12], bit_rates: [2048, 1500], key_intervals: [1, 2, 3, 4, 5, 6] },
  ];
  const streams = [
    { stream: "main", codec: "h265", width: 2560, height: 1440, frame_rate: 20, bit_rate: 6144, key_interval: 2, key_frames_min: 10, key_frames_max: 60, modes },
    { stream: "sub", codec: "h264", width: 640, height: 360, frame_rate: 10, bit_rate: 256,
      modes: [{ width: 640, height: 360, codecs: ["h264"], frame_rates: [15, 10], bit_rates: [512, 256], key_intervals: [] }] },
  ];
  const now = new Date().toISOString();
  const fixture = { streams: { status: 200, body: streams }, clock: null, put: [] };
  const s = await open(browser);
  s.allow(/status of 502 .*\/api\/v1\/cameras\/porch\/controls\/streams$/);  // a camera that does not answer, on purpose
  // The list asks the cameras saved by the tests before for their model: they
  // were saved with controls (Hikvision, Foscam) that the test camera lacks.
  s.allow(/status of 409 .*\/api\/v1\/cameras\/[^/]+\/device$/);
  s.sent = await camerasAnswered(s.context, ok);
  await s.context.route(/\/api\/v1\/cameras\/porch(\/controls\/streams)?$/, async (route) => {
    const req = route.request();
    if (req.url().endsWith("/porch")) {
      const res = await route.fetch();
      const cam = await res.json();
      if (fixture.clock) cam.clock = fixture.clock;
      return route.fulfill({ response: res, json: cam });
    }
    if (req.method() === "PUT") {
      fixture.put.push(req.postDataJSON());
      if (fixture.put.length === 1) return route.fulfill({ status: 502, json: { error: "the camera did not answer" } });
      return route.fulfill({ status: 204 });
    }
    return route.fulfill({ status: fixture.streams.status, json: fixture.streams.body });
  });
  const { page } = s;
  await signIn(page, nvr.url, "admin", PASSWORD);
  await page.waitForURL(/#\/status$/);
  const show = async () => {
    await page.evaluate(() => { location.hash = "#/cameras"; });
    await page.getByRole("button", { name: "Add camera" }).waitFor();
    await page.evaluate(() => { location.hash = "#/cameras/porch"; });
    await page.getByRole("heading", { name: "Camera video" }).waitFor();
  };

  const clocks = [
    [{ checked: now, zone: "Europe/Berlin", error: "<b>login refused</b>" }, /^Checked .+: <b>login refused<\/b>$/],
    [{ checked: now, zone: "Europe/Berlin", changed: "zone set to <i>CET</i>", changed_at: now }, /^Checked .+ \(Europe\/Berlin\); at .+ zone set to <i>CET<\/i>\.$/],
    [{ checked: now, zone: "Europe/Berlin" }, /^Checked .+ \(Europe\/Berlin\); it was right\.$/],
  ];
  for (const [clock, line] of clocks) {
    fixture.clock = clock;
    await show();
    await page.getByText(line).waitFor();
    if (clock.error) assert.equal(await page.locator(".error", { hasText: "login refused" }).textContent(), clock.error);
  }
  fixture.clock = null;
  for (const [answer, text] of [[{ status: 502, body: { error: "the camera did not answer" } }, "Not available: the camera did not answer"],
    [{ status: 200, body: [] }, "The camera doesn't tell its video settings."]]) {
    fixture.streams = answer;
    await show();
    await page.getByText(text, { exact: true }).waitFor();
  }

  fixture.streams = { status: 200, body: streams };
  await show();
  const options = (name) => page.getByLabel(name).locator("option").allTextContents();
  const size = page.getByLabel("Main stream size"), codec = page.getByLabel("Main stream codec");
  await size.waitFor();
  assert.deepEqual(await options("Main stream size"), ["2560×1440", "1280×720 · H.264"]);
  assert.equal(await codec.inputValue(), "h265");
  assert.ok(await codec.isVisible());
  // 20 fps: 1 s and 2 s give 20 and 40 frames, within 10 to 60; 4 s does not.
  assert.deepEqual(await options("Main stream key frames"), ["Key frame every 1 s", "Key frame every 2 s"]);
  assert.ok(!(await page.getByLabel("Sub stream key frames").isVisible()), "no intervals offered: no key-frame choice");
  const apply = page.getByRole("button", { name: "Apply" });
  assert.ok(await apply.isDisabled());

  // A new size: H.265 is not offered there, 12 fps is nearest to 20, 2 Mbit/s to 6 Mbit/s.
  await size.selectOption({ label: "1280×720 · H.264" });
  assert.ok(!(await codec.isVisible()));
  assert.equal(await page.getByLabel("Main stream frame rate").inputValue(), "12");
  assert.deepEqual(await options("Main stream bit rate"), ["1.46 Mbit/s", "2 Mbit/s"]);
  assert.equal(await page.getByLabel("Main stream bit rate").inputValue(), "2048");
  assert.deepEqual(await options("Main stream key frames"), [1, 2, 3, 4, 5].map((n) => "Key frame every " + n + " s"));
  assert.equal(await page.getByLabel("Main stream key frames").inputValue(), "2");
  await page.getByLabel("Sub stream frame rate").selectOption("15");

  await apply.click();
  const dialog = page.locator("dialog");
  await dialog.getByText("Set Porch's main stream to 1280×720 H.264, 12 fps, 2 Mbit/s, a key frame every 2 s and sub stream to " +
    "640×360 H.264, 15 fps, 256 kbit/s? The camera restarts the streams, so recording pauses for up to a minute.", { exact: true }).waitFor();
  await dialog.getByRole("button", { name: "Apply" }).click();
  await page.getByText("the camera did not answer", { exact: true }).waitFor();
  assert.ok(await apply.isEnabled(), "a refused change can be tried again");
  await apply.click();
  await dialog.getByRole("button", { name: "Apply" }).click();
  await page.getByText("Set; the camera is restarting the streams.").waitFor();
  assert.ok(await apply.isDisabled());
  assert.deepEqual(fixture.put[1], [
    { stream: "main", codec: "h264", width: 1280, height: 720, frame_rate: 12, bit_rate: 2048, key_interval: 2 },
    { stream: "sub", codec: "h264", width: 640, height: 360, frame_rate: 15, bit_rate: 256, key_interval: 0 },
  ]);
  await s.check();
  await s.close();
});
