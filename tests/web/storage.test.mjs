// The Storage tab: folders, the lock on a folder that a recording camera
// needs and the move of a folder's recordings into the pool run against the
// real service and the GStreamer test camera; the drives come from a route
// fixture (this build has no drive collaborator), with the page's clock
// advanced one poll at a time.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startNVR, startCamera, launch, open, signIn, setupAdmin, apiSession, until, shots } from "./harness.mjs";

let nvr, browser, admin, camera;
const PASSWORD = "correct horse battery";
const folders = [];

before(async () => {
  camera = await startCamera(["/cam=h264aac"]);
  nvr = await startNVR();
  browser = await launch();
  await setupAdmin(nvr.url, PASSWORD);
  admin = await apiSession(nvr.url, "admin", PASSWORD);
  assert.equal((await admin("PUT", "/settings", { segment_seconds: 10 })).status, 200);
});
after(async () => {
  if (admin) await admin.dispose();
  await browser?.close();
  await nvr?.stop();
  await camera?.stop();
  for (const f of folders) rmSync(f, { recursive: true, force: true });
});

function folder() {
  const f = mkdtempSync(path.join(tmpdir(), "orvane-pool-"));
  folders.push(f);
  return f;
}

// The drives answer of the fixture, changed by the tests; every request is logged.
function drives() {
  const d = {
    answer: { can_format: true, disks: [] },
    log: [],
    format: [],
  };
  d.install = (context) => context.route(/\/api\/v1\/disks(\/.*)?$/, async (route) => {
    const req = route.request();
    const p = new URL(req.url()).pathname.replace("/api/v1", "");
    d.log.push({ method: req.method(), path: p, body: req.postData() ? JSON.parse(req.postData()) : undefined });
    if (req.method() === "GET") return route.fulfill({ json: d.answer });
    if (p === "/disks/format") {
      const [status, body] = d.format.shift() || [500, { error: "unexpected" }];
      return route.fulfill({ status, json: body });
    }
    return route.fulfill({ status: 200, json: { path: "/media/x" } });
  });
  d.gets = () => d.log.filter((r) => r.method === "GET").length;
  return d;
}

async function storageTab(options = {}) {
  const s = await open(browser);
  const fixture = drives();
  await fixture.install(s.context);
  if (options.clock) await s.page.clock.install();
  await signIn(s.page, nvr.url, "admin", PASSWORD);
  await s.page.waitForURL(/#\/status$/);
  await s.page.evaluate(() => { location.hash = "#/settings/storage"; });
  await s.page.getByRole("heading", { name: "Folders for recordings" }).waitFor();
  return { ...s, fixture };
}

test("storage folders: added from the page, locked while a camera needs one, a folder's recordings moved into the pool", async () => {
  const s = await storageTab();
  const { page } = s;
  await page.getByText("No folders yet. Add one for recordings (a pool folder) below, before adding cameras.").waitFor();
  const first = folder();
  await page.getByRole("textbox", { name: "Folder to add" }).fill(first);
  await page.getByRole("button", { name: "Add folder" }).click();
  await page.locator("#toast").getByText("Added").waitFor();
  const firstRow = page.locator("table.locations tr", { has: page.getByText(first, { exact: true }) });
  await firstRow.waitFor();

  const created = await admin("POST", "/cameras", { id: "door", name: "Door", main_url: camera.url + "/cam" });
  assert.equal(created.status, 201, JSON.stringify(created.body));
  const location = async () => (await admin("GET", "/storage/locations")).body.find((l) => l.path === first);
  await until("the camera records into the only pool folder", async () => (await location())?.needed_by?.length > 0, 120000);
  await page.reload();
  await firstRow.waitFor();
  const tip = "door would have nowhere else to record: tick Used for another pool folder (or add one) first, or stop their recording on the Cameras page.";
  for (const control of [firstRow.getByRole("combobox"), firstRow.getByRole("checkbox"), firstRow.getByRole("button", { name: "Remove" })]) {
    assert.ok(await control.isDisabled());
    assert.equal(await control.getAttribute("title"), tip);
  }
  await firstRow.getByText("Recording now: ").waitFor();
  await until("a finished recording in the first folder", async () => (await location()).segments >= 1, 120000);

  // A second pool folder frees the first: unticking Used saves at once.
  const second = folder();
  await page.getByRole("textbox", { name: "Folder to add" }).fill(second);
  await page.getByRole("button", { name: "Add folder" }).click();
  await page.locator("table.locations tr", { has: page.getByText(second, { exact: true }) }).waitFor();
  await until("the first folder is no longer needed", async () => (await location()).needed_by.length === 0, 60000);
  await page.reload();
  await firstRow.getByRole("checkbox").uncheck();
  await page.locator("#toast").getByText("Saved").waitFor();
  assert.equal((await location()).enabled, false);
  // The file under way there is finished before the move, which takes only
  // finished recordings.
  await until("nothing is recorded into the first folder", async () => (await location()).recording.length === 0, 120000);

  await page.reload();
  await firstRow.getByText("Not used: move its recordings into the pool below, then remove it").waitFor();
  const others = page.locator("section", { has: page.getByRole("heading", { name: "Recordings in other folders" }) });
  await others.locator("tr", { has: page.getByText(first, { exact: true }) }).getByText("connected", { exact: true }).waitFor();
  await others.getByRole("button", { name: "Move into the pool" }).click();
  const dialog = page.locator("dialog");
  await dialog.getByText(/^Move \d+ recordings to (the pool|\/\S+)\? They stay playable while they are moved; the originals are deleted after each copy\.$/).waitFor();
  await dialog.getByRole("button", { name: "Move" }).click();
  const done = await others.getByText(/^Moved \d+ recordings \(/).textContent({ timeout: 120000 });
  assert.ok(Number(/^Moved (\d+)/.exec(done)[1]) >= 1, done);
  assert.equal((await location()).segments, 0, "nothing is left in the first folder");

  // Finding recordings runs as a job the page follows to its end.
  await page.getByRole("button", { name: "Find recordings" }).click();
  await page.getByText(/^Done .+: \d+ recordings? added\.$/).waitFor({ timeout: 60000 });
  assert.ok(await page.getByRole("button", { name: "Find recordings" }).isEnabled());
  await s.check();
  await s.close();
});

test("drives: states, locked unmount with its reason, the format dialog's name and confirmation, a refusal keeps the form", async () => {
  const s = await storageTab();
  const { page, fixture } = s;
  s.allow(/status of 403 .*\/api\/v1\/disks\/format$/);  // the wrong password, on purpose
  fixture.answer = {
    can_format: true,
    disks: [
      { name: "sda", model: "Stick", serial: "S1", size_bytes: 64e9, transport: "usb", usable: true,
        partitions: [{ name: "sda1", fs_type: "ext4", label: "nvr", size_bytes: 64e9, mountpoint: "/media/nvr" }],
        blocked: "it holds recordings in /media/nvr/orvane-nvr", unmount_blocked: { sda1: "camera door is recording to this drive; stop its recording on the Cameras page first" } },
      { name: "sdb", model: "", serial: "S2", size_bytes: 500107862016, transport: "usb", usable: false, partitions: [] },
      { name: "nvme0n1", model: "Fast", serial: "S3", size_bytes: 256e9, transport: "nvme", usable: true,
        partitions: [{ name: "nvme0n1p1", fs_type: "exfat", label: "", size_bytes: 256e9, mountpoint: "" }] },
    ],
  };
  await page.reload();
  const table = page.locator("table.drives");
  const row = (n) => table.locator("tbody tr").nth(n);
  await row(0).getByText("Ready").waitFor();
  await row(1).getByText("Not formatted").waitFor();
  await row(1).getByText("empty", { exact: true }).waitFor();
  await row(2).getByText("Not mounted").waitFor();
  await row(2).getByRole("button", { name: "Mount", exact: true }).waitFor();
  const unmount = row(0).getByRole("button", { name: "Unmount" });
  assert.ok(await unmount.isDisabled());
  assert.equal(await unmount.getAttribute("title"), "Can't be unmounted: camera door is recording to this drive; stop its recording on the Cameras page first");
  await row(0).getByText("Camera door is recording to this drive; stop its recording on the Cameras page first.").waitFor();
  assert.ok(await row(0).getByRole("button", { name: "Format…" }).isDisabled());

  await row(1).getByRole("button", { name: "Format…" }).click();
  const dialog = page.locator("dialog");
  await dialog.getByText("sdb (465.8 GB, USB), /dev/sdb").waitFor();
  await dialog.getByText("It has no partitions.").waitFor();
  assert.equal(await dialog.getByLabel("Name").inputValue(), "NVR2", "another drive bears NVR (in any case)");
  const go = dialog.getByRole("button", { name: "Erase and format" });
  await dialog.getByLabel("Your password").fill("wrong password");
  for (const [typed, enabled] of [["erase", false], ["ERASE.", false], [" ERASE ", true], ["ERASE", true]]) {
    await dialog.getByLabel("Type ERASE to confirm").fill(typed);
    assert.equal(await go.isEnabled(), enabled, JSON.stringify(typed));
  }
  fixture.format.push([403, { error: "the password is wrong" }], [200, { path: "/media/NVR2/orvane-nvr" }]);
  await go.click();
  await dialog.getByText("Last check: erase everything on sdb (465.8 GB, USB)? This cannot be undone.").waitFor();
  await dialog.getByRole("button", { name: "Erase the drive" }).click();
  await dialog.getByText("the password is wrong").waitFor();
  assert.equal(await dialog.getByLabel("Type ERASE to confirm").inputValue(), "ERASE", "the form comes back as it was");
  await dialog.getByLabel("Your password").fill(PASSWORD);
  await go.click();
  await dialog.getByRole("button", { name: "Erase the drive" }).click();
  await page.locator("#toast").getByText("Formatted. Add /media/NVR2/orvane-nvr under Storage to record to it.").waitFor();
  const posted = fixture.log.filter((r) => r.path === "/disks/format").map((r) => r.body);
  assert.deepEqual(posted, [
    { name: "sdb", serial: "S2", size_bytes: 500107862016, label: "NVR2", password: "wrong password" },
    { name: "sdb", serial: "S2", size_bytes: 500107862016, label: "NVR2", password: PASSWORD },
  ]);
  await s.check();
  await s.close();
});

test("drives: the list is asked every 5 s while shown and no dialog is open, redrawn on a change, and not asked off the tab", async () => {
  const s = await storageTab({ clock: true });
  const { page, fixture } = s;
  await page.getByText("No drives connected. Plug in a USB or NVMe drive; it appears here within a few seconds.").waitFor();
  const settled = () => page.evaluate(() => fetch("/api/v1/me").then((r) => r.status));
  const asked = fixture.gets();
  await page.clock.runFor(5000);
  await until("a second drive list", async () => fixture.gets() === asked + 1, 10000);
  fixture.answer = { can_format: true, disks: [{ name: "sdc", model: "Disk", serial: "S9", size_bytes: 1e12, transport: "sata", usable: false, partitions: [] }] };
  await until("the changed list drawn", async () => {
    await page.clock.runFor(5000);
    return page.locator("table.drives").getByText("Not formatted").isVisible();
  }, 30000);

  await page.getByRole("button", { name: "Format…" }).click();
  await page.locator("dialog").getByText("Format drive").waitFor();
  const withDialog = fixture.gets();
  await page.clock.runFor(15000);
  await settled();
  assert.equal(fixture.gets(), withDialog, "not asked while a dialog is open");
  await page.locator("dialog").getByRole("button", { name: "Cancel" }).click();
  await until("asked again after the dialog", async () => {
    await page.clock.runFor(5000);
    return fixture.gets() > withDialog;
  }, 30000);

  await page.locator(".tabs a", { hasText: "Display" }).click();
  await page.getByLabel("Dates and times").waitFor();
  const off = fixture.gets();
  await page.clock.runFor(30000);
  await settled();
  assert.equal(fixture.gets(), off, "the poll ends with its section");
  await s.check();
  await s.close();
});

// The database section: the real answer with the helper's state made
// present (can_move), since this machine's service has no system helper;
// the move request itself reaches the real service, whose refusal closes
// the restart wait and is shown under the button.
test("database: hidden without the helper, then its place, the target and a refused move", async () => {
  const s = await storageTab();
  const { page } = s;
  s.allow(/status of 409 .*\/api\/v1\/storage\/database$/);  // the refused move
  await page.getByRole("heading", { name: "Find recordings" }).waitFor();
  assert.equal(await page.getByRole("heading", { name: "Database" }).count(), 0, "on the system disk and not movable");

  const real = (await admin("GET", "/storage")).body;
  assert.equal(real.database.can_move, false);
  assert.ok(real.database_target, "the pool folder of the first test lies on another folder than the data folder");
  let withTarget = true;
  await s.context.route(/\/api\/v1\/storage$/, async (route) => {
    if (route.request().method() !== "GET") return route.continue();
    const res = await route.fetch();
    const j = await res.json();
    j.database.can_move = true;
    if (!withTarget) delete j.database_target;
    return route.fulfill({ response: res, json: j });
  });

  const redraw = async () => {
    await page.reload();
    await page.getByRole("heading", { name: "Database" }).waitFor();
  };
  withTarget = false;
  await redraw();
  const section = page.locator("section.panel", { has: page.getByRole("heading", { name: "Database" }) });
  await section.getByText("Database: " + real.database.dir + " (system disk)", { exact: true }).waitFor();
  await section.getByText("Add a recordings folder on a drive first, then move it there.", { exact: false }).waitFor();
  assert.equal(await section.getByRole("button", { name: "Move to the recordings drive" }).isDisabled(), true);

  withTarget = true;
  await redraw();
  await section.getByText("Move it to the recordings drive.", { exact: false }).waitFor();
  await section.getByRole("button", { name: "Move to the recordings drive" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("Move the database to " + real.database_target +
    "? The drive must then stay connected: the NVR doesn't start without it.").waitFor();
  const answered = page.waitForResponse(/\/api\/v1\/storage\/database$/);
  await dialog.getByRole("button", { name: "Move and restart" }).click();
  const answer = await answered;
  assert.equal(answer.status(), 409, await answer.text());
  await section.getByText("the database can only be moved here with the service stopped: orvane-nvr database move").waitFor();
  await until("the restart wait closes on the refusal", async () => (await page.locator("dialog[open]").count()) === 0);
  assert.equal((await admin("GET", "/storage")).body.database.dir, real.database.dir, "nothing moved");
  await s.check();
  await s.close();
});

test("screenshot of the storage tab", async () => {
  await shots(browser, "settings-storage", async (page) => {
    await signIn(page, nvr.url, "admin", PASSWORD);
    await page.waitForURL(/#\/status$/);
    await page.route(/\/api\/v1\/disks$/, (route) => route.fulfill({ json: { can_format: true, disks: [
      { name: "sda", model: "Stick", serial: "S1", size_bytes: 64e9, transport: "usb", usable: true,
        partitions: [{ name: "sda1", fs_type: "ext4", label: "NVR", size_bytes: 64e9, mountpoint: "/media/NVR" }] }] } }));
    await page.evaluate(() => { location.hash = "#/settings/storage"; });
    await page.locator("table.drives").waitFor();
  });
});
