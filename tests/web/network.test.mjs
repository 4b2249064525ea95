// The Network tab against the real service: HTTPS moved to another loopback
// port (the page follows it there), then a certificate made with openssl
// uploaded and served, and the generated one taken back; what the port
// serves is read with openssl s_client.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { startNVR, launch, open, signIn, setupAdmin } from "./harness.mjs";

let nvr, browser, work;
const PASSWORD = "correct horse battery";

before(async () => {
  nvr = await startNVR();
  browser = await launch();
  await setupAdmin(nvr.url, PASSWORD);
  work = mkdtempSync(path.join(tmpdir(), "orvane-cert-"));
});
after(async () => {
  await browser?.close();
  await nvr?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const fingerprintOf = (pem) => execFileSync("openssl", ["x509", "-noout", "-fingerprint", "-sha256"], { input: pem, encoding: "utf8" }).trim();
function served(port) {
  const hello = execFileSync("openssl", ["s_client", "-connect", "127.0.0.1:" + port], { input: "", encoding: "utf8", stdio: ["pipe", "pipe", "ignore"] });
  return fingerprintOf(hello);
}

test("network on the real service: HTTPS moved to another port is followed there; an uploaded certificate is served, then the generated one again", async () => {
  const s = await open(browser);
  const { page } = s;
  await signIn(page, nvr.url, "admin", PASSWORD);
  await page.waitForURL(/#\/status$/);
  await page.evaluate(() => { location.hash = "#/settings/network"; });
  await page.getByText("Listening on 127.0.0.1:" + nvr.https).waitFor();

  const port = await freePort();
  await page.getByLabel("HTTPS address").fill("127.0.0.1:" + port);
  await page.getByRole("button", { name: "Save", exact: true }).click();
  const dialog = page.locator("dialog");
  await dialog.getByText(new RegExp("^This page moves to port " + port + "; ")).waitFor();
  await dialog.getByRole("button", { name: "Change" }).click();
  await page.waitForURL("https://127.0.0.1:" + port + "/#/settings/network");
  await page.getByText("Listening on 127.0.0.1:" + port).waitFor();
  const generated = served(port);

  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", path.join(work, "key.pem"), "-out", path.join(work, "cert.pem"), "-days", "2", "-subj", "/CN=uploaded.example"],
  { stdio: "ignore" });
  const cert = readFileSync(path.join(work, "cert.pem"), "utf8");
  await page.locator("#cert-pem").fill(cert);
  await page.locator("#cert-key").fill(readFileSync(path.join(work, "key.pem"), "utf8"));
  await page.getByRole("button", { name: "Upload", exact: true }).click();
  await dialog.getByRole("button", { name: "Upload", exact: true }).click();
  await page.locator("#toast").getByText("Certificate changed").waitFor();
  await page.getByText(/^Uploaded: /).waitFor();
  assert.equal(served(port), fingerprintOf(cert));

  await page.getByRole("button", { name: "Use the generated certificate" }).click();
  await dialog.getByRole("button", { name: "Use generated" }).click();
  await page.getByText(/^Generated, self-signed: /).waitFor();
  assert.equal(served(port), generated);
  await s.check();
  await s.close();
});
