// Every view at a phone's size and a wide screen's, in Chromium against a real
// server: the navigation folds away on the phone, nothing pushes the page
// sideways, refusals are shown where the user acted, no native dialog opens,
// and axe-core finds nothing serious or critical.
import assert from "node:assert/strict";
import fs from "node:fs";
import { expectedRefusals, openSuite, registerOwner } from "./harness.mjs";

const suite = await openSuite("layout");
const { server, page, problems } = suite;
const axeSource = fs.readFileSync(new URL("../node_modules/axe-core/axe.min.js", import.meta.url), "utf8");
const base = server.base;
const suffix = Math.random().toString(16).slice(2, 8);
const owner = { username: `owner_${suffix}`, email: `owner-${suffix}@example.com`, password: "correct horse battery" };
const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==", "base64");
const phone = { width: 390, height: 844 };
const wide = { width: 1440, height: 900 };

async function api(method, p, body) {
  const resp = await page.request.fetch(base + "/v1" + p, { method, data: body, headers: body ? { "Content-Type": "application/json" } : {} });
  const text = await resp.text();
  return { status: resp.status(), text, json: () => JSON.parse(text) };
}

const refusals = expectedRefusals(base);
const allowRefusal = refusals.allow;

const sizeName = (size) => `${size.width}x${size.height}`;
const shot = (name, size) => suite.shot(`${name}-${sizeName(size)}`);

// A view is ready once its heading is there and nothing says it is loading.
async function ready() {
  await page.locator("h1").first().waitFor();
  await page.waitForFunction(() => ![...document.querySelectorAll('[role="status"]')].some((e) => /^Loading/.test(e.textContent ?? "")));
}

// The element with the given text lies inside the window: seen, not only
// present somewhere below the fold. The app scrolls to a refusal in an
// effect, which runs after the paint that shows it, so the box is asked for
// until it is in sight, as a user's eye would follow, for at most 5 s.
async function inSight(locator) {
  await locator.waitFor();
  const { width, height } = page.viewportSize();
  const seen = (b) => b && b.y >= 0 && b.y + b.height <= height && b.x >= 0 && b.x + b.width <= width;
  let box = await locator.boundingBox();
  for (const until = Date.now() + 5000; !seen(box) && Date.now() < until; box = await locator.boundingBox()) {
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done))));
  }
  assert.ok(box, "the element has a box");
  assert.ok(seen(box), `in sight: ${JSON.stringify(box)} in ${width}×${height}`);
}

async function axe() {
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    // axe is a global of the injected script.
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join("; ")}`);
  });
}

// What every view must hold at every size.
const findings = [];
async function checkView(name, size) {
  await ready();
  const { scroll, inner } = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, inner: window.innerWidth }));
  if (scroll > inner) findings.push(`${name} at ${sizeName(size)}: the page is ${scroll} px wide in a ${inner} px window`);
  for (const v of await axe()) findings.push(`${name} at ${sizeName(size)}: ${v}`);
  if (size === phone && !name.startsWith("article")) {
    // Fingers need room: the buttons and selects of the view are 40 px tall.
    const small = await page.evaluate(() =>
      [...document.querySelectorAll("main button, main select, main a.button, header button")]
        .filter((e) => e.getClientRects().length > 0 && e.getBoundingClientRect().height < 40)
        .map((e) => `${e.tagName.toLowerCase()} "${(e.textContent ?? "").trim().slice(0, 30)}" ${Math.round(e.getBoundingClientRect().height)} px`),
    );
    for (const s of small) findings.push(`${name} at ${sizeName(size)}: small target ${s}`);
  }
  await shot(name, size);
}

const steps = [];
const step = (name, fn) => steps.push({ name, fn });
const state = {};

step("the signed-out pages hold at both sizes", async () => {
  for (const size of [phone, wide]) {
    await page.setViewportSize(size);
    await page.goto(base + "/");
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    await checkView("signin", size);
    await page.goto(base + "/register");
    await page.getByRole("heading", { name: "Create the owner account" }).waitFor();
    await checkView("register", size);
    await page.goto(base + "/register/reset");
    await checkView("reset-request", size);
  }
});

step("the owner registers, verifies through the mail link and signs in", async () => {
  await page.setViewportSize(phone);
  await registerOwner(page, server, owner, (seen) => checkView(seen === "unverified" ? "home-unverified" : seen, phone));

  // Something in every list, so the tables are there to be measured.
  const setup = await api("POST", "/language/setup", { sites: [{ key: "default", lang: "en" }] });
  assert.equal(setup.status, 200, setup.text);
  const langs = (await api("GET", "/site/default/languages")).json();
  const put = await api("PUT", "/site/default/languages", { revision: langs.revision, default: "en", languages: [{ lang: "en", enabled: true }, { lang: "fr-CA", enabled: true }] });
  assert.equal(put.status, 200, put.text);
  const article = await api("POST", "/article?format=html", { title: "Peregrines nesting on the cathedral's north tower this spring", body: "<p>Three eggs.</p>" });
  assert.equal(article.status, 201, article.text);
  state.articleId = article.json().id;
  const field = { key: "species", label: "Species", type: "text", required: true, unique: false, default: null, min: null, max: null, options: [], relation: null, cms_visibility: "editable" };
  const type = await api("POST", "/content-type", { key: "sighting", name: "Sighting", icon: null, single: false, fields: [field] });
  assert.equal(type.status, 201, type.text);
  const entry = await api("POST", "/content-type/sighting/entry", { data: { species: "Kestrel" } });
  assert.equal(entry.status, 201, entry.text);
  state.entryId = entry.json().id;
  const author = await api("POST", "/author", { name: "Ada Lovelace", slug: "ada-lovelace", bio: "", links: [] });
  assert.equal(author.status, 201, author.text);
  const key = await api("POST", "/api-key", { name: "Static site build with a rather long name" });
  assert.equal(key.status, 201, key.text);
  const hook = await api("POST", "/webhook", { name: "Rebuild", url: "https://hooks.example/rebuild", events: ["article.published"] });
  assert.equal(hook.status, 201, hook.text);
  const preset = await api("POST", "/image-variants/", { name: "thumb", width: 160, height: 120, fit: "cover", format: "webp", quality: 80, generate_on_upload: false });
  assert.equal(preset.status, 201, preset.text);
  await page.setViewportSize(wide);
  await page.goto(base + "/media");
  await page.getByLabel("Upload images").setInputFiles({ name: "kestrel-over-the-ridge-at-dawn.png", mimeType: "image/png", buffer: png });
  await page.getByRole("status").filter({ hasText: "Uploaded kestrel-over-the-ridge-at-dawn.png." }).waitFor();
  state.mediaId = (await api("GET", "/media/")).json().items[0].id;
});

step("on a phone the navigation folds behind the menu button", async () => {
  await page.setViewportSize(phone);
  await page.goto(base + "/");
  await ready();
  const header = page.locator("header.top");
  const nav = page.getByRole("navigation", { name: "Main" });
  const menu = page.getByRole("button", { name: "Menu" });
  const folded = (await header.boundingBox()).height;
  assert.ok(folded < phone.height / 4, `the folded header takes ${folded} px`);
  assert.equal(await nav.isVisible(), false, "the navigation is folded away");
  assert.equal(await menu.getAttribute("aria-expanded"), "false");

  await menu.click();
  await nav.getByRole("link", { name: "Media", exact: true }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Close menu" }).getAttribute("aria-expanded"), "true");
  await shot("menu-open", phone);
  // Escape folds it and leaves the keyboard on the button.
  await page.keyboard.press("Escape");
  await nav.waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-controls")), "main-menu");

  // A view chosen from the menu folds it and takes the focus.
  await menu.click();
  await nav.getByRole("link", { name: "Media", exact: true }).click();
  await page.getByRole("heading", { name: "Media library" }).waitFor();
  await nav.waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => document.activeElement?.id), "content");
  assert.ok((await header.boundingBox()).height < phone.height / 4);
});

step("a wide screen is used to its width", async () => {
  await page.setViewportSize(wide);
  await page.goto(base + "/media");
  await ready();
  const { width } = await page.locator("#content").boundingBox();
  assert.ok(width >= wide.width - 50, `the content is ${width} px wide on ${wide.width}`);
});

step("refusals are shown where the user acted, in plain words", async () => {
  // The library keeps a refused upload's reason, next to the upload.
  for (const size of [wide, phone]) {
    await page.setViewportSize(size);
    await page.goto(base + "/media");
    await ready();
    allowRefusal("POST", "/media/", 400);
    await page.getByLabel("Upload images").setInputFiles({ name: "notes.png", mimeType: "image/png", buffer: Buffer.from("not an image at all") });
    await inSight(page.getByRole("alert").filter({ hasText: "notes.png: The image could not be read: choose a JPEG, PNG, GIF, WebP or SVG file." }));
    await shot("media-refused", size);
  }

  // A content type's key follows its name, and a taken key is refused
  // beside the key field.
  await page.goto(base + "/content-types/new");
  await ready();
  const schema = page.getByRole("form", { name: "Schema" });
  await schema.getByLabel("Name", { exact: true }).fill("Sighting");
  assert.equal(await schema.getByLabel("Key", { exact: true }).inputValue(), "sighting");
  await schema.getByLabel("Label of field 1").fill("Seen at");
  assert.equal(await schema.getByLabel("Key of field 1").inputValue(), "seen_at");
  allowRefusal("POST", "/content-type", 409);
  await schema.getByRole("button", { name: "Create content type" }).click();
  const keyRefusal = schema.getByRole("alert").filter({ hasText: "A content type with that key already exists." });
  await inSight(keyRefusal);
  assert.match(await schema.getByLabel("Key", { exact: true }).getAttribute("aria-describedby"), new RegExp(await keyRefusal.getAttribute("id")));
  await shot("content-type-refused", phone);
  // Once typed into, the key no longer follows the name.
  await schema.getByLabel("Key", { exact: true }).fill("sighting-log");
  await schema.getByLabel("Name", { exact: true }).fill("Sighting log");
  assert.equal(await schema.getByLabel("Key", { exact: true }).inputValue(), "sighting-log");
  assert.equal(await keyRefusal.count(), 0, "the refusal goes with the key it was about");

  // So is a site's key, made from its name.
  await page.goto(base + "/sites");
  await ready();
  await page.getByRole("button", { name: "New site" }).click();
  const siteForm = page.getByRole("form", { name: "New site" });
  await siteForm.getByLabel("Name", { exact: true }).fill("Default");
  assert.equal(await siteForm.getByLabel("Key", { exact: true }).inputValue(), "default");
  await siteForm.getByLabel("Base address").fill("https://again.example");
  // An empty template is refused beside its field as well.
  allowRefusal("POST", "/site", 400);
  await siteForm.getByRole("button", { name: "Create site" }).click();
  await inSight(siteForm.getByRole("alert").filter({ hasText: "The title template must contain %title%." }));
  await siteForm.getByLabel("Title template").fill("%title% | %site%");
  allowRefusal("POST", "/site", 409);
  await siteForm.getByRole("button", { name: "Create site" }).click();
  await inSight(siteForm.getByRole("alert").filter({ hasText: "A site with that key already exists." }));
  await shot("site-refused", phone);

  // A webhook form the server refuses.
  await page.goto(base + "/webhooks");
  await ready();
  const hookForm = page.getByRole("form", { name: "New webhook" });
  await hookForm.getByLabel("Webhook name").fill("Rebuild");
  await hookForm.getByLabel("Delivery address").fill("http://127.0.0.1:9/hook");
  await hookForm.getByLabel("Article published", { exact: true }).check();
  allowRefusal("POST", "/webhook", 422);
  await hookForm.getByRole("button", { name: "Create webhook" }).click();
  // The refusal names the setting that allows such an address.
  await inSight(page.getByRole("alert").filter({ hasText: "The delivery address points into a private network, which this server does not deliver to." }).filter({ hasText: "WEBHOOK_ALLOW_PRIVATE_NETWORKS=true" }));
  await shot("webhook-refused", phone);

  // A role's name that is taken.
  const reviewer = await api("POST", "/role", { name: "Reviewer", description: "", grants: [] });
  assert.equal(reviewer.status, 201, reviewer.text);
  await page.goto(base + "/roles");
  await ready();
  await page.getByRole("button", { name: "New role" }).click();
  const roleForm = page.getByRole("form", { name: "New role" });
  await roleForm.getByLabel("Role name").fill("Reviewer");
  allowRefusal("POST", "/role", 409);
  await roleForm.getByRole("button", { name: "Create role" }).click();
  await inSight(roleForm.getByRole("alert").filter({ hasText: "A role with that name already exists." }));
  await shot("role-refused", phone);

  // A wrong password, said shortly.
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("heading", { name: "Sign in" }).waitFor();
  await page.getByLabel("Username or e-mail address").fill(owner.username);
  await page.getByLabel("Password").fill("not the password");
  allowRefusal("POST", "/auth/login", 403);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await inSight(page.getByRole("alert").filter({ hasText: /^The username or password is wrong\.$/ }));
  await shot("signin-refused", phone);
  await page.getByLabel("Password").fill(owner.password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByRole("heading", { name: `Welcome, ${owner.username}` }).waitFor();
});

step("deleting asks first in the page's own dialog, naming what goes", async () => {
  await page.setViewportSize(phone);
  await page.goto(base + "/webhooks");
  await ready();
  await page.getByRole("button", { name: "Rebuild" }).first().click();
  const del = page.getByRole("button", { name: "Delete webhook" });
  await del.click();
  const question = page.getByRole("dialog", { name: "Delete Rebuild?" });
  await question.getByText("https://hooks.example/rebuild").waitFor();
  await shot("webhook-delete-asks", phone);
  // Escape answers no, and the keyboard is back where it was.
  await page.keyboard.press("Escape");
  await question.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Delete webhook");
  assert.equal((await api("GET", "/webhook")).json().length, 1);
  await del.click();
  await question.getByRole("button", { name: "Delete Rebuild" }).click();
  await page.getByRole("status").filter({ hasText: "Rebuild deleted." }).waitFor();
  await shot("webhook-deleted", phone);
  assert.equal((await api("GET", "/webhook")).json().length, 0);

  await page.goto(base + "/media/variants");
  await ready();
  await page.getByRole("button", { name: "Purge all" }).click();
  const purge = page.getByRole("dialog", { name: "Purge the whole variant cache?" });
  await purge.getByRole("button", { name: "Cancel" }).click();
  await purge.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Delete thumb" }).click();
  await page.getByRole("dialog", { name: "Delete the preset thumb?" }).getByRole("button", { name: "Delete thumb" }).click();
  await page.getByRole("status").filter({ hasText: "thumb deleted." }).waitFor();
});

step("every view holds at a phone's size and a wide screen's", async () => {
  const views = [
    ["home", "/"],
    ["articles", "/articles"],
    ["article-new", "/articles/new"],
    ["article-edit", `/articles/${state.articleId}`],
    ["media", "/media"],
    ["media-item", `/media/${state.mediaId}`],
    ["variants", "/media/variants"],
    ["sites", "/sites"],
    ["language-setup", "/sites/setup"],
    ["site-languages", "/sites/default/languages"],
    ["content-types", "/content-types"],
    ["content-type-new", "/content-types/new"],
    ["schema", "/content-types/sighting"],
    ["entries", "/content-types/sighting/entries"],
    ["entry", `/content-types/sighting/entries/${state.entryId}`],
    ["authors", "/authors"],
    ["users", "/users"],
    ["roles", "/roles"],
    ["api-keys", "/api-keys"],
    ["webhooks", "/webhooks"],
    ["activity", "/activity"],
    ["settings", "/settings"],
    ["profile", "/profile"],
    ["not-found", "/no/such/view"],
  ];
  for (const size of [phone, wide]) {
    await page.setViewportSize(size);
    for (const [name, p] of views) {
      await page.goto(base + p);
      await checkView(name, size);
    }
  }
  assert.deepEqual(findings, []);
});

await suite.run(steps, { clean: "no native dialog, console error, policy violation or unexpected failed request", pick: refusals.unexpected });
