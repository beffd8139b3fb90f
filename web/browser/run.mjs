// The application end to end in Chromium against a real server: first-run
// registration through the mail link, sign-in, and every view.
import assert from "node:assert/strict";
import fs from "node:fs";
import zlib from "node:zlib";
import os from "node:os";
import path from "node:path";
import { freePort, linkInMail, openSuite, registerOwner, startServer, watchPage } from "./harness.mjs";

const suite = await openSuite("");
const { artifacts, server, browser, page, problems, shot } = suite;
const base = server.base;
const suffix = Math.random().toString(16).slice(2, 8);
const owner = { username: `owner_${suffix}`, email: `owner-${suffix}@example.com`, password: "correct horse battery" };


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
let draftId = "";
// A 2×2 red PNG for the upload.
const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==",
  "base64",
);
const step = (name, fn) => steps.push({ name, fn });
step("the sign-in page is served under the policy and offers the first registration", async () => {
  const scripts = [];
  const onResponse = (r) => {
    if (r.request().resourceType() === "script") scripts.push(r);
  };
  page.on("response", onResponse);
  const resp = await page.goto(base + "/");
  const csp = resp.headers()["content-security-policy"];
  assert.match(csp, /script-src 'self' 'wasm-unsafe-eval';/, "the index page keeps the policy without inline hashes");
  await page.getByRole("heading", { name: "Sign in" }).waitFor();
  assert.equal(await page.title(), "Kestrune");
  page.off("response", onResponse);
  // The first load's script, compressed as a server or proxy would send it.
  let gzipped = 0;
  for (const r of scripts) gzipped += zlib.gzipSync(await r.body()).length;
  assert.ok(scripts.length > 0 && gzipped < 250 * 1024, `${scripts.length} scripts, ${gzipped} bytes compressed`);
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
  assert.equal(url.origin, server.publicURL, "the link points at the public address");
  await page.goto(server.here(url));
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
  assert.equal(url.origin, server.publicURL);
  await page.goto(server.here(url));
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
  await page.goto(server.here(url));
  await page.getByText(`You were invited as ${writer.email}`).waitFor();
  await page.getByLabel("Username").fill(writer.username);
  await page.getByLabel("Password (at least 8 characters)").fill(writer.password);
  await shot("invite-accept");
  await page.getByRole("button", { name: "Join" }).click();
  await page.getByRole("status").filter({ hasText: `you joined as ${role.name}.` }).waitFor();
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("heading", { name: `Welcome, ${writer.username}` }).waitFor();
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByLabel("Username or e-mail address").fill(owner.username);
  await page.getByLabel("Password").fill(owner.password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByRole("heading", { name: `Welcome, ${owner.username}` }).waitFor();
});

// A relying party names its origin, port included, before it starts, so the
// passkey runs against a second server on a port chosen ahead; every other
// step uses the server on port 0. The second one is reached at localhost, the
// first at 127.0.0.1, so their session cookies stay apart.
step("a passkey signs the owner in", async () => {
  const pkDir = fs.mkdtempSync(path.join(os.tmpdir(), "kestrune-passkey-"));
  const pk = await startServer(pkDir, {}, { port: await freePort() });
  const p = await browser.context.newPage();
  const pkProblems = watchPage(p);
  const who = { username: `keyed_${suffix}`, email: `keyed-${suffix}@example.com`, password: "passkey owner pass 1" };
  try {
    const url = await registerOwner(p, pk, who);
    assert.equal(url.origin, pk.base);
    const cdp = await p.context().newCDPSession(p);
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
    const added = await p.evaluate(async (password) => {
      const post = async (route, body) => {
        const r = await fetch("/v1/auth" + route, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(body),
        });
        if (!r.ok) throw new Error(`${route}: ${r.status} ${await r.text()}`);
        return r.json();
      };
      const begin = await post("/passkeys/register/begin", { current_password: password });
      const cred = await navigator.credentials.create({
        publicKey: PublicKeyCredential.parseCreationOptionsFromJSON(begin.options.publicKey),
      });
      await post("/passkeys/register/finish", { challenge_id: begin.challenge_id, name: "Test key", credential: cred.toJSON() });
      return (await (await fetch("/v1/auth/passkeys")).json()).length;
    }, who.password);
    assert.equal(added, 1);
    await p.getByRole("link", { name: "Continue to home" }).click();
    await p.getByRole("button", { name: "Sign out" }).click();
    await p.getByRole("button", { name: "Sign in with a passkey" }).click();
    await p.getByRole("heading", { name: `Welcome, ${who.username}` }).waitFor();
    await p.screenshot({ path: path.join(artifacts, "passkey-signed-in.png"), fullPage: true });
    await cdp.detach();
    assert.deepEqual(pkProblems, []);
  } finally {
    await p.close();
    const code = await pk.stop();
    fs.rmSync(pkDir, { recursive: true, force: true });
    assert.equal(code, 0, pk.log());
  }
  // The first server's session is untouched by the second one's.
  await page.reload();
  await page.getByRole("heading", { name: `Welcome, ${owner.username}` }).waitFor();
});

step("a new e-mail address is confirmed through the mail link", async () => {
  const address = `owner-new-${suffix}@example.com`;
  const asked = await api("POST", "/auth/email/change", { new_email: address, current_password: owner.password });
  assert.equal(asked.status, 200, asked.body);
  const url = await linkInMail(address, /https?:\/\/[^"\s<]+\/account\/email\/confirm\?c=[^"\s<&]+/);
  await page.goto(server.here(url));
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
  await page.getByRole("dialog", { name: "Purge the unused variants?" }).getByRole("button", { name: "Purge unused variants" }).click();
  await page.getByRole("status").filter({ hasText: /^Purged \d+ files/ }).waitFor();
  await shot("variant-cache");
});

// The language set-up is not a view of this suite: over the API, the
// default site speaks English and German.
async function setUpLanguages(key) {
  const setup = await api("POST", "/language/setup", { sites: [{ key, lang: "en" }] });
  assert.equal(setup.status, 200, setup.body);
  const view = JSON.parse((await api("GET", `/site/${key}/languages`)).body);
  const put = await api("PUT", `/site/${key}/languages`, {
    revision: view.revision,
    default: "en",
    languages: [
      { lang: "en", enabled: true },
      { lang: "de", enabled: true },
    ],
  });
  assert.equal(put.status, 200, put.body);
}

step("an article is written in the editor, saved and published", async () => {
  await setUpLanguages("default");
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
  await page.getByRole("button", { name: "Bold", pressed: true }).waitFor();
  await page.keyboard.type("against");
  await page.getByRole("button", { name: "Bold" }).click();
  await page.getByRole("button", { name: "Bold", pressed: false }).waitFor();
  await page.keyboard.type(" the wind.");
  await page.keyboard.press("Enter");
  await page.getByLabel("Image to insert").setInputFiles({ name: "kestrel.png", mimeType: "image/png", buffer: png });
  const describe = page.getByRole("dialog", { name: "Describe the image" });
  await describe.getByLabel("Image text").fill("kestrel");
  await describe.getByRole("button", { name: "Insert the image" }).click();
  await page.getByRole("textbox", { name: "Body" }).locator('img[alt="kestrel"]').waitFor();
  await shot("article-new");
  await page.getByRole("button", { name: "Create draft" }).click();
  await page.getByRole("heading", { name: "Kestrels over the ridge" }).waitFor();
  const id = new URL(page.url()).pathname.split("/").pop();
  await page.getByLabel("Excerpt").fill("Birds that stand still in the air.");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByRole("status").filter({ hasText: "Saved." }).waitFor();
  await page.getByRole("button", { name: "Publish", exact: true }).click();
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

step("a German translation is written from a copy and published", async () => {
  await page.getByRole("heading", { name: "Translations" }).waitFor();
  await page.getByLabel("Language").selectOption("de");
  await page.getByLabel("Title of the translation").fill("Turmfalken über dem Grat");
  await page.getByRole("button", { name: "Create translation" }).click();
  await page.getByRole("heading", { name: "Turmfalken über dem Grat" }).waitFor();
  const id = new URL(page.url()).pathname.split("/").pop();
  assert.notEqual(id, articleId);
  const body = page.getByRole("textbox", { name: "Body" });
  await body.getByText("the wind.").waitFor();
  await body.click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type("Sie stehen still im Wind.");
  await page.getByLabel("Excerpt").fill("Vögel, die in der Luft stillstehen.");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByRole("status").filter({ hasText: "Saved." }).waitFor();
  await page.getByRole("button", { name: "Publish", exact: true }).click();
  await page.getByRole("status").filter({ hasText: "Published." }).waitFor();
  await page.getByRole("link", { name: "en: Kestrels over the ridge" }).waitFor();
  await shot("article-translation");
  const de = JSON.parse((await api("GET", `/article/${id}?format=html`)).body);
  const en = JSON.parse((await api("GET", `/article/${articleId}?format=html`)).body);
  assert.equal(de.lang, "de");
  assert.equal(en.lang, "en");
  assert.equal(de.story_id, en.story_id, "one story in two languages");
  assert.equal(de.is_online, true);
  assert.equal(de.excerpt, "Vögel, die in der Luft stillstehen.");
  assert.match(de.body, /^<p>Hovering <strong>against<\/strong> the wind\.<\/p><img src="[^"]+" alt="kestrel">.*Sie stehen still im Wind\./);
  // Back to the English version through the translation list.
  await page.getByRole("link", { name: "en: Kestrels over the ridge" }).click();
  await page.getByRole("heading", { name: "Kestrels over the ridge" }).waitFor();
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

step("the media library: an upload with progress, its uses, a rename and its variants", async () => {
  // The preset of the variant step, switched on again for this image.
  assert.equal((await api("PATCH", "/image-variants/thumb", { enabled: true })).status, 200);
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Media", exact: true }).click();
  await page.getByRole("heading", { name: "Media library" }).waitFor();
  const used = page.getByRole("row").filter({ hasText: "kestrel.png" });
  await used.getByText("1 place").waitFor();
  // The same bytes again under another name: the library says it is a copy.
  await page.getByLabel("Upload images").setInputFiles({ name: "copy.png", mimeType: "image/png", buffer: png });
  await page.getByRole("status").filter({ hasText: "Uploaded copy.png (the same image is already in the library)." }).waitFor();
  await page.getByRole("button", { name: "Duplicates (1)" }).waitFor();
  await page.getByRole("button", { name: /^Unused/ }).click();
  await page.getByRole("row").filter({ hasText: "copy.png" }).waitFor();
  // copy.png is listed under both filters: the used image leaving is what
  // shows the filtered list has come.
  await page.getByRole("row").filter({ hasText: "kestrel.png" }).waitFor({ state: "detached" });
  assert.equal(await page.getByRole("row").filter({ hasText: "kestrel.png" }).count(), 0);
  assert.equal(new URL(page.url()).search, "?filter=unused");
  await shot("media-library");
  await page.getByRole("button", { name: /^All/ }).click();
  await page.getByRole("link", { name: "kestrel.png" }).click();
  await page.getByRole("heading", { name: "kestrel.png" }).waitFor();
  const id = new URL(page.url()).pathname.split("/").pop();
  await page.getByRole("link", { name: /^Article “Kestrels over the ridge”( \(\w+\))?, online: body$/ }).waitFor();
  await page.getByLabel(/^Name/).fill("ridge-kestrel");
  await page.getByRole("button", { name: "Rename" }).click();
  await page.getByRole("status").filter({ hasText: "Renamed." }).waitFor();
  await page.getByRole("heading", { name: "ridge-kestrel.png" }).waitFor();
  assert.equal(JSON.parse((await api("GET", `/media/${id}`)).body).filename, "ridge-kestrel.png");
  await page.getByRole("button", { name: "Generate thumb" }).click();
  await page.getByRole("status").filter({ hasText: "thumb generated." }).waitFor();
  const listed = JSON.parse((await api("GET", `/media/${id}/variants`)).body).items;
  assert.equal(listed.find((v) => v.name === "thumb").generated, true);
  await shot("media-item");
  await page.getByRole("button", { name: "Remove the cached thumb file" }).click();
  await page.getByRole("dialog", { name: "Remove the cached thumb file?" }).getByRole("button", { name: "Remove the thumb file" }).click();
  await page.getByRole("status").filter({ hasText: /^Removed 1 file/ }).waitFor();
  await page.getByRole("button", { name: "Generate thumb" }).waitFor();
  // A deep link into one image reloads into its view.
  await page.reload();
  await page.getByRole("heading", { name: "ridge-kestrel.png" }).waitFor();
});

// A 1×1 image of other bytes than the article's, so its copies form a group
// of their own.
const dot = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

step("two identical uploads are shown as copies and merged into one", async () => {
  await page.goto(base + "/media");
  await page.getByRole("heading", { name: "Media library" }).waitFor();
  await page.getByLabel("Upload images").setInputFiles([
    { name: "twin-a.png", mimeType: "image/png", buffer: dot },
    { name: "twin-b.png", mimeType: "image/png", buffer: dot },
  ]);
  await page.getByRole("status").filter({ hasText: "Uploaded twin-a.png, twin-b.png (the same image is already in the library)." }).waitFor();
  // The article's image and its copy, and these two.
  await page.getByRole("button", { name: "Duplicates (2)" }).waitFor();
  await page.getByRole("row").filter({ hasText: "twin-a.png" }).getByRole("link", { name: "duplicate" }).click();
  // The whole library stays shown until the copies' list replaces it.
  await page.getByRole("row").filter({ hasText: "kestrel" }).waitFor({ state: "detached" });
  await page.getByRole("row").filter({ hasText: "twin-b.png" }).waitFor();
  const merge = page.getByRole("region", { name: "Merge copies" });
  await merge.getByRole("radio", { name: "twin-a.png (unused)" }).check();
  await merge.getByRole("button", { name: "Merge 1 copy…" }).click();
  const confirm = merge.getByRole("group", { name: "Confirm the merge" });
  await confirm.getByText("Merge twin-b.png into twin-a.png?").waitFor();
  await shot("media-merge");
  // The question takes the focus, so the keyboard answers it.
  const yes = confirm.getByRole("button", { name: "Merge into twin-a.png" });
  assert.equal(await yes.evaluate((b) => b === document.activeElement), true);
  await page.keyboard.press("Enter");
  await page.getByRole("status").filter({ hasText: "Merged 1 copy into twin-a.png." }).waitFor();
  const left = JSON.parse((await api("GET", "/media/?q=twin")).body).items;
  assert.deepEqual(
    left.map((m) => [m.filename, m.duplicate]),
    [["twin-a.png", false]],
  );
});

step("the duplicate purge is set up, previewed and run", async () => {
  await page.goto(base + "/media");
  await page.getByRole("button", { name: "Show the duplicate purge" }).click();
  const settings = page.getByRole("form", { name: "Automatic purge" });
  await settings.getByText("None: the automatic purge is off").waitFor();
  await settings.getByLabel("Purge duplicates automatically").check();
  await settings.getByLabel("Every how many days (1 to 365)").fill("7");
  await settings.getByRole("button", { name: "Save purge settings" }).click();
  await settings.getByRole("status").filter({ hasText: "Purge settings saved." }).waitFor();
  const stored = JSON.parse((await api("GET", "/media/purge-settings")).body);
  assert.equal(stored.auto_purge_enabled, true);
  assert.equal(stored.auto_purge_interval_days, 7);
  assert.equal(Date.parse(stored.next_purge_at) - Date.parse(stored.enabled_at), 7 * 86400000);
  // The article's image is used, its copy is not: the copy goes into it.
  const run = page.getByRole("region", { name: "Purge now" });
  await run.getByRole("button", { name: "Preview the purge" }).click();
  await run.getByText("1 image with 1 copy; 0 articles will be changed.").waitFor();
  await run.getByRole("listitem").filter({ hasText: /^ridge-kestrel\.png keeps its place and takes over 1 copy \(used in \d+ places?\)$/ }).waitFor();
  await shot("media-purge");
  await run.getByRole("button", { name: "Purge 1 copy" }).click();
  await run
    .getByRole("status")
    .filter({ hasText: "Purged 1 of 1 group: merged 1 copy, updated 0 articles, 0 sites and 0 authors." })
    .waitFor();
  assert.equal(JSON.parse((await api("GET", "/media/?q=copy")).body).total, 0, "the copy is gone");
  const kept = JSON.parse((await api("GET", "/media/?q=ridge-kestrel")).body).items;
  assert.equal(kept.length, 1);
  assert.equal(kept[0].duplicate, false);
  const after = JSON.parse((await api("GET", "/media/purge-settings")).body);
  assert.equal(after.last_purge_merged, 1);
});

step("an image is deleted after the places that use it are shown", async () => {
  const twin = JSON.parse((await api("GET", "/media/?q=twin-a")).body).items[0];
  // The cover is set over the API: the editor's cover field is not part of
  // this suite.
  const made = await api("POST", "/article?format=html", { title: "Twin cover", body: "<p>A cover.</p>" });
  assert.equal(made.status, 201, made.body);
  const article = JSON.parse(made.body);
  const covered = await api("PATCH", `/article/${article.id}?format=html`, { cover_image_id: twin.id });
  assert.equal(covered.status, 200, covered.body);
  assert.equal(JSON.parse(covered.body).cover_image_id, twin.id);
  await page.goto(base + "/media");
  await page.getByRole("link", { name: "twin-a.png" }).click();
  await page.getByRole("heading", { name: "twin-a.png" }).waitFor();
  await page.getByRole("button", { name: "Delete this image…" }).click();
  const confirm = page.getByRole("group", { name: "Confirm the deletion" });
  await confirm.getByText(/^This image is used in 1 place\./).waitFor();
  await confirm.getByText(/^Article “Twin cover”( \(\w+\))?, draft: cover image$/).waitFor();
  await shot("media-delete");
  await confirm.getByRole("button", { name: "Delete twin-a.png" }).click();
  await page.getByRole("heading", { name: "Image deleted" }).waitFor();
  await page.getByRole("status").filter({ hasText: "twin-a.png was deleted." }).waitFor();
  assert.equal((await api("GET", `/media/${twin.id}`)).status, 404);
  assert.equal(JSON.parse((await api("GET", `/article/${article.id}`)).body).cover_image_id, null, "the cover was cleared");
  await page.getByRole("link", { name: "Back to the library" }).click();
  await page.getByRole("heading", { name: "Media library" }).waitFor();
  assert.equal(await page.getByRole("row").filter({ hasText: "twin-a.png" }).count(), 0);
});

step("the SEO check reads the unsaved draft and the resolved metadata the saved version", async () => {
  await page.goto(base + `/articles/${articleId}`);
  const seo = page.getByRole("region", { name: "SEO" });
  await page.getByLabel("SEO title").fill("Kestrels");
  await seo.getByRole("button", { name: "Check SEO" }).click();
  const check = seo.getByRole("region", { name: "SEO check" });
  await check.getByText("Has suggestions").waitFor();
  // The draft's excerpt is the description: too short for the rule.
  await check.getByText("The description has 34 characters; give it at least 70.").waitFor();
  await seo.getByRole("button", { name: "Show resolved metadata" }).click();
  const resolved = JSON.parse((await api("GET", `/article/${articleId}/seo`)).body);
  await seo.getByText(`${resolved.title} from title`).waitFor();
  await shot("article-seo");
  // Typed back to what is saved, so leaving the editor has nothing to ask.
  await page.getByLabel("SEO title").fill("");
});

step("the saved versions are listed and one is shown", async () => {
  await page.goto(base + `/articles/${articleId}`);
  const versions = page.getByRole("region", { name: "Versions" });
  await versions.getByRole("button", { name: "Show saved versions" }).click();
  const listed = JSON.parse((await api("GET", `/article/${articleId}/versions?size=5`)).body);
  assert.ok(listed.items.length >= 2, "the creation and the edits were saved");
  const first = listed.items[listed.items.length - 1];
  assert.equal(first.action, "create");
  await versions.getByRole("button", { name: new RegExp(`^${first.number}\\. Created by `) }).click();
  const shown = versions.getByRole("region", { name: `Version ${first.number}` });
  await shown.getByText("Kestrels over the ridge", { exact: true }).waitFor();
  await shown.getByText("Hovering against the wind.").waitFor();
  await shot("article-versions");
});

step("a saved version is restored", async () => {
  await page.goto(base + `/articles/${articleId}`);
  const versions = page.getByRole("region", { name: "Versions" });
  await versions.getByRole("button", { name: "Show saved versions" }).click();
  const listed = JSON.parse((await api("GET", `/article/${articleId}/versions?size=5`)).body);
  const first = listed.items[listed.items.length - 1];
  await versions.getByRole("button", { name: new RegExp(`^${first.number}\\. Created by `) }).click();
  await versions.getByRole("button", { name: `Restore version ${first.number}` }).click();
  await page.getByRole("dialog", { name: `Restore version ${first.number}?` }).getByRole("button", { name: `Restore version ${first.number}` }).click();
  const note = page.getByRole("status").filter({ hasText: `Version ${first.number} restored and saved as version ` });
  await note.waitFor();
  assert.equal(await page.getByLabel("Excerpt").inputValue(), "", "the form shows the restored version");
  const now = JSON.parse((await api("GET", `/article/${articleId}?format=html`)).body);
  assert.equal(now.excerpt, "", "the version from before the excerpt was written");
  const saved = JSON.parse((await api("GET", `/article/${articleId}/versions/${first.number}`)).body);
  assert.equal(now.title, saved.data.title);
  assert.equal(now.body, saved.data.body, "the body of the restored version came back");
  const after = JSON.parse((await api("GET", `/article/${articleId}/versions?size=5`)).body);
  assert.equal(after.items[0].action, "restore");
  assert.equal(after.items[0].restored_from, first.number);
  // The number the page shows is the one the server saved.
  assert.equal(await note.textContent(), `Version ${first.number} restored and saved as version ${after.items[0].number}.`);
});

step("a draft is scheduled in the site's time zone", async () => {
  await page.goto(base + "/articles/new");
  await page.getByLabel("Title").fill("Falcons at dawn");
  await page.getByRole("textbox", { name: "Body" }).click();
  await page.keyboard.type("First light on the cliff.");
  await page.getByRole("button", { name: "Create draft" }).click();
  await page.getByRole("heading", { name: "Falcons at dawn" }).waitFor();
  const id = new URL(page.url()).pathname.split("/").pop();
  const panel = page.getByRole("region", { name: "Schedule" });
  await panel.getByText("No publication is scheduled.").waitFor();
  // A whole minute a day ahead, written as the site's wall clock (UTC).
  const at = new Date(Math.ceil(Date.now() / 60000) * 60000 + 86400000);
  const wall = at.toISOString().slice(0, 16);
  await panel.getByLabel("Publish at, UTC time").fill(wall);
  await panel.getByRole("button", { name: "Schedule", exact: true }).click();
  await page.getByRole("status").filter({ hasText: "Scheduled." }).waitFor();
  await panel.getByText(`${wall.replace("T", " ")} (UTC)`).waitFor();
  await shot("article-scheduled");
  const stored = JSON.parse((await api("GET", `/article/${id}`)).body);
  assert.equal(Date.parse(stored.schedule.publish_at), at.getTime());
  assert.equal(stored.is_online, false);
  draftId = id;
});

step("the languages of a story are scheduled together", async () => {
  const de = await api("POST", `/article/${draftId}/translations?format=html`, { lang: "de", title: "Falken im Morgengrauen", copy: true });
  assert.equal(de.status, 201, de.body);
  const deId = JSON.parse(de.body).id;
  await page.goto(base + `/articles/${draftId}`);
  const form = page.getByRole("form", { name: "Schedule the story" });
  await form.getByLabel("en: Falcons at dawn").check();
  await form.getByLabel("de: Falken im Morgengrauen").check();
  const at = new Date(Math.ceil(Date.now() / 60000) * 60000 + 2 * 86400000);
  const wall = at.toISOString().slice(0, 16);
  await form.getByLabel("Publish at, UTC time").fill(wall);
  await form.getByRole("button", { name: "Schedule the selected versions" }).click();
  await page.getByRole("status").filter({ hasText: `Scheduled 2 of 2 for ${wall.replace("T", " ")} (UTC).` }).waitFor();
  await shot("story-scheduled");
  for (const id of [draftId, deId]) {
    const v = JSON.parse((await api("GET", `/article/${id}`)).body);
    assert.equal(Date.parse(v.schedule.publish_at), at.getTime(), `version ${id}`);
  }
});

step("the story moves to another site from the editor", async () => {
  const created = await api("POST", "/site/", { name: "Second site", key: "second", base_url: "https://second.example" });
  assert.equal(created.status, 201, created.body);
  await setUpLanguages("second");
  await page.goto(base + `/articles/${articleId}`);
  const story = page.getByRole("region", { name: "Story" });
  await story.getByLabel("Site").selectOption({ label: "Second site" });
  await story.getByRole("button", { name: "Move the story" }).click();
  await page.getByRole("dialog", { name: "Move the story?" }).getByRole("button", { name: "Move to Second site" }).click();
  await page.getByRole("status").filter({ hasText: "Moved to Second site." }).waitFor();
  await shot("article-story");
  const en = JSON.parse((await api("GET", `/article/${articleId}?format=html`)).body);
  const site = JSON.parse(created.body);
  assert.equal(en.site_id, site.id);
  for (const t of en.translations) {
    assert.equal(JSON.parse((await api("GET", `/article/${t.id}`)).body).site_id, site.id, `${t.lang} moved too`);
  }
});

step("a whole story is deleted from the editor", async () => {
  const made = await api("POST", "/article?format=html", { title: "A note to throw away", body: "<p>Soon gone.</p>" });
  assert.equal(made.status, 201, made.body);
  const one = JSON.parse(made.body);
  const other = await api("POST", `/article/${one.id}/translations?format=html`, { lang: "de", title: "Eine Notiz zum Wegwerfen", copy: true });
  assert.equal(other.status, 201, other.body);
  await page.goto(base + `/articles/${one.id}`);
  const story = page.getByRole("region", { name: "Story" });
  await story.getByText("2 language versions on Default.").waitFor();
  await story.getByRole("button", { name: "Delete the story" }).click();
  const ask = page.getByRole("dialog", { name: "Delete the whole story?" });
  await ask.getByText("de: “Eine Notiz zum Wegwerfen”").waitFor();
  await ask.getByRole("button", { name: "Delete the story" }).click();
  await page.getByRole("heading", { name: "Articles" }).waitFor();
  assert.equal((await api("GET", `/article/${one.id}`)).status, 404);
  assert.equal((await api("GET", `/article/${JSON.parse(other.body).id}`)).status, 404);
});

await suite.run(steps, { clean: "no native dialog, console error, policy violation or failed API request" });
