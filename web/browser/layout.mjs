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
  // The limit is stated beside the upload, and a file over it is refused in
  // the same words before it is sent.
  await page.getByText("JPEG, PNG, WebP or SVG, at most 10 MB each.").waitFor();
  await page.getByLabel("Upload images").setInputFiles({ name: "ridge-30mb.jpg", mimeType: "image/jpeg", buffer: Buffer.alloc(10 * 1024 * 1024 + 1) });
  await inSight(page.getByRole("alert").filter({ hasText: "ridge-30mb.jpg: The file is larger than 10 MB, the most the server accepts for one image." }));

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

// Every control in the lists of the view lies inside the window once the page
// is scrolled down to it, with no box scrolled sideways, and is what a tap
// at its middle reaches. Gives what is wrong, and how many controls it saw.
async function rowControlsInReach() {
  return page.evaluate(() => {
    const wrong = [];
    const width = window.innerWidth;
    const controls = [...document.querySelectorAll("main table :is(button, a, input, select)")].filter((e) => e.getClientRects().length > 0);
    for (const el of controls) {
      const name = `${el.tagName.toLowerCase()} "${(el.getAttribute("aria-label") || el.textContent || "").trim().slice(0, 40)}"`;
      el.scrollIntoView({ block: "center", inline: "nearest" });
      const r = el.getBoundingClientRect();
      if (r.left < 0 || r.right > width) wrong.push(`${name} lies at ${Math.round(r.left)}–${Math.round(r.right)} px of ${width}`);
      if (window.scrollX !== 0) wrong.push(`${name} needs the page scrolled sideways`);
      for (let p = el.parentElement; p; p = p.parentElement) {
        if (p.scrollLeft !== 0) wrong.push(`${name} needs ${p.tagName.toLowerCase()}.${p.className} scrolled ${p.scrollLeft} px sideways`);
      }
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !(hit === el || el.contains(hit) || (hit.tagName === "LABEL" && hit.contains(el)))) wrong.push(`${name} is covered by ${hit?.tagName.toLowerCase()}`);
    }
    for (const box of document.querySelectorAll("main .table-scroll")) {
      if (box.scrollWidth > box.clientWidth) wrong.push(`a list is ${box.scrollWidth} px wide in its ${box.clientWidth} px box`);
    }
    window.scrollTo(0, 0);
    return { wrong, seen: controls.length };
  });
}

step("on a phone every row action of the lists is in reach without scrolling sideways", async () => {
  // Lists with every kind of action: a second site (it may be made the
  // default or deleted), an open invitation, a webhook, a removable language.
  const site = await api("POST", "/site", { name: "Field notes", key: "field-notes", base_url: "https://notes.example", default_robots: "index", locale: "", site_name: "", title_template: "%title% | %site%", default_description: "" });
  assert.equal(site.status, 201, site.text);
  const role = (await api("GET", "/role")).json().find((r) => !(r.built_in && r.name === "Owner"));
  const invite = await api("POST", "/user/invite", { email: `guest-${suffix}@example.com`, role_id: role.id });
  assert.ok(invite.status < 300, invite.text);
  const hook = await api("POST", "/webhook", { name: "Rebuild the site", url: "https://hooks.example/rebuild", events: ["article.published"] });
  assert.equal(hook.status, 201, hook.text);

  await page.setViewportSize(phone);
  const lists = [
    // name, path, the fewest controls the list holds, one action a finger takes
    ["sites", "/sites", 6, () => page.getByRole("button", { name: "Make default" }).click(), () => page.getByRole("status").filter({ hasText: "Field notes is now the default site." }).waitFor()],
    ["site-languages", "/sites/default/languages", 5, () => page.getByRole("button", { name: "Remove fr-CA" }).click(), () => page.getByRole("button", { name: "Remove fr-CA" }).waitFor({ state: "detached" })],
    ["api-keys", "/api-keys", 1, () => page.getByRole("button", { name: /^Revoke / }).click(), () => page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click()],
    ["users", "/users", 2, () => page.getByRole("button", { name: "Renew" }).click(), () => page.getByRole("status").filter({ hasText: "sent again" }).waitFor()],
    ["webhooks", "/webhooks", 1, () => page.getByRole("button", { name: "Rebuild the site" }).click(), () => page.getByRole("region", { name: "Webhook Rebuild the site" }).waitFor()],
    ["media", "/media", 2, () => page.getByRole("checkbox", { name: /^Select / }).first().check(), () => page.getByRole("checkbox", { name: /^Select / }).first().uncheck()],
  ];
  const wrong = [];
  for (const [name, p, fewest, act, acted] of lists) {
    await page.goto(base + p);
    await ready();
    await page.locator("main table").first().waitFor();
    const reach = await rowControlsInReach();
    wrong.push(...reach.wrong.map((w) => `${name}: ${w}`));
    assert.ok(reach.seen >= fewest, `${name}: ${reach.seen} controls in its list, expected at least ${fewest}`);
    await act();
    await acted();
    const { x } = await page.evaluate(() => ({ x: window.scrollX }));
    assert.equal(x, 0, `${name}: the page scrolled sideways to reach the action`);
    await shot(`${name}-cards`, phone);
  }
  assert.deepEqual(wrong, []);
  // The default goes back to where the other steps expect it.
  const sites = (await api("GET", "/site")).json();
  assert.equal((await api("PATCH", `/site/${sites.find((x) => x.key === "default").id}/default`, {})).status, 200);

  // The media filters fold behind one button on the phone, and are simply
  // there on a wide screen.
  await page.goto(base + "/media");
  await ready();
  const search = page.getByRole("searchbox", { name: "Search file names" });
  const fold = page.getByRole("button", { name: "Search and sort" });
  assert.equal(await search.isVisible(), false, "the filters are folded");
  assert.equal(await fold.getAttribute("aria-expanded"), "false");
  await fold.click();
  await search.fill("kestrel");
  await page.getByRole("button", { name: "Search", exact: true }).click();
  await page.waitForURL(/q=kestrel/);
  await page.getByRole("button", { name: "Search and sort (1 set)" }).waitFor();
  await shot("media-filters-open", phone);
  await page.setViewportSize(wide);
  assert.equal(await page.getByRole("button", { name: /^Search and sort/ }).isVisible(), false, "no fold on a wide screen");
  assert.equal(await search.isVisible(), true);

  // In a window too narrow for a wide table and too wide for cards, a list
  // that scrolls says so above it, and one that fits says nothing.
  await page.setViewportSize({ width: 780, height: 900 });
  await page.goto(base + "/sites");
  await ready();
  await page.locator("main table").waitFor();
  const scrolling = await page.evaluate(() =>
    [...document.querySelectorAll("main .table-scroll")].map((b) => [b.scrollWidth > b.clientWidth, !!b.previousElementSibling?.matches(".scroll-hint"), b.getAttribute("tabindex")]),
  );
  assert.deepEqual(scrolling, [[true, true, "0"]], "the sites list overflows at 780 px and says so");
  await page.getByText("Scroll sideways for more columns").waitFor();
  await shot("sites-scrolls", { width: 780, height: 900 });
  await page.setViewportSize(wide);
  await page.reload();
  await ready();
  assert.equal(await page.getByText("Scroll sideways for more columns").count(), 0, "a list that fits says nothing of scrolling");
});

step("an address made without a public address pattern is no link, and the way to the pattern is", async () => {
  for (const size of [phone, wide]) {
    await page.setViewportSize(size);
    // The site view says which sites lack the pattern.
    await page.goto(base + "/sites");
    await ready();
    const row = page.getByRole("row").filter({ hasText: "Field notes" });
    await row.getByText("No public address pattern: the public addresses of its articles need one.").waitFor();
    // No address of a site is a link in its list.
    const links = await page.locator("main table a").evaluateAll((as) => as.map((a) => a.getAttribute("href")));
    assert.deepEqual(links.filter((h) => !h.startsWith("/sites")), [], "only the application's own views are linked");

    await page.goto(base + `/articles/${state.articleId}`);
    await page.getByRole("button", { name: "Show resolved metadata" }).click();
    const facts = page.getByRole("definition").filter({ hasText: "The site has no public address pattern" });
    await facts.waitFor();
    assert.deepEqual(
      await page.locator('[aria-label="Resolved metadata"] a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute("href")])),
      [["set the site's public address pattern", `/sites?edit=${(await api("GET", "/site")).json().find((x) => x.key === "default").id}`]],
      "the canonical address is text, the one link leads to the pattern",
    );
    await shot("seo-no-pattern", size);
  }
  // The link opens the site's form at the field, and a pattern ends the note.
  await page.getByRole("link", { name: "set the site's public address pattern" }).click();
  const form = page.getByRole("form", { name: "Edit Default" });
  const field = form.getByLabel("Public address pattern");
  await field.waitFor();
  assert.equal(await field.evaluate((e) => e === document.activeElement), true, "the pattern has the focus");
  await inSight(field);
  await field.fill("https://kestrune.test/{lang}/{slug}");
  await form.getByRole("button", { name: "Save site" }).click();
  await page.getByRole("status").filter({ hasText: "Default saved." }).waitFor();
  await page.goto(base + `/articles/${state.articleId}`);
  await page.getByRole("button", { name: "Show resolved metadata" }).click();
  await page.locator('[aria-label="Resolved metadata"]').getByText("https://kestrune.test/en/").waitFor();
  assert.equal(await page.getByText("The site has no public address pattern").count(), 0);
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
