// The views against the real service and a real camera: the GStreamer test
// camera (H.264 and AAC) is added through the API, records 10-second segments,
// and the browser shows its live state, its RTSPS address and today's
// recordings, plays them over HLS, downloads an MP4 that ffprobe reads, and
// signs out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startNVR, startCamera, launch, open, signIn, setupAdmin, apiSession, until, shots, shot, ffprobe } from "./harness.mjs";

let camera, nvr, browser, api;
const PASSWORD = "correct horse battery";
const NAME = "Door <b>&amp;</b>";

const today = () => {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  return { from: d.toISOString(), to: new Date(d.getTime() + 86400000).toISOString() };
};

before(async () => {
  camera = await startCamera(["/cam=h264aac"]);
  nvr = await startNVR({ recordingsDir: "data/recordings" });
  browser = await launch();
  await setupAdmin(nvr.url, PASSWORD);
  api = await apiSession(nvr.url, "admin", PASSWORD);
  assert.equal((await api("PUT", "/settings", { segment_seconds: 10, min_free_percent: 0 })).status, 200);
  const created = await api("POST", "/cameras", { id: "door", name: NAME, main_url: camera.url + "/cam" });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  // Streaming with figures, and a finished segment to play.
  await until("the camera streams with video figures", async () => {
    const st = await api("GET", "/status");
    const main = st.body.cameras.find((c) => c.id === "door")?.streams.find((s) => s.stream === "main");
    const video = main?.recorder?.video;
    return main?.state === "streaming" && main.recorder.recording && video?.width === 320 && video.fps > 0 && video.bitrate > 0;
  }, 120000);
  const { from, to } = today();
  await until("the playlist lists a finished segment", async () => {
    const http = await fetchText(`api/v1/cameras/door/hls/main/index.m3u8?from=${encodeURIComponent(from)}&to=${encodeURIComponent(to)}`);
    return http.includes("#EXTINF:");
  }, 120000);
});
after(async () => {
  if (api) await api.dispose();
  await browser?.close();
  await nvr?.stop();
  await camera?.stop();
});

// A text answer of the API, through a signed-in browser-less request.
async function fetchText(p) {
  const { request } = await import("playwright-core");
  const http = await request.newContext({ baseURL: nvr.url, ignoreHTTPSErrors: true });
  const login = await http.post("api/v1/login", { data: { username: "admin", password: PASSWORD } });
  const { token } = await login.json();
  const res = await http.get(p, { headers: { Authorization: "Bearer " + token } });
  const text = await res.text();
  await http.dispose();
  return text;
}

async function signedIn(options) {
  const s = await open(browser, options);
  await signIn(s.page, nvr.url, "admin", PASSWORD);
  await s.page.waitForURL(/#\/status$/);
  return s;
}

test("status view: the camera streams, with its figures, and recording stops and starts from the page", async () => {
  const s = await signedIn();
  const { page } = s;
  const row = page.locator("table.status tbody.camera").first();
  await row.getByText("streaming").waitFor();
  assert.equal(await row.locator("td.name").textContent(), NAME);
  // The rate is measured on arrival, so a loaded machine may show 24 or 26.
  await row.getByText(/^320×240 · \d+ fps · \d+(\.\d)? [kM]bps$/).waitFor({ timeout: 90000 });
  await row.getByText("recording", { exact: true }).waitFor();
  await page.getByText(/files, .* recorded\. Oldest /).waitFor();
  await page.getByRole("heading", { name: "Connected clients" }).waitFor();

  await row.getByRole("button", { name: "Stop recording" }).click();
  await page.locator("dialog").getByRole("button", { name: "Stop recording" }).click();
  await page.locator("#toast").getByText("Stopped recording " + NAME).waitFor();
  // A paused camera's streams are pulled only for live viewers (on demand), so the
  // recorder reads "not recording" and the button turns to starting.
  await row.getByRole("button", { name: "Start recording" }).click();
  await page.locator("#toast").getByText("Recording " + NAME).waitFor();
  await row.getByRole("button", { name: "Stop recording" }).waitFor();
  await s.check();
  await s.close();

  // The recorder measures the stream anew after the restart: the pictures wait for its figures.
  await until("the figures are back", async () => {
    const st = await api("GET", "/status");
    const main = st.body.cameras.find((c) => c.id === "door")?.streams.find((x) => x.stream === "main");
    return main?.recorder?.video?.fps > 0 && main.recorder.video.bitrate > 0;
  }, 120000);
  await shots(browser, "status-live", async (p) => {
    await signIn(p, nvr.url, "admin", PASSWORD);
    await p.waitForURL(/#\/status$/);
    await p.locator("table.status").getByText(/ · [\d.]+ fps · /).waitFor({ state: "attached" });
    await p.locator(".chart canvas, .panel p.muted, .panel p.error").last().waitFor();
  });
});

test("camera list: the camera's live RTSPS address", async () => {
  const s = await signedIn();
  await s.page.evaluate(() => { location.hash = "#/cameras"; });
  const url = `rtsps://127.0.0.1:${nvr.rtsps}/live/door/main`;
  await s.page.getByText(url).waitFor();
  await s.page.getByText(NAME, { exact: true }).waitFor();
  await s.page.getByText("main: H264, MPEG-4 Audio").waitFor();
  await s.check();
  await s.close();
});

test("recordings: today's timeline of the camera, HLS playback that advances, an MP4 download that ffprobe reads, sign-out", async () => {
  const s = await signedIn();
  const { page } = s;
  await page.evaluate(() => { location.hash = "#/recordings"; });
  const bar = page.locator('.bar[data-camera="door"]');
  await bar.locator(".span.main").first().waitFor();
  const spanBox = await bar.locator(".span.main").first().boundingBox();
  await page.mouse.click(spanBox.x + 1, spanBox.y + spanBox.height / 2);
  await page.waitForFunction(() => {
    const v = document.querySelector(".player video");
    return v && v.currentTime > 2 && v.videoWidth === 320;
  }, null, { timeout: 60000 });
  assert.equal(await page.locator(".player p").textContent(), "");
  await bar.locator(".cursor").waitFor();
  await shot(page, "recordings-live-player-1280-light");

  await page.getByRole("button", { name: "Download", exact: true }).click();
  await page.getByRole("heading", { name: "Downloads · " + NAME }).waitFor();
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.getByRole("link", { name: "Download MP4" }).first().click(),
  ]);
  const file = path.join(nvr.dir, "export.mp4");
  await download.saveAs(file);
  const streams = JSON.parse(ffprobe(file)).streams;
  assert.ok(streams.some((x) => x.codec_name === "h264" && x.width === 320), JSON.stringify(streams));
  assert.ok(streams.some((x) => x.codec_name === "aac"), JSON.stringify(streams));

  // The player lets go of its stream before the session ends: a segment it
  // fetched after that would be refused with a 401.
  let attached = null;
  await page.route("**/api/v1/logout", async (r) => {
    attached = await page.evaluate(() => !!document.querySelector(".player video")?.getAttribute("src"));
    await r.continue();
  });
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("heading", { name: "Sign in" }).waitFor();
  assert.equal(attached, false, "the player still had its stream when the sign-out was sent");
  await s.check();
  await s.close();
});

test("a browser that refuses the recording's sound plays it again silently, once, with a note", async () => {
  const refuse = () => {
    const add = MediaSource.prototype.addSourceBuffer;
    MediaSource.prototype.addSourceBuffer = function (type) {
      const sb = add.call(this, type);
      if (type.includes("mp4a")) sb.appendBuffer = () => { throw new DOMException("refused", "NotSupportedError"); };
      return sb;
    };
  };
  const s = await signedIn({ extra: refuse });
  const { page } = s;
  const lists = [];
  page.on("request", (r) => { if (r.url().includes("/index.m3u8")) lists.push(r.url().includes("audio=0")); });
  await page.evaluate(() => { location.hash = "#/recordings"; });
  const span = page.locator('.bar[data-camera="door"] .span.main').first();
  await span.waitFor();
  const box = await span.boundingBox();
  await page.mouse.click(box.x + 1, box.y + box.height / 2);
  await page.getByText("Without sound: the browser refused this recording's audio.").waitFor({ timeout: 60000 });
  await page.waitForFunction(() => document.querySelector(".player video").currentTime > 2, null, { timeout: 60000 });
  const withSound = lists.filter((silent) => !silent).length;
  assert.ok(withSound >= 1 && withSound <= 2, lists.join(" "));
  assert.deepEqual(lists, [...Array(withSound).fill(false), ...Array(withSound).fill(true)], "one retry, without sound");
  await s.check();
  await s.close();
});

test("screenshots of the live camera list and recordings", async () => {
  await shots(browser, "cameras-live", async (p) => {
    await signIn(p, nvr.url, "admin", PASSWORD);
    await p.waitForURL(/#\/status$/);
    await p.evaluate(() => { location.hash = "#/cameras"; });
    await p.locator(".copy").first().waitFor();
  });
  await shots(browser, "recordings-live", async (p) => {
    await signIn(p, nvr.url, "admin", PASSWORD);
    await p.waitForURL(/#\/status$/);
    await p.evaluate(() => { location.hash = "#/recordings"; });
    await p.locator('.bar[data-camera="door"] .span.main').first().waitFor();
  });
});
