// Compressed script of the sign-in page's first load: opens the application
// signed out in a fresh Chromium against a real server, keeps every script
// the page fetched until the sign-in form shows, and gzips each one as a
// server compressing its answers would send it.
//   KESTRUNE_BINARY=build/release/kestrune node bench/web/first-load.mjs
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { launch, startServer } from "../../web/browser/harness.mjs";

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrune-first-load-"));
// No mail is sent while signed out; the server only needs a mail setting.
const server = await startServer(dir, {
  SMTP_HOST: "127.0.0.1",
  SMTP_PORT: "1",
  SMTP_LOGIN: "unused",
  SMTP_PASSWORD: "unused",
  SSL_CERT_FILE: "",
});
const browser = await launch();
const page = await browser.context.newPage();
const scripts = [];
page.on("response", async (r) => {
  if (r.request().resourceType() === "script") scripts.push(r);
});
await page.goto(server.base + "/");
await page.getByRole("heading", { name: "Sign in" }).waitFor();
let raw = 0;
let gz = 0;
for (const r of scripts) {
  const body = await r.body();
  const size = zlib.gzipSync(body, { level: 6 }).length;
  raw += body.length;
  gz += size;
  console.log(`${new URL(r.url()).pathname}\t${body.length} B\t${size} B gzip`);
}
console.log(`scripts: ${scripts.length}, ${raw} B raw, ${gz} B gzip (${(gz / 1024).toFixed(1)} KiB)`);
await browser.close();
await server.stop();
fs.rmSync(dir, { recursive: true, force: true });
