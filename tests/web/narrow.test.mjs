// Every view on a phone, 375 pixels wide: nothing makes the page wider than the
// window, without cameras (the real service) and with them (fixtures), with the
// download panel and the player open.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { startNVR, launch, open, signIn, setupAdmin } from "./harness.mjs";
import { makeMedia, scene, serve } from "./fixtures.mjs";

let nvr, browser, media;
const PASSWORD = "correct horse battery";
const PHONE = { width: 375, height: 812 };

before(async () => {
  media = makeMedia();
  nvr = await startNVR({ recordingsDir: "data/recordings" });
  browser = await launch();
  await setupAdmin(nvr.url, PASSWORD);
});
after(async () => {
  await browser?.close();
  await nvr?.stop();
  if (media) rmSync(media.root, { recursive: true, force: true });
});

// Goes to each [address, text of the drawn view] ("=" stays on the page as it
// is) and gives the ones wider than the window.
async function tooWide(page, views) {
  const wide = [];
  for (const [hash, ready] of views) {
    if (hash !== "=") await page.evaluate((h) => { location.hash = h; }, hash);
    await page.getByText(ready).first().waitFor({ state: "attached" });
    const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    if (scroll > inner) wide.push(`${hash === "=" ? ready : hash}: ${scroll} px in a window of ${inner}`);
  }
  return wide;
}

test("375 px without cameras: sign-in, every view and every Settings tab fit the width", async () => {
  const s = await open(browser, PHONE);
  const { page } = s;
  await page.goto(nvr.url);
  const wide = await tooWide(page, [["=", "Sign in"]]);
  await signIn(page, nvr.url, "admin", PASSWORD);
  await page.waitForURL(/#\/status$/);
  wide.push(...await tooWide(page, [
    ["#/status", /TLS certificate SHA-256 fingerprint/],
    ["#/cameras", "Players sign in to RTSPS with a username and a device token"],
    ["#/cameras/new", "Keep event footage (days)"],
    ["#/recordings", "No cameras."],
    ["#/users", "Add user"],
    ["#/settings/storage", "Folders for recordings"],
    ["#/settings/recording", "Cameras' time zone"],
    ["#/settings/network", /^Fingerprint/],
    ["#/settings/security", "These settings are on the Raspberry Pi image only."],
    ["#/settings/devices", "Create token"],
    ["#/settings/display", "Dates and times"],
    ["#/settings/system", /^Version /],
    ["#/audit", "Detail"],
    ["#/password", "Repeat new password"],
  ]));
  assert.deepEqual(wide, []);
  await s.check();
  await s.close();
});

test("375 px with cameras: status, camera list, editor, recordings with the download panel and the player", async () => {
  const s = await open(browser, PHONE);
  const { page } = s;
  const fixtures = scene();
  await serve(s.context, fixtures, media);
  await signIn(page, nvr.url, "admin", PASSWORD);
  await page.waitForURL(/#\/status$/);
  const wide = await tooWide(page, [
    ["#/status", "Connected clients"],
    ["#/cameras", "fw-yard"],
    ["#/cameras/front", "Camera video"],
    ["#/recordings", "Download"],
  ]);
  await page.getByRole("button", { name: "Download", exact: true }).first().click();
  await page.locator(".thumb").first().waitFor();
  wide.push(...await tooWide(page, [["=", /^Downloads · /]]));
  const bar = page.locator('.bar[data-camera="front"]');
  const box = await bar.boundingBox();
  await page.mouse.click(box.x + box.width * ((fixtures.recStart + 500 - fixtures.midnight) / 86400000), box.y + box.height / 4);
  await page.waitForFunction(() => document.querySelector(".player video")?.currentTime > 0.6, null, { timeout: 60000 });
  wide.push(...await tooWide(page, [["=", "Close"]]));
  assert.deepEqual(wide, []);
  await s.check();
  await s.close();
});
