// The application end to end in Chromium against a real server: first-run
// registration through the mail link, sign-in, and every view.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { launch, linkInMail, startServer, watchPage } from "./harness.mjs";

if (!process.env.KESTRUNE_TEST_SMTP_MAILDIR) {
  console.log("skipped: no mail test server (scripts/test-services start)");
  process.exit(77);
}

const artifacts = path.resolve(process.env.KESTRUNE_ARTIFACTS ?? "../build/browser");
fs.mkdirSync(artifacts, { recursive: true });
const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrune-browser-"));
const server = await startServer(dir);
const browser = await launch();
const violations = [];
await browser.context.exposeFunction("__kestruneViolation", (v) => violations.push(v));
await browser.context.addInitScript(() => {
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__kestruneViolation(`${e.violatedDirective} blocked ${e.blockedURI}`),
  );
});
const page = await browser.context.newPage();
const problems = watchPage(page);
const base = server.base;
const suffix = Math.random().toString(16).slice(2, 8);
const owner = { username: `owner_${suffix}`, email: `owner-${suffix}@example.com`, password: "correct horse battery" };

async function shot(name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

async function api(method, p, body) {
  const resp = await page.request.fetch(base + "/v1" + p, {
    method,
    data: body,
    headers: body ? { "Content-Type": "application/json" } : {},
  });
  return { status: resp.status(), body: await resp.text() };
}

const steps = [];
let articleId = "";
// A 2×2 red PNG for the upload.
const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==",
  "base64",
);
const step = (name, fn) => steps.push({ name, fn });

step("the sign-in page is served under the policy and offers the first registration", async () => {
  const resp = await page.goto(base + "/");
  const csp = resp.headers()["content-security-policy"];
  assert.match(csp, /script-src 'self' 'wasm-unsafe-eval';/, "the index page keeps the policy without inline hashes");
  await page.getByRole("heading", { name: "Sign in" }).waitFor();
  assert.equal(await page.title(), "Kestrune");
  await shot("signin");
  await page.getByRole("link", { name: "Create the owner account" }).click();
  await page.getByRole("heading", { name: "Create the owner account" }).waitFor();
  assert.equal(new URL(page.url()).pathname, "/register");
});

step("registration signs the owner in and asks for verification", async () => {
  await page.getByLabel("Username").fill(owner.username);
  await page.getByLabel("E-mail address").fill(owner.email);
  await page.getByLabel("Password (at least 8 characters)").fill(owner.password);
  await shot("register");
  await page.keyboard.press("Enter");
  await page.getByText(`We sent a verification link to ${owner.email}`).waitFor();
  assert.equal(new URL(page.url()).pathname, "/");
  // No view but verification is offered before the address is verified.
  assert.equal(await page.getByRole("navigation", { name: "Main" }).getByRole("link").count(), 0);
  await shot("home-unverified");
});

step("the link of the verification mail verifies the account", async () => {
  const url = await linkInMail(owner.email, /https?:\/\/[^"\s<]+\/register\/validate\?c=[^"\s<&]+/);
  assert.equal(url.origin, base, "the link points at the public address");
  await page.goto(url.href);
  await page.getByText("Your account is verified.").waitFor();
  await shot("verified");
  const me = JSON.parse((await api("GET", "/auth/me")).body);
  assert.equal(me.is_verified, true);
  await page.getByRole("link", { name: "Continue to home" }).click();
  await page.getByRole("heading", { name: `Welcome, ${owner.username}` }).waitFor();
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Home" }).waitFor();
});

step("sign-out and sign-in with the password", async () => {
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("heading", { name: "Sign in" }).waitFor();
  assert.equal((await api("GET", "/auth/registration")).body, '{"open":false}');
  assert.equal(await page.getByRole("link", { name: "Create the owner account" }).count(), 0);
  await page.getByLabel("Username or e-mail address").fill(owner.email);
  await page.getByLabel("Password").fill(owner.password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByRole("heading", { name: `Welcome, ${owner.username}` }).waitFor();
  await shot("home");
});

step("a forgotten password is reset through the mail link", async () => {
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("link", { name: "Forgot your password?" }).click();
  await page.getByLabel("E-mail address").fill(owner.email);
  await page.getByRole("button", { name: "Send the reset link" }).click();
  await page.getByRole("status").waitFor();
  await shot("reset-request");
  const url = await linkInMail(owner.email, /https?:\/\/[^"\s<]+\/register\/reset\/validate\?[^"\s<]+/);
  assert.equal(url.origin, base);
  await page.goto(url.href);
  owner.password = "a fresh and longer passphrase";
  await page.getByLabel("New password (at least 8 characters)").fill(owner.password);
  await page.getByRole("button", { name: "Set the password" }).click();
  await page.getByText("Your password has been reset.").waitFor();
  await shot("reset-done");
  await page.getByRole("link", { name: "Sign in" }).click();
  await page.getByLabel("Username or e-mail address").fill(owner.username);
  await page.getByLabel("Password").fill(owner.password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByRole("heading", { name: `Welcome, ${owner.username}` }).waitFor();
});

step("an invited writer joins through the invitation mail", async () => {
  const writer = { username: `writer_${suffix}`, email: `writer-${suffix}@example.com`, password: "writer passphrase 1" };
  const roles = JSON.parse((await api("GET", "/role")).body);
  const list = Array.isArray(roles) ? roles : (roles.items ?? roles.roles ?? []);
  const role = list.find((r) => r.name !== "Owner") ?? list[0];
  const created = await api("POST", "/user/invite", { email: writer.email, role_id: role.id });
  assert.equal(created.status, 201, created.body);
  const url = await linkInMail(writer.email, /https?:\/\/[^"\s<]+\/invite\/accept\?c=[^"\s<&]+/);
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("heading", { name: "Sign in" }).waitFor();
  await page.goto(url.href);
  await page.getByText(`You were invited as ${writer.email}`).waitFor();
  await page.getByLabel("Username").fill(writer.username);
  await page.getByLabel("Password (at least 8 characters)").fill(writer.password);
  await shot("invite-accept");
  await page.getByRole("button", { name: "Join" }).click();
  await page.getByRole("heading", { name: `Welcome, ${writer.username}` }).waitFor();
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByLabel("Username or e-mail address").fill(owner.username);
  await page.getByLabel("Password").fill(owner.password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByRole("heading", { name: `Welcome, ${owner.username}` }).waitFor();
});

step("a passkey signs the owner in", async () => {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("WebAuthn.enable");
  await cdp.send("WebAuthn.addVirtualAuthenticator", {
    options: {
      protocol: "ctap2",
      transport: "internal",
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
    },
  });
  // The passkey is added over the API (the profile view that manages them is
  // not part of this suite), with the browser's own ceremony.
  const added = await page.evaluate(async (password) => {
    const post = async (p, body) => {
      const r = await fetch("/v1/auth" + p, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      if (!r.ok) throw new Error(`${p}: ${r.status} ${await r.text()}`);
      return r.json();
    };
    const begin = await post("/passkeys/register/begin", { current_password: password });
    const cred = await navigator.credentials.create({
      publicKey: PublicKeyCredential.parseCreationOptionsFromJSON(begin.options.publicKey),
    });
    await post("/passkeys/register/finish", { challenge_id: begin.challenge_id, name: "Test key", credential: cred.toJSON() });
    return (await (await fetch("/v1/auth/passkeys")).json()).length;
  }, owner.password);
  assert.equal(added, 1);
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("button", { name: "Sign in with a passkey" }).click();
  await page.getByRole("heading", { name: `Welcome, ${owner.username}` }).waitFor();
  await cdp.detach();
});

step("a new e-mail address is confirmed through the mail link", async () => {
  const address = `owner-new-${suffix}@example.com`;
  const asked = await api("POST", "/auth/email/change", { new_email: address, current_password: owner.password });
  assert.equal(asked.status, 200, asked.body);
  const url = await linkInMail(address, /https?:\/\/[^"\s<]+\/account\/email\/confirm\?c=[^"\s<&]+/);
  await page.goto(url.href);
  await page.getByText("Your e-mail address is changed.").waitFor();
  await shot("email-confirmed");
  assert.equal(JSON.parse((await api("GET", "/auth/me")).body).email, address);
  owner.email = address;
});

step("a deep link reloads into its view, the session kept", async () => {
  await page.goto(base + "/no/such/view");
  await page.getByRole("heading", { name: "Page not found" }).waitFor();
  await page.reload();
  await page.getByRole("heading", { name: "Page not found" }).waitFor();
  await page.getByRole("link", { name: "Go home" }).click();
  await page.getByRole("heading", { name: `Welcome, ${owner.username}` }).waitFor();
});

step("the variant cache: a preset is created, switched off and the cache purged", async () => {
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Variant cache" }).click();
  await page.getByRole("heading", { name: "Variant cache" }).waitFor();
  await page.getByRole("figure").filter({ hasText: "Disk used per preset" }).waitFor();
  const form = page.getByRole("form", { name: "New preset" });
  await form.getByLabel("Name").fill("thumb");
  await form.getByLabel("Width").fill("320");
  await form.getByLabel("Height").fill("240");
  await form.getByLabel("Format").selectOption("webp");
  await form.getByRole("button", { name: "Create preset" }).click();
  await page.getByRole("status").filter({ hasText: "thumb created." }).waitFor();
  const row = page.getByRole("row").filter({ hasText: "thumb" });
  await row.getByText("320 × 240").waitFor();
  await row.getByRole("switch", { name: "thumb enabled" }).click();
  await page.getByRole("status").filter({ hasText: "thumb disabled." }).waitFor();
  const presets = JSON.parse((await api("GET", "/image-variants/")).body).items;
  const thumb = presets.find((p) => p.name === "thumb");
  assert.equal(thumb.enabled, false);
  assert.equal(thumb.width, 320);
  await page.getByRole("button", { name: "Purge unused" }).click();
  await page.getByRole("status").filter({ hasText: /^Purged \d+ files/ }).waitFor();
  await shot("variant-cache");
});

step("an article is written in the editor, saved and published", async () => {
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Articles" }).click();
  await page.getByRole("heading", { name: "Articles" }).waitFor();
  await page.getByText("No articles match.").waitFor();
  await shot("articles-empty");
  await page.getByRole("link", { name: "New article" }).click();
  await page.getByLabel("Title").fill("Kestrels over the ridge");
  const body = page.getByRole("textbox", { name: "Body" });
  await body.click();
  await page.keyboard.type("Hovering ");
  await page.getByRole("button", { name: "Bold" }).click();
  await page.keyboard.type("against");
  await page.getByRole("button", { name: "Bold" }).click();
  await page.keyboard.type(" the wind.");
  await page.keyboard.press("Enter");
  await page.getByLabel("Image to insert").setInputFiles({ name: "kestrel.png", mimeType: "image/png", buffer: png });
  await page.getByRole("textbox", { name: "Body" }).locator('img[alt="kestrel"]').waitFor();
  await shot("article-new");
  await page.getByRole("button", { name: "Create draft" }).click();
  await page.getByRole("heading", { name: "Kestrels over the ridge" }).waitFor();
  const id = new URL(page.url()).pathname.split("/").pop();
  await page.getByLabel("Excerpt").fill("Birds that stand still in the air.");
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByRole("status").filter({ hasText: "Saved." }).waitFor();
  await page.getByRole("button", { name: "Publish" }).click();
  await page.getByRole("status").filter({ hasText: "Published." }).waitFor();
  await shot("article-edit");
  const stored = JSON.parse((await api("GET", `/article/${id}?format=html`)).body);
  assert.match(stored.body, /^<p>Hovering <strong>against<\/strong> the wind\.<\/p><img src="[^"]+" alt="kestrel">(<p><\/p>)?$/);
  const src = stored.body.match(/src="([^"]+)"/)[1];
  const image = await page.request.get(base + src);
  assert.equal(image.status(), 200, "the inserted image is served");
  assert.equal(stored.excerpt, "Birds that stand still in the air.");
  assert.equal(stored.is_online, true);
  articleId = id;
});

step("the article list finds it and a deep link reloads into the editor", async () => {
  await page.goto(base + "/articles?q=Kestrels&sort=title:asc");
  const row = page.getByRole("row").filter({ hasText: "Kestrels over the ridge" });
  await row.getByText("Online").waitFor();
  await shot("articles");
  await page.goto(base + `/articles/${articleId}`);
  await page.getByRole("heading", { name: "Kestrels over the ridge" }).waitFor();
  await page.reload();
  await page.getByRole("heading", { name: "Kestrels over the ridge" }).waitFor();
  assert.match(await page.getByRole("textbox", { name: "Body" }).innerHTML(), /^<p>Hovering <strong>against<\/strong> the wind\.<\/p><img src=/);
});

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
const all = [...problems, ...violations.map((v) => `policy violation: ${v}`)];
if (all.length) {
  failed++;
  console.log("FAIL the pages stayed clean\n  " + all.join("\n  "));
} else {
  console.log("ok   no console error, policy violation or failed API request");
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
