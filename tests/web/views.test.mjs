// The Status, Cameras and Recordings views with the player. The running
// service signs in and serves the page; the cameras, status, recordings,
// events and playback answers come from fixtures (fixtures.mjs) with real
// fMP4 recordings, so that the page's player really plays and downloads.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { startNVR, launch, open, signIn, setupAdmin, shots, shot, ffprobe, SHOTS } from "./harness.mjs";
import { makeMedia, scene, serve } from "./fixtures.mjs";

let nvr, browser, media, s;
const PASSWORD = "correct horse battery";
const NAME = "<img src=x onerror=alert(1)>";

before(async () => {
  media = makeMedia();
  s = scene();
  nvr = await startNVR();
  browser = await launch();
  await setupAdmin(nvr.url, PASSWORD);
});
after(async () => {
  await browser?.close();
  await nvr?.stop();
  if (media) rmSync(media.root, { recursive: true, force: true });
});

// A signed-in page on `address` with the fixtures routed.
async function signedIn(options = {}, url = nvr.url) {
  const session = await open(browser, options);
  const log = await serve(session.context, s, media);
  await signIn(session.page, url, "admin", PASSWORD);
  await session.page.waitForURL(/#\/status$/);
  return { ...session, log };
}

test("status view: every camera's streams with their figures, the administrators' panels, the recording switch", async () => {
  const v = await signedIn();
  const { page } = v;
  const table = page.locator("table.status");
  await table.waitFor();
  const front = table.locator("tbody.camera").nth(0);
  assert.equal(await front.locator("td.name").textContent(), NAME, "names are text, never markup");
  assert.equal(await table.locator("img").count(), 0);
  await front.getByText("320×240 · 25 fps · 512 kbps").waitFor();
  await front.getByText("recording", { exact: true }).waitFor();
  await front.getByText("98.5 % of frames recorded").waitFor();
  await front.getByText(/^Earlier, .*: packet loss$/).waitFor();
  await front.getByText("idle (connects when watched live)").waitFor();
  await front.getByText("now: person").waitFor();
  assert.ok(await table.getByRole("columnheader", { name: "Skipped packets" }).isVisible());
  const yard = table.locator("tbody.camera").nth(1);
  await yard.getByText("not recorded; 1 live viewer").waitFor();
  await yard.getByText("1920×1080 · 2.5 fps · 2.4 Mbps").waitFor();
  const porch = table.locator("tbody.camera").nth(2);
  await porch.getByText("connection refused").waitFor();
  assert.equal(await porch.getByText("no space left on device").getAttribute("class"), "error small");
  await porch.getByText("Reolink push").waitFor();
  await table.locator("tbody.camera").nth(3).getByText("disabled").waitFor();

  await page.getByText("Version 2027.1.1 of Orvane-NVR is available.").waitFor();
  await page.getByText(/take effect when it restarts/).waitFor();
  await page.getByRole("heading", { name: "Connected clients" }).waitFor();
  await page.getByText("playback at ").first().waitFor();
  await page.getByText(/12 files, 117\.7 MB recorded/).waitFor();
  await page.getByText("Disk: 299.0 GB free of 465.7 GB").waitFor();
  await page.getByText(/TLS certificate SHA-256 fingerprint/).waitFor();
  await page.locator(".chart canvas").nth(3).waitFor();
  assert.equal(await page.locator(".chart canvas").count(), 4);

  // Stopping asks in the page's own dialog, then posts and says so.
  await front.getByRole("button", { name: "Stop recording" }).click();
  const dialog = page.locator("dialog");
  await dialog.getByText(`Stop recording ${NAME}? Live view still works. Start it again here.`).waitFor();
  await dialog.getByRole("button", { name: "Stop recording" }).click();
  await page.locator("#toast").getByText("Stopped recording " + NAME).waitFor();
  const posted = v.log.find((r) => r.method === "POST" && r.path === "/cameras/front/recording");
  assert.ok(posted, "the switch was posted");
  await v.check();
  await v.close();

  await shots(browser, "status", async (p) => {
    await serve(p.context(), s, media);
    await signIn(p, nvr.url, "admin", PASSWORD);
    await p.locator(".chart canvas").nth(3).waitFor();
  });
});

test("camera list: live RTSPS addresses to copy, model look-ups three at a time and once per page load", async () => {
  const v = await signedIn();
  const { page } = v;
  await v.context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.evaluate(() => { location.hash = "#/cameras"; });
  await page.getByRole("heading", { name: "Cameras" }).waitFor();
  const main = `rtsps://127.0.0.1:${nvr.rtsps}/live/front/main`;
  await page.getByText(main).waitFor();
  await page.getByText(`rtsps://127.0.0.1:${nvr.rtsps}/live/front/sub`).waitFor();
  assert.ok(await page.getByText(NAME, { exact: true }).isVisible());
  assert.ok(await page.getByRole("button", { name: "Add camera" }).isEnabled());
  await page.getByRole("row").filter({ hasText: main }).getByRole("button", { name: "main" }).click();
  await page.locator("#toast").getByText("Copied " + main).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), main);

  // front, yard, drive and porch (it has a model but no firmware): asked once, at most three at a
  // time. Garage is disabled, and shed's controls were never found: asking it would be refused.
  await page.getByText("Model front").waitFor();
  await page.getByText("fw-yard").waitFor();
  await page.getByText("fw-drive").waitFor();
  const asked = v.log.filter((r) => r.path.endsWith("/device"));
  assert.deepEqual(asked.filter((r) => r.method === "GET").map((r) => r.path).sort(),
    ["/cameras/drive/device", "/cameras/front/device", "/cameras/porch/device", "/cameras/yard/device"]);
  let open = 0, most = 0;
  for (const r of asked) {
    open += r.method === "GET" ? 1 : -1;
    most = Math.max(most, open);
  }
  assert.ok(most <= 3, "at most three at a time: " + most);
  await page.evaluate(() => { location.hash = "#/status"; });
  await page.locator("table.status").waitFor();
  await page.evaluate(() => { location.hash = "#/cameras"; });
  await page.getByText(main).waitFor();
  assert.equal(v.log.filter((r) => r.path.endsWith("/device") && r.method === "GET").length, 4, "not asked again");
  await v.check();
  await v.close();

  await shots(browser, "cameras", async (p) => {
    await serve(p.context(), s, media);
    await signIn(p, nvr.url, "admin", PASSWORD);
    await p.waitForURL(/#\/status$/);
    await p.evaluate(() => { location.hash = "#/cameras"; });
    await p.getByText(main).waitFor({ state: "attached" });  // a narrow screen shows only the copy button
    await p.getByText("fw-yard").waitFor();
  });
});

test("camera list opened at [::1]: the RTSPS host is in brackets once", async () => {
  const v6 = await startNVR({ address: "[::1]:0" });
  try {
    const session = await open(browser);
    await serve(session.context, s, media);
    await session.page.goto(v6.url);
    await session.page.getByLabel("Password", { exact: true }).fill(PASSWORD);
    await session.page.getByLabel("Repeat password").fill(PASSWORD);
    await session.page.getByRole("button", { name: "Create administrator" }).click();
    await session.page.waitForURL(/#\/status$/);
    await session.page.evaluate(() => { location.hash = "#/cameras"; });
    await session.page.getByText(`rtsps://[::1]:${v6.rtsps}/live/front/main`).waitFor();
    await session.check();
    await session.close();
  } finally {
    await v6.stop();
  }
});

test("recordings: today's timeline, kinds kept across reloads, playback that advances, seeking, export", async () => {
  const v = await signedIn();
  const { page } = v;
  const hlsScript = [];
  page.on("request", (r) => { if (r.url().includes("/vendor/hls")) hlsScript.push(r.url()); });
  await page.evaluate(() => { location.hash = "#/recordings"; });
  const bar = page.locator('.bar[data-camera="front"]');
  await bar.locator(".span.main").waitFor();
  const from = v.log.find((r) => r.path === "/cameras/front/recordings").query;
  assert.match(decodeURIComponent(from), new RegExp("from=" + new Date(s.midnight).toISOString().replace(/[.]/g, "\\.")));
  const rows = page.locator(".grid .name");
  assert.equal(await rows.nth(0).textContent(), NAME);
  assert.ok(await page.locator(".grid button").nth(1).isDisabled(), "yard: nothing that day");
  await page.locator(".bar.events .mark.other").first().waitFor();  // the face event
  assert.equal(await page.locator(".bar.events .mark.motion").count(), 1);
  await page.getByRole("checkbox", { name: "motion" }).uncheck();
  assert.equal(await page.locator(".bar.events .mark.motion").count(), 0);
  await page.reload();
  await bar.locator(".span.main").waitFor();
  assert.equal(await page.getByRole("checkbox", { name: "motion" }).isChecked(), false);
  assert.equal(await page.locator(".bar.events .mark.motion").count(), 0);

  // Play from the start of the recording: the player script loads now, once.
  assert.equal(hlsScript.length, 0);
  const box = await bar.boundingBox();
  const x = box.x + box.width * ((s.recStart + 500 - s.midnight) / 86400000);
  await page.mouse.click(x, box.y + box.height / 4);
  const video = page.locator(".player video");
  await page.waitForFunction(() => {
    const v = document.querySelector(".player video");
    return v && v.currentTime > 1 && v.videoWidth > 0;
  }, null, { timeout: 60000 });
  assert.equal(hlsScript.length, 1);
  assert.ok(await video.evaluate((v) => v.videoWidth) === 320);
  await bar.locator(".cursor").waitFor();
  // The page reads the playlist for its entries, and the player fetches it once more.
  const playlists = () => v.log.filter((r) => r.path.endsWith("index.m3u8")).length;
  const loaded = playlists();
  assert.ok(loaded >= 1 && loaded <= 2, "one load: " + loaded);
  assert.equal(await page.locator(".player select").inputValue(), "main", "only the main stream recorded that day");

  // An event mark plays from 3 s before the event, by seeking within the loaded day.
  await page.evaluate(() => document.querySelector(".player video").pause());
  // At this scale every mark of the six seconds shares a pixel: the one drawn last (the face
  // event, 3.5 s in) is picked.
  const mark = await page.locator(".bar.events .mark.person").boundingBox();
  await page.mouse.click(mark.x + 1, mark.y + mark.height / 2);
  // 3 s before the face event, 3.5 s into the recording: position 0.5 s.
  await page.waitForFunction(() => document.querySelector(".player video").currentTime < 1.3, null, { timeout: 30000 });
  assert.equal(playlists(), loaded, "a second click seeks without a new playlist");

  // Downloads: the span's MP4, read by ffprobe.
  await page.getByRole("button", { name: "Download", exact: true }).first().click();
  await page.getByRole("heading", { name: "Downloads · " + NAME }).waitFor();
  await page.getByText(`rtsps://127.0.0.1:${nvr.rtsps}/playback/front/main?start=`).waitFor();
  await page.getByText("No picture").waitFor({ state: "detached" }).catch(() => {});
  // Chromium cancels downloads whose answer comes from a route fixture, so the link's
  // address is fetched by the page itself (with its cookie) and the bytes are saved.
  const link = page.getByRole("link", { name: "Download MP4" }).first();
  assert.equal(await link.getAttribute("download"), "");
  const href = await link.getAttribute("href");
  const bytes = await page.evaluate(async (h) => Array.from(new Uint8Array(await (await fetch(h)).arrayBuffer())), href);
  const file = path.join(nvr.dir, "export.mp4");
  writeFileSync(file, Buffer.from(bytes));
  const probed = JSON.parse(ffprobe(file));
  assert.equal(probed.streams[0].codec_name, "h264");
  const exported = v.log.find((r) => r.path === "/cameras/front/export");
  assert.match(decodeURIComponent(exported.query), /stream=main&from=.*&to=/);
  await shot(page, "recordings-player-1280-light");
  await v.check();
  await v.close();

  await shots(browser, "recordings", async (p) => {
    await serve(p.context(), s, media);
    await signIn(p, nvr.url, "admin", PASSWORD);
    await p.waitForURL(/#\/status$/);
    await p.evaluate(() => { location.hash = "#/recordings"; });
    await p.locator('.bar[data-camera="front"] .span.main').waitFor();
    await p.getByRole("button", { name: "Download", exact: true }).first().click();
    await p.locator(".thumb").first().waitFor();
  });
});

// Clicks a camera's recordings bar at the wall-clock moment `t`.
async function playAt(page, camera, t) {
  const bar = page.locator(`.bar[data-camera="${camera}"]`);
  await bar.locator(".span.main").waitFor();
  const box = await bar.boundingBox();
  await page.mouse.click(box.x + box.width * ((t - s.midnight) / 86400000), box.y + box.height / 4);
}

test("the player starts each camera afresh; a stream this browser cannot play leaves it stopped and empty", async () => {
  const v = await signedIn();
  const { page } = v;
  await page.evaluate(() => { location.hash = "#/recordings"; });
  const clock = page.locator(".player .head .mono");
  const state = () => page.evaluate(() => {
    const video = document.querySelector(".player video");
    return { paused: video.paused, src: video.getAttribute("src"), networkState: video.networkState, cursors: document.querySelectorAll(".bar .cursor").length };
  });
  await playAt(page, "front", s.recStart + 500);
  await page.waitForFunction(() => document.querySelector(".player video").currentTime > 1, null, { timeout: 60000 });
  await page.locator('.bar[data-camera="front"] .cursor').waitFor();
  assert.notEqual(await clock.textContent(), "");

  // Recordings this browser cannot decode name their codec and the RTSPS address that plays
  // them in a player, from the moment clicked (a click lands within a few seconds of it).
  const note = page.locator(".player p[role=status]");
  const playback = async (camera) => {
    const url = await note.locator(".copy .mono").textContent();
    const prefix = `rtsps://127.0.0.1:${nvr.rtsps}/playback/${camera}/main?start=`;
    assert.ok(url.startsWith(prefix), url);
    const start = Date.parse(decodeURIComponent(url.slice(prefix.length)));
    assert.ok(Math.abs(start - (s.recStart + 500)) < 5 * 60000, url);
  };
  // H.265: the playlist loads, the player cannot decode it (with sound, then without).
  await playAt(page, "drive", s.recStart + 500);
  await note.getByText("This browser can't play H.265 video: play it in a player such as VLC or mpv from its RTSPS address.").waitFor({ timeout: 60000 });
  await playback("drive");
  assert.equal(await clock.textContent(), "", "no clock of the last camera");
  assert.deepEqual(await state(), { paused: true, src: null, networkState: 0, cursors: 0 });

  // MJPEG: the page knows from the camera's status, and asks no playlist.
  await playAt(page, "shed", s.recStart + 500);
  await note.getByText("This browser can't play MJPEG video: play it in a player such as VLC or mpv from its RTSPS address.").waitFor();
  await playback("shed");
  assert.deepEqual(await state(), { paused: true, src: null, networkState: 0, cursors: 0 });
  assert.equal(v.log.filter((r) => r.path.startsWith("/cameras/shed/hls/")).length, 0);

  // A playlist that never arrives (the NVR unreachable) is said in words, not the browser's "Failed to fetch".
  const unreachable = (route) => route.abort("failed");
  await v.context.route(/\/hls\/main\/index\.m3u8/, unreachable);
  v.allow(/ERR_FAILED .*\/hls\/main\/index\.m3u8/);
  await playAt(page, "front", s.recStart + 500);
  await note.getByText("The NVR did not answer: check the connection to it and try again.").waitFor();
  assert.deepEqual(await state(), { paused: true, src: null, networkState: 0, cursors: 0 });
  await v.context.unroute(/\/hls\/main\/index\.m3u8/, unreachable);

  // And the first camera plays again.
  await playAt(page, "front", s.recStart + 500);
  await page.waitForFunction(() => document.querySelector(".player video").currentTime > 1, null, { timeout: 60000 });
  await page.locator('.bar[data-camera="front"] .cursor').waitFor();
  await v.check();
  await v.close();
});

test("a browser that refuses the recording's sound plays it again silently, once, with a note", async () => {
  // The browser refuses every buffer that carries AAC, as one without that decoder would.
  const refuse = () => {
    const add = MediaSource.prototype.addSourceBuffer;
    MediaSource.prototype.addSourceBuffer = function (type) {
      const sb = add.call(this, type);
      if (type.includes("mp4a")) sb.appendBuffer = () => { throw new DOMException("refused", "NotSupportedError"); };
      return sb;
    };
  };
  const v = await signedIn({ extra: refuse });
  const { page } = v;
  await page.evaluate(() => { location.hash = "#/recordings"; });
  const bar = page.locator('.bar[data-camera="front"]');
  await bar.locator(".span.main").waitFor();
  const box = await bar.boundingBox();
  await page.mouse.click(box.x + box.width * ((s.recStart + 500 - s.midnight) / 86400000), box.y + box.height / 4);
  await page.getByText("Without sound: the browser refused this recording's audio.").waitFor({ timeout: 60000 });
  await page.waitForFunction(() => document.querySelector(".player video").currentTime > 1, null, { timeout: 60000 });
  // Two loads (the page and the player each read a playlist): with sound, then once without.
  const lists = v.log.filter((r) => r.path.endsWith("index.m3u8")).map((r) => r.query.includes("audio=0"));
  const withSound = lists.filter((silent) => !silent).length;
  assert.ok(withSound >= 1 && withSound <= 2, lists.join(" "));
  assert.equal(lists.length, 2 * withSound, "one retry: " + lists.join(" "));
  assert.deepEqual(lists, [...Array(withSound).fill(false), ...Array(withSound).fill(true)]);
  await v.check();
  await v.close();
});


// The users and the audit log of the manual's pictures.
const USERS = [
  { id: 1, username: "admin", role: "admin", cameras: [], must_change_password: false },
  { id: 2, username: "anna", role: "viewer", cameras: ["front", "yard"], must_change_password: false },
  { id: 3, username: "guest", role: "viewer", cameras: [], must_change_password: true },
];
function audit(moment) {
  const at = (minutes) => new Date(moment - minutes * 60000).toISOString();
  return [
    { id: 7, at: at(2), username: "admin", remote: "192.168.1.23", action: "export", detail: "front main 2026-10-24T13:41:50Z – 2026-10-24T13:42:20Z" },
    { id: 6, at: at(9), username: "admin", remote: "192.168.1.23", action: "camera.update", detail: "front" },
    { id: 5, at: at(15), username: "admin", remote: "192.168.1.23", action: "user.create", detail: "guest (viewer)" },
    { id: 4, at: at(16), username: "admin", remote: "192.168.1.23", action: "token.create", detail: "living-room tv" },
    { id: 3, at: at(40), username: "anna", remote: "192.168.1.31", action: "login", detail: "" },
    { id: 2, at: at(61), username: "admin", remote: "192.168.1.23", action: "settings.update", detail: "" },
    { id: 1, at: at(62), username: "admin", remote: "192.168.1.23", action: "login", detail: "" },
  ];
}

// The pictures of the README and of the manual's "Using the web page", made
// here so that they show the page as it is: the fixtures at a fixed moment,
// in a fixed locale and zone, so that a picture changes only when the page
// does. CTest writes them into docs/
// (ORVANE_PICTURES); a changed look shows up there as a changed picture.
test("the manual's pictures", async () => {
  const dir = process.env.ORVANE_PICTURES || path.join(SHOTS, "docs");
  mkdirSync(dir, { recursive: true });
  const moment = Date.parse("2026-10-24T14:05:09Z");
  const fixed = scene(moment);
  fixed.cameras[0].name = "Front door";
  const info = { version: "2026.10.103", rtsps_port: 8322, time_zone: "Europe/Berlin",
    tls_fingerprint: Array.from({ length: 32 }, (_, i) => ((i * 37 + 11) % 256).toString(16).toUpperCase().padStart(2, "0")).join(":") };
  const grid = async (page) => {
    await page.locator('.bar[data-camera="front"] .span.main').waitFor();
    await page.getByRole("button", { name: "Download", exact: true }).first().click();
    await page.waitForFunction(() => [...document.querySelectorAll(".thumb")].every((i) => i.complete && i.naturalWidth > 0) &&
      document.querySelectorAll(".thumb").length > 0);
  };
  const pictures = [
    { name: "status", hash: "#/status", ready: (page) => page.locator(".chart canvas").nth(3).waitFor() },
    { name: "cameras", hash: "#/cameras", ready: async (page) => {
      for (const id of ["front", "yard", "porch", "drive"]) await page.getByText("fw-" + id).waitFor();
    } },
    { name: "recordings", hash: "#/recordings", ready: grid },
    { name: "status-phone", hash: "#/status", width: 375, height: 812, colorScheme: "dark", ready: (page) => page.locator(".chart canvas").nth(3).waitFor() },
    // The manual's page "Using the web page".
    { name: "web-player", hash: "#/recordings", ready: async (page) => {
      const bar = page.locator('.bar[data-camera="drive"]');
      await bar.locator(".span.main").waitFor();
      const box = await bar.boundingBox();
      await page.mouse.click(box.x + box.width * ((fixed.recStart + 500 - fixed.midnight) / 86400000), box.y + box.height / 4);
      await page.getByText("This browser can't play H.265 video").waitFor({ timeout: 60000 });
      await page.locator(".player").evaluate((p) => p.scrollIntoView({ block: "end" }));
    } },
    { name: "web-users", hash: "#/users", routes: { "/users": USERS }, ready: (page) => page.getByRole("cell", { name: "anna" }).waitFor() },
    { name: "web-audit", hash: "#/audit", routes: { "/audit": audit(moment) }, ready: (page) => page.getByRole("cell", { name: "camera.update" }).waitFor() },
  ];
  for (const p of pictures) {
    const v = await open(browser, { width: p.width || 1280, height: p.height || 800, colorScheme: p.colorScheme || "light", locale: "en-GB", timezoneId: "Europe/Berlin" });
    await v.context.clock.setFixedTime(moment);
    await serve(v.context, fixed, media);
    await v.context.route(/\/api\/v1\/info$/, (route) => route.fulfill({ json: info }));
    for (const [at, json] of Object.entries(p.routes || {}))
      await v.context.route((url) => url.pathname === "/api/v1" + at, (route) => route.fulfill({ json }));
    await signIn(v.page, nvr.url, "admin", PASSWORD);
    await v.page.waitForURL(/#\/status$/);
    await v.page.evaluate((h) => { location.hash = h; }, p.hash);
    await p.ready(v.page);
    await v.page.mouse.move(0, 0);
    await v.page.screenshot({ path: path.join(dir, p.name + ".png"), animations: "disabled", caret: "hide" });
    await v.check();
    await v.close();
  }
});
