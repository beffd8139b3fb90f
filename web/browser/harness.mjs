// What the browser suite runs against: a real server process on SQLite whose
// mail goes to the test mail server, and Debian's Chromium driven over CDP.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

// A port that was free a moment ago, for a server that must name its own
// origin before it starts. It lies below the kernel's range for binds of
// port 0, so none of the servers the other tests start on port 0 can take it
// before this one binds it.
export async function freePort() {
  let low = 32768;
  try {
    low = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || low;
  } catch {
    // Linux's default range, then.
  }
  const first = Math.max(1024, low - 12288);
  if (first >= low) throw new Error("no ports below the kernel's range for port 0");
  const isFree = (port) =>
    new Promise((resolve) => {
      const srv = net.createServer();
      srv.once("error", () => resolve(false));
      srv.listen(port, "0.0.0.0", () => srv.close(() => resolve(true)));
    });
  for (let tries = 0; tries < 200; tries++) {
    const port = first + Math.floor(Math.random() * (low - first));
    if (await isFree(port)) return port;
  }
  throw new Error("no free port below the kernel's range for port 0");
}

export function env(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through scripts/run-tests or ctest with the test services)`);
  return v;
}

// The port in the server's listening line ("... listening on :PORT, public
// URL ..."), or null while the line is not complete.
export function listeningPort(log) {
  const m = log.match(/ listening on [^\s,]*:(\d+), public URL /);
  return m ? Number(m[1]) : null;
}

// Starts the server and resolves once it says where it is listening. By
// default it binds port 0 and is reached at 127.0.0.1 on the port it names;
// its public URL is then an address of its own that the mail links carry.
// A test whose server must know its own origin before it starts (a passkey's
// relying party) passes `port` from freePort() and gets that origin as
// public URL, at localhost so its cookies never meet the other server's.
export async function startServer(dir, overrides = {}, { port = 0 } = {}) {
  const fixed = port !== 0 ? `http://localhost:${port}` : null;
  const publicURL = fixed ?? "http://kestrune.test";
  const e = {
    PATH: process.env.PATH,
    PORT: String(port),
    ENVIRONMENT: "development",
    PUBLIC_URL: publicURL,
    JWT_SECRET: "k3stRune-browser-secret-0123456789abcdefXYZ",
    SMTP_HOST: overrides.SMTP_HOST ?? env("KESTRUNE_TEST_SMTP_HOST"),
    SMTP_PORT: overrides.SMTP_PORT ?? env("KESTRUNE_TEST_SMTP_STARTTLS_PORT"),
    SMTP_LOGIN: overrides.SMTP_LOGIN ?? env("KESTRUNE_TEST_SMTP_USER"),
    SMTP_PASSWORD: overrides.SMTP_PASSWORD ?? env("KESTRUNE_TEST_SMTP_PASSWORD"),
    SMTP_SENDER: "Kestrune <cms@example.com>",
    SSL_CERT_FILE: overrides.SSL_CERT_FILE ?? env("KESTRUNE_TEST_SMTP_CA"),
    DB_FILE: path.join(dir, "kestrune.db"),
    UPLOAD_DIR: path.join(dir, "uploads"),
  };
  Object.assign(e, overrides);
  if (process.env.ASAN_OPTIONS) e.ASAN_OPTIONS = process.env.ASAN_OPTIONS;
  const proc = spawn(path.resolve(env("KESTRUNE_BINARY")), [], { cwd: dir, env: e, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  const bound = await new Promise((resolve, reject) => {
    const onData = (chunk) => {
      log += chunk;
      const p = listeningPort(log);
      if (p !== null) resolve(p);
    };
    proc.stdout.on("data", onData);
    proc.stderr.on("data", onData);
    proc.once("error", reject);
    proc.once("exit", (code) => reject(new Error(`server exited with ${code} before listening:\n${log}`)));
  });
  const base = fixed ?? `http://127.0.0.1:${bound}`;
  return {
    base,
    publicURL,
    // A link the server wrote with its public URL, at the address the
    // browser reaches it on.
    here: (url) => new URL(url.pathname + url.search, base).href,
    log: () => log,
    async stop() {
      if (proc.exitCode !== null) return proc.exitCode;
      const done = new Promise((resolve) => proc.once("exit", (code) => resolve(code)));
      proc.kill("SIGTERM");
      return done;
    },
  };
}

function decodeQuotedPrintable(text) {
  const bytes = [];
  const soft = text.replace(/=\r?\n/g, "");
  for (let i = 0; i < soft.length; i++) {
    if (soft[i] === "=" && /^[0-9A-F]{2}$/i.test(soft.slice(i + 1, i + 3))) {
      bytes.push(parseInt(soft.slice(i + 1, i + 3), 16));
      i += 2;
    } else {
      bytes.push(...Buffer.from(soft[i]));
    }
  }
  return Buffer.from(bytes).toString("utf8");
}

// The first link matching `pattern` in a mail to `to` in the test mail
// server's folder: waits for the folder to change instead of polling on a
// clock.
export async function linkInMail(to, pattern) {
  const dir = env("KESTRUNE_TEST_SMTP_MAILDIR");
  const find = () => {
    for (const name of fs.readdirSync(dir)) {
      if (!name.endsWith(".json")) continue;
      const rec = JSON.parse(fs.readFileSync(path.join(dir, name), "utf8"));
      if (!rec.rcpt_tos.includes(to)) continue;
      const raw = fs.readFileSync(path.join(dir, name.replace(/\.json$/, ".eml")), "utf8");
      const body = decodeQuotedPrintable(raw.slice(raw.indexOf("\r\n\r\n") + 4));
      const m = body.match(pattern);
      if (m) return new URL(m[0].replaceAll("&amp;", "&"));
    }
    return null;
  };
  const watcher = fs.watch(dir);
  try {
    for (;;) {
      const found = find();
      if (found) return found;
      await new Promise((resolve) => watcher.once("change", resolve));
    }
  } finally {
    watcher.close();
  }
}

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"], { encoding: "utf8" }).trim();
}

export async function launch() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrune-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath(),
    headless: true,
    // The sandbox stays on except as root, where Chromium cannot start with it.
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
    ],
    viewport: { width: 1280, height: 800 },
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Collects what must never happen on a page: console errors, policy
// violations, uncaught exceptions, /v1 requests that failed and native
// dialogs. The application asks in dialogs of its own, so a native alert,
// confirm, prompt or unload question is a fault wherever it comes from; it
// is dismissed so the step goes on and the suite reports it.
export function watchPage(page) {
  const problems = [];
  page.on("dialog", (d) => {
    problems.push(`native ${d.type()} dialog "${d.message()}" on ${new URL(page.url()).pathname}`);
    void d.dismiss();
  });
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console error: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => {
    // Leaving a page cancels what it still loads (an image, the sign-in
    // page's registration check): the browser's doing, not a failure of the
    // server or the application. Every other network failure counts.
    if (r.failure()?.errorText === "net::ERR_ABORTED") return;
    problems.push(`request failed: ${r.method()} ${r.url()} ${r.failure()?.errorText}`);
  });
  page.on("response", (r) => {
    if (new URL(r.url()).pathname.startsWith("/v1/") && r.status() >= 400)
      problems.push(`failed API request: ${r.request().method()} ${r.url()} → ${r.status()}`);
  });
  return problems;
}

// Refusals a step provokes on purpose: each takes away one failed request and
// the console line the browser logs for it; anything else still counts.
export function expectedRefusals(base) {
  const allowed = [];
  return {
    allow: (method, p, status) => allowed.push({ request: `failed API request: ${method} ${base}/v1${p} → ${status}`, status }),
    unexpected(list) {
      const rest = [...list];
      for (const a of allowed) {
        const i = rest.indexOf(a.request);
        if (i >= 0) rest.splice(i, 1);
        const j = rest.findIndex((x) => x.startsWith("console error: Failed to load resource") && x.includes(`status of ${a.status}`));
        if (j >= 0) rest.splice(j, 1);
      }
      return rest;
    },
  };
}

// What every suite starts from: it is skipped without the mail test server,
// keeps its screenshots in its own directory under the build's browser/
// directory, runs one server on a scratch directory and watches its first
// page, where a breach of the content security policy counts as a problem
// too. `run` runs the suite's steps and exits with the outcome; `pick`
// takes out of the page's problems what the suite provoked on purpose.
export async function openSuite(name, { overrides = {}, port = 0 } = {}) {
  if (!process.env.KESTRUNE_TEST_SMTP_MAILDIR) {
    console.log("skipped: no mail test server (scripts/test-services start)");
    process.exit(77);
  }
  const artifacts = path.resolve(process.env.KESTRUNE_ARTIFACTS ?? "../build/browser", name);
  fs.mkdirSync(artifacts, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `kestrune-${name || "browser"}-`));
  const server = await startServer(dir, overrides, { port });
  const browser = await launch();
  const violations = [];
  await browser.context.exposeFunction("__kestruneViolation", (v) => violations.push(`policy violation: ${v}`));
  await browser.context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => window.__kestruneViolation(`${e.violatedDirective} blocked ${e.blockedURI}`));
  });
  const page = await browser.context.newPage();
  const problems = watchPage(page);
  const shot = (file) => page.screenshot({ path: path.join(artifacts, `${file}.png`), fullPage: true });
  const run = (steps, { clean, pick = (list) => list }) =>
    runSteps({ steps, shot, problems: () => [...pick(problems), ...violations], clean, browser, server, dir, artifacts });
  return { artifacts, dir, server, browser, page, problems, shot, run };
}

// Runs the steps in order and stops at the first that fails, photographing
// its page; then says whether the pages stayed clean (`problems` gives what
// they must never show), stops the browser and the server, and exits with
// the outcome.
async function runSteps({ steps, shot, problems, clean, browser, server, dir, artifacts }) {
  let failed = 0;
  for (const s of steps) {
    try {
      await s.fn();
      console.log(`ok   ${s.name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${s.name}\n${e.stack}`);
      await shot("failed-" + steps.indexOf(s)).catch(() => {});
      break;
    }
  }
  const all = problems();
  if (all.length) {
    failed++;
    console.log(`FAIL ${clean}\n  ` + all.join("\n  "));
  } else {
    console.log(`ok   ${clean}`);
  }
  await browser.close();
  const code = await server.stop();
  if (code !== 0) {
    failed++;
    console.log(`FAIL the server stopped with ${code}\n${server.log()}`);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  console.log(`screenshots in ${artifacts}`);
  process.exit(failed ? 1 : 0);
}

// Registers the first user through the page and verifies the account with
// the link of the verification mail, which it gives back; the page ends on
// the verified notice. `look` is handed each page on the way ("unverified",
// then "verified"), for a suite that checks them.
export async function registerOwner(page, server, owner, look = async () => {}) {
  await page.goto(server.base + "/register");
  await page.getByLabel("Username").fill(owner.username);
  await page.getByLabel("E-mail address").fill(owner.email);
  await page.getByLabel("Password (at least 8 characters)").fill(owner.password);
  await page.keyboard.press("Enter");
  await page.getByText(`We sent a verification link to ${owner.email}`).waitFor();
  await look("unverified");
  const url = await linkInMail(owner.email, /https?:\/\/[^"\s<]+\/register\/validate\?c=[^"\s<&]+/);
  await page.goto(server.here(url));
  await page.getByText("Your account is verified.").waitFor();
  await look("verified");
  return url;
}
