// The article editor in Chromium against a real server, on a desktop and on
// a phone: what is typed reaches the public read without a Save, leaving
// with edits asks in the page, every field of an edit is offered, a slug
// clash offers the free slug, and a first run is led to its language.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { expectedRefusals, launch, linkInMail, openSuite, registerOwner, watchPage } from "./harness.mjs";

const suite = await openSuite("editor");
const { server, page, problems, shot } = suite;
const base = server.base;
const suffix = Math.random().toString(16).slice(2, 8);
const owner = { username: `editor_${suffix}`, email: `editor-${suffix}@example.com`, password: "correct horse battery" };
const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==", "base64");
const sizes = [
  { name: "desktop", width: 1440, height: 900 },
  { name: "phone", width: 390, height: 844 },
];


async function api(method, p, body) {
  const resp = await page.request.fetch(base + "/v1" + p, { method, data: body, headers: body ? { "Content-Type": "application/json" } : {} });
  const text = await resp.text();
  return { status: resp.status(), text, json: () => JSON.parse(text) };
}

const status = (text) => page.getByRole("status").filter({ hasText: text });
const dialog = (name) => page.getByRole("dialog", { name });
const editorForm = () => page.getByRole("form", { name: "Edit the article" });

const axeSource = fs.readFileSync(new URL("../node_modules/axe-core/axe.min.js", import.meta.url), "utf8");

// What axe-core finds serious or critical on the page as it stands.
async function axe(on = page) {
  if (!(await on.evaluate(() => "axe" in window))) await on.evaluate(axeSource);
  return on.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.help} — ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join("; ")}`);
  });
}

async function publicRead(slug) {
  const pub = await api("GET", `/public/site/default/lang/en/article/${slug}?format=html`);
  assert.equal(pub.status, 200, pub.text);
  return pub.json();
}

// The live article's notice and save button, as the page shows them to
// whoever is on `on`; `mayPublish` says whether that caller may take it
// offline again.
async function expectLive(on, mayPublish) {
  const live = on.getByRole("note", { name: "Live article" });
  await live.getByText("Published · changes you save are live at once.").waitFor();
  assert.equal(await live.getByText("You may not unpublish articles, so you cannot take it offline again yourself.").count(), mayPublish ? 0 : 1);
  await on.getByText(/^English \(en\) · Published · revision/).waitFor();
  const form = on.getByRole("form", { name: "Edit the article" });
  await form.getByRole("button", { name: "Update live article" }).waitFor();
  assert.equal(await form.getByRole("button", { name: "Save", exact: true }).count(), 0, "no plain Save beside a live article");
  assert.equal(await form.getByRole("button", { name: "Unpublish" }).count(), mayPublish ? 1 : 0);
}

const refusals = expectedRefusals(base);
const allowRefusal = refusals.allow;

// Signing out may sit behind a menu button on a narrow screen.
async function signOutButton() {
  const button = page.getByRole("button", { name: "Sign out" });
  if (!(await button.isVisible())) {
    const menu = page.getByRole("button", { name: /menu/i });
    if (await menu.count()) await menu.first().click();
  }
  return button;
}

async function newArticle(title) {
  await page.goto(base + "/articles/new");
  await page.getByLabel("Title").fill(title);
  await page.getByRole("button", { name: "Create draft" }).click();
  await page.getByRole("heading", { name: title }).waitFor();
  return Number(new URL(page.url()).pathname.split("/").pop());
}

const steps = [];
const step = (name, fn) => steps.push({ name, fn });
const state = {};

step("the owner registers and verifies", async () => {
  await page.setViewportSize({ width: 1440, height: 900 });
  await registerOwner(page, server, owner);
});

step("a first run is told that the site has no language and led to its setup", async () => {
  await page.goto(base + "/");
  const notice = page.getByRole("note", { name: "Language setup" });
  await notice.getByText("The site Default has no language yet.").waitFor();
  await shot("home-first-run");
  // An article written before the setup has no language and says why.
  const id = await newArticle("Written before any language");
  await page.getByRole("note", { name: "Language setup" }).getByText("This article has no language yet").waitFor();
  assert.equal((await api("GET", `/article/${id}`)).json().lang, "");
  await page.getByRole("link", { name: "Set up the languages" }).click();
  await page.getByRole("heading", { name: "Language setup" }).waitFor();
  await page.getByLabel("Default language of Default").selectOption("en");
  await page.getByRole("button", { name: "Apply the setup" }).click();
  await status("Languages set up").waitFor();
  await page.goto(base + `/articles/${id}`);
  await page.getByText(/^English \(en\) · Draft/).waitFor();
  assert.equal(await page.getByRole("note", { name: "Language setup" }).count(), 0);
  assert.equal((await api("GET", `/article/${id}`)).json().lang, "en");
  state.first = id;
  const author = await api("POST", "/author", { name: "Ada Falk", bio: "", website: null, avatar_id: null, user_id: null, social_links: [] });
  assert.equal(author.status, 201, author.text);
  state.author = author.json();
});

step("a second language is added to the site from the translation panel", async () => {
  await page.goto(base + `/articles/${state.first}`);
  const panel = page.getByRole("region", { name: "Translations" });
  const lang = panel.getByLabel("Language");
  // The site has English only, and English has its version: German is
  // offered apart, marked as a language the site has not enabled, with the
  // site's language view beside it.
  await panel.getByText("Enabled on Default: English (en).").waitFor();
  assert.deepEqual(await lang.locator("optgroup").evaluateAll((gs) => gs.map((g) => g.label)), ["Not enabled on Default"]);
  await lang.selectOption("de");
  assert.equal(await lang.locator("option:checked").textContent(), "German (de) · not enabled");
  await panel.getByText("German (de) is enabled on Default when the translation is created.").waitFor();
  assert.equal(await panel.getByRole("link", { name: "Languages of Default" }).first().getAttribute("href"), "/sites/default/languages");
  await panel.getByLabel("Title of the translation").fill("Vor jeder Sprache geschrieben");
  await panel.getByRole("button", { name: "Create translation" }).click();
  await page.getByRole("heading", { name: "Vor jeder Sprache geschrieben" }).waitFor();
  await page.getByText(/^German \(de\) · Draft/).waitFor();
  const view = (await api("GET", "/site/default/languages")).json();
  assert.deepEqual(
    view.languages.map((l) => [l.lang, l.enabled]),
    [
      ["en", true],
      ["de", true],
    ],
  );
});

for (const size of sizes) {
  step(`${size.name}: the editor's layout fits ${size.width}×${size.height}`, async () => {
    await page.setViewportSize({ width: size.width, height: size.height });
    const id = await newArticle(`Layout on the ${size.name}`);
    state[size.name] = id;
    const title = await editorForm().getByLabel("Title", { exact: true }).boundingBox();
    assert.ok(title.width >= 300, `the title field is ${title.width} px wide`);
    const body = await page.getByRole("textbox", { name: "Body" }).boundingBox();
    const side = await page.getByRole("region", { name: "Translations" }).boundingBox();
    const tools = page.getByRole("toolbar", { name: "Formatting" }).getByRole("button");
    const first = await tools.nth(0).boundingBox();
    const second = await tools.nth(1).boundingBox();
    assert.equal(first.y, second.y, "the toolbar is a row");
    // Every button shows a word or a letter, and its name holds what it
    // shows; the full name is its tooltip.
    const named = await tools.evaluateAll((bs) =>
      bs.map((b) => {
        const shown = [...b.childNodes].filter((n) => !(n instanceof Element && n.getAttribute("aria-hidden") === "true")).map((n) => n.textContent).join("").trim();
        return { shown, name: b.getAttribute("aria-label") ?? b.textContent.trim(), tip: b.getAttribute("title") };
      }),
    );
    for (const t of named) {
      assert.match(t.shown, /\p{L}/u, `a toolbar button shows ${JSON.stringify(t.shown)}`);
      assert.ok(t.name.toLowerCase().includes(t.shown.toLowerCase()), `${JSON.stringify(t.name)} holds ${JSON.stringify(t.shown)}`);
    }
    for (const name of ["Quote", "Code block", "Horizontal line", "Align centre", "Bulleted list"])
      assert.ok(named.some((t) => t.name === name && t.tip), `a named button ${name} with a tooltip`);
    const editor = await page.locator(".editor-page").boundingBox();
    assert.ok(editor.x + editor.width <= size.width + 0.5, `the editor is ${editor.width} px wide`);
    if (size.width < 600) {
      assert.ok(side.y >= body.y + body.height, "the side panels follow the body");
      for (let i = 0; i < (await tools.count()); i++) {
        const b = await tools.nth(i).boundingBox();
        assert.ok(b.height >= 40 && b.width >= 40, `toolbar button ${i} is ${b.width}×${b.height}`);
      }
    } else {
      assert.ok(side.x >= body.x + body.width, "the side panels stand beside the body");
      assert.ok(body.width >= 700, `the body uses the room: ${body.width} px`);
    }
  });

  step(`${size.name}: the toolbar works before the body has had the focus`, async () => {
    await page.goto(base + `/articles/${state[size.name]}`);
    const insert = page.getByRole("button", { name: "Insert image" });
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), insert.click()]);
    await chooser.setFiles({ name: `first-${size.name}.png`, mimeType: "image/png", buffer: png });
    // The image's text is asked for, not taken from the file name.
    const describe = dialog("Describe the image");
    assert.equal(await describe.getByLabel("Image text").inputValue(), "");
    await describe.getByLabel("Image text").fill(`A kestrel on the ${size.name}`);
    await describe.getByRole("button", { name: "Insert the image" }).click();
    await page.getByRole("textbox", { name: "Body" }).locator(`img[alt="A kestrel on the ${size.name}"]`).waitFor();
    // A cancel uploads nothing; an empty text inserts a decorative image.
    const before = (await api("GET", "/media?size=100")).json().total;
    await page.getByLabel("Image to insert").setInputFiles({ name: `never-${size.name}.png`, mimeType: "image/png", buffer: png });
    await describe.getByRole("button", { name: "Cancel" }).click();
    await describe.waitFor({ state: "detached" });
    assert.equal((await api("GET", "/media?size=100")).json().total, before, "a cancelled image is not uploaded");
    await page.getByLabel("Image to insert").setInputFiles({ name: `border-${size.name}.png`, mimeType: "image/png", buffer: png });
    await describe.getByRole("button", { name: "Insert the image" }).click();
    await status(`border-${size.name}.png was inserted as a decorative image, without text.`).waitFor();
    assert.equal(await page.getByRole("textbox", { name: "Body" }).locator('img[alt=""]').count(), 1);
    // A link through the page's own dialog.
    const body = page.getByRole("textbox", { name: "Body" });
    await body.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type("Read more");
    await page.keyboard.press("Shift+Home");
    await page.getByRole("toolbar", { name: "Formatting" }).getByRole("button", { name: "Link" }).click();
    const link = dialog("Add a link");
    await link.getByLabel("Link address").fill("https://kestrels.example/more");
    await link.getByRole("button", { name: "Add the link" }).click();
    await body.locator('a[href="https://kestrels.example/more"]').waitFor();
  });

  step(`${size.name}: text typed and published without Save is what the public read serves`, async () => {
    const body = page.getByRole("textbox", { name: "Body" });
    await body.click();
    await page.keyboard.press("Control+End");
    await page.keyboard.press("Enter");
    const typed = `Typed on the ${size.name} and never saved.`;
    await page.keyboard.type(typed);
    await editorForm().getByText("Unsaved changes").waitFor();
    await editorForm().getByRole("button", { name: "Save and publish" }).click();
    await status("Saved and published.").waitFor();
    await shot(`editor-${size.name}`);
    const stored = (await api("GET", `/article/${state[size.name]}?format=html`)).json();
    assert.equal(stored.is_online, true);
    const pub = await api("GET", `/public/site/default/lang/en/article/${stored.slug}?format=html`);
    assert.equal(pub.status, 200, pub.text);
    assert.ok(pub.json().body.includes(typed), `the public body holds the typing: ${pub.json().body}`);
    assert.match(pub.json().body, /<a href="https:\/\/kestrels\.example\/more"[^>]*>Read more<\/a>/);
    // A reload shows the typing: it was saved, not only shown.
    await page.reload();
    await page.getByRole("textbox", { name: "Body" }).getByText(typed).waitFor();
  });

  step(`${size.name}: a live article says that saving changes what readers see, and its save button says so`, async () => {
    await expectLive(page, true);
    const form = editorForm();
    const excerpt = `Changed live on the ${size.name}.`;
    await form.getByLabel("Excerpt").fill(excerpt);
    await form.getByText("Unsaved changes · readers still see the saved version").waitFor();
    await shot(`editor-live-${size.name}`);
    const stored = (await api("GET", `/article/${state[size.name]}`)).json();
    assert.notEqual((await publicRead(stored.slug)).excerpt, excerpt, "not public before the update");
    await form.getByRole("button", { name: "Update live article" }).click();
    await status("Live article updated: readers see the change now.").waitFor();
    assert.equal((await publicRead(stored.slug)).excerpt, excerpt, "public at once");
    assert.deepEqual(await axe(), []);
  });

  step(`${size.name}: leaving with unsaved edits asks in the page`, async () => {
    // Reached through the application, so a step back stays in the page.
    await page.getByRole("link", { name: "← Articles" }).click();
    await page.getByRole("heading", { name: "Articles" }).waitFor();
    await page.getByRole("link", { name: `Layout on the ${size.name}` }).click();
    const excerpt = editorForm().getByLabel("Excerpt");
    await excerpt.fill("Not saved yet.");
    // The page asks the browser to confirm an unload while edits are unsaved.
    assert.equal(
      await page.evaluate(() => {
        const e = new Event("beforeunload", { cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      }),
      true,
    );
    await page.getByRole("link", { name: "← Articles" }).click();
    await dialog("Leave without saving?").getByRole("button", { name: "Stay" }).click();
    await dialog("Leave without saving?").waitFor({ state: "detached" });
    assert.equal(new URL(page.url()).pathname, `/articles/${state[size.name]}`);
    assert.equal(await excerpt.inputValue(), "Not saved yet.");
    await (await signOutButton()).click();
    await dialog("Leave without saving?").getByRole("button", { name: "Stay" }).click();
    assert.equal(await excerpt.inputValue(), "Not saved yet.");
    assert.equal((await api("GET", "/auth/me")).status, 200, "still signed in");
    // The browser's back button asks as well.
    await page.goBack({ waitUntil: "commit" });
    await dialog("Leave without saving?").getByRole("button", { name: "Stay" }).click();
    assert.equal(new URL(page.url()).pathname, `/articles/${state[size.name]}`);
    await page.getByRole("link", { name: "← Articles" }).click();
    await dialog("Leave without saving?").getByRole("button", { name: "Leave and discard" }).click();
    await page.getByRole("heading", { name: "Articles" }).waitFor();
    // Nothing unsaved: leaving asks nothing.
    assert.equal(
      await page.evaluate(() => {
        const e = new Event("beforeunload", { cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      }),
      false,
    );
  });

  step(`${size.name}: a slug clash is said beside the slug and the free slug is one click away`, async () => {
    const taken = (await api("GET", `/article/${state[size.name]}`)).json().slug;
    const id = await newArticle(`Clash on the ${size.name}`);
    const slug = editorForm().getByLabel("Slug");
    await slug.fill(taken);
    allowRefusal("PATCH", `/article/${id}?format=html`, 409);
    await editorForm().getByRole("button", { name: "Save", exact: true }).click();
    const said = editorForm().getByText(/^Another article in this language already uses this slug\. “(.+)” is free\.$/);
    await said.waitFor();
    const free = (await said.textContent()).match(/“(.+)”/)[1];
    assert.notEqual(free, taken);
    assert.equal(await slug.inputValue(), taken, "the edit stays in place");
    await editorForm().getByRole("button", { name: `Use “${free}”` }).click();
    await status("Saved.").waitFor();
    assert.equal((await api("GET", `/article/${id}`)).json().slug, free);
    state[`clash-${size.name}`] = id;
  });

  step(`${size.name}: every field of an edit is offered and saved`, async () => {
    const id = state[`clash-${size.name}`];
    const form = editorForm();
    await form.getByRole("button", { name: "Choose an image (Cover image)" }).click();
    const picker = dialog("Choose the cover image");
    await picker.getByLabel("Upload a new image").setInputFiles({ name: `cover-${size.name}.png`, mimeType: "image/png", buffer: png });
    await picker.waitFor({ state: "detached" });
    await form.getByText(`cover-${size.name}.png`).waitFor();
    await form.getByLabel("Cover image text").fill("A kestrel hovering");
    await form.getByRole("group", { name: "Authors" }).getByLabel("Ada Falk").check();
    await form.getByLabel("Social title").fill("Kestrels, still");
    await form.getByLabel("Social description").fill("How they stand in the wind.");
    await form.getByRole("button", { name: "Choose an image (Social image)" }).click();
    await dialog("Choose the social image").getByRole("button", { name: `cover-${size.name}.png` }).click();
    await form.getByLabel("Canonical address").fill("https://elsewhere.example/kestrels");
    await form.getByLabel("Hide from search engines (noindex)").check();
    // A suggestion of the SEO check dismissed is saved with the rest.
    const seo = page.getByRole("region", { name: "SEO" });
    await seo.getByRole("button", { name: "Check SEO" }).click();
    const dismiss = seo.getByRole("region", { name: "SEO check" }).getByRole("button", { name: /^Dismiss / }).first();
    const which = (await dismiss.getAttribute("aria-label")) ?? (await dismiss.textContent());
    await dismiss.click();
    await seo.getByRole("heading", { name: "Dismissed checks" }).waitFor();
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await status("Saved.").waitFor();
    const a = (await api("GET", `/article/${id}`)).json();
    assert.ok(a.cover_image_id > 0);
    assert.equal(a.social_image_id, a.cover_image_id);
    assert.equal(a.cover_image_alt, "A kestrel hovering");
    assert.deepEqual(
      a.authors.map((x) => x.id),
      [state.author.id],
    );
    assert.equal(a.social_title, "Kestrels, still");
    assert.equal(a.social_description, "How they stand in the wind.");
    assert.equal(a.canonical_url, "https://elsewhere.example/kestrels");
    assert.equal(a.noindex, true);
    assert.equal(a.seo_dismissed.length, 1, `dismissed ${which}`);
    // A refused canonical address is said beside it, and the edit stays.
    await form.getByLabel("Canonical address").fill("ftp://elsewhere.example/kestrels");
    allowRefusal("PATCH", `/article/${id}?format=html`, 422);
    await form.getByRole("button", { name: "Save", exact: true }).click();
    await form.getByText("The canonical address must be a full https:// address, or empty.").waitFor();
    assert.equal(await form.getByLabel("Canonical address").getAttribute("aria-invalid"), "true");
    await form.getByLabel("Canonical address").fill("https://elsewhere.example/kestrels");
    await shot(`editor-fields-${size.name}`);
  });

  step(`${size.name}: scheduling saves the edits first`, async () => {
    const id = state[`clash-${size.name}`];
    const body = page.getByRole("textbox", { name: "Body" });
    await body.click();
    await page.keyboard.press("Control+End");
    const typed = `Scheduled from the ${size.name}.`;
    await page.keyboard.type(typed);
    const panel = page.getByRole("region", { name: "Schedule" });
    const wall = new Date(Math.ceil(Date.now() / 60000) * 60000 + 86400000).toISOString().slice(0, 16);
    await panel.getByLabel("Publish at, UTC time").fill(wall);
    await panel.getByRole("button", { name: "Schedule", exact: true }).click();
    await panel.getByRole("status").filter({ hasText: "Scheduled." }).waitFor();
    const stored = (await api("GET", `/article/${id}?format=html`)).json();
    assert.ok(stored.body.includes(typed), `the saved body holds the typing: ${stored.body}`);
    assert.ok(stored.schedule, "the version is scheduled");
    await editorForm().getByText("Unsaved changes").waitFor({ state: "detached" });
  });

  step(`${size.name}: deleting asks in the page and names what goes`, async () => {
    const id = state[`clash-${size.name}`];
    await page.goto(base + `/articles/${id}`);
    await editorForm().getByRole("button", { name: "Delete", exact: true }).click();
    const ask = dialog("Delete this version?");
    await ask.getByText(`The English (en) version “Clash on the ${size.name}” is deleted.`).waitFor();
    await ask.getByRole("button", { name: "Cancel" }).click();
    assert.equal((await api("GET", `/article/${id}`)).status, 200);
    await editorForm().getByRole("button", { name: "Delete", exact: true }).click();
    await dialog("Delete this version?").getByRole("button", { name: "Delete this version" }).click();
    await page.getByRole("heading", { name: "Articles" }).waitFor();
    assert.equal((await api("GET", `/article/${id}`)).status, 404);
  });

  step(`${size.name}: a version shows what a restore changes, and the restore asks first, naming the SEO fields it empties`, async () => {
    const title = `Restored on the ${size.name}`;
    const made = await api("POST", "/article?format=html", { title, body: "<p>The first words.</p>" });
    assert.equal(made.status, 201, made.text);
    const id = made.json().id;
    // Version 1 has no SEO fields; version 2 gives them.
    const seo = { seo_title: "Kestrels, found", seo_description: "Where the kestrels hover over the ridge, and why they stand so still in the wind." };
    const edited = await api("PATCH", `/article/${id}?format=html`, { ...seo, body: "<p>The second words.</p>", if_revision: made.json().revision });
    assert.equal(edited.status, 200, edited.text);
    assert.equal((await api("PATCH", `/article/${id}/publish`, {})).status, 200);
    await page.goto(base + `/articles/${id}`);
    const versions = page.getByRole("region", { name: "Versions" });
    await versions.getByRole("button", { name: "Show saved versions" }).click();
    await versions.getByRole("button", { name: /^1\. Created by / }).click();
    const shown = versions.getByRole("region", { name: "Version 1" });
    await shown.getByText("A restore changes 3 fields of what the article holds now.").waitFor();
    const rows = await shown.locator(".compare-row.differs").evaluateAll((rs) => rs.map((r) => [...r.querySelectorAll("dd")].map((d) => d.textContent)));
    assert.deepEqual(rows, [
      ["Version 1: The first words.", "Now: The second words."],
      ["Version 1: empty", `Now: ${seo.seo_title}`],
      ["Version 1: empty", `Now: ${seo.seo_description}`],
    ]);
    // What stays is shown once, as it is.
    await shown.getByText(title, { exact: true }).waitFor();
    await shown.getByText(/^A restore keeps the slug/).waitFor();
    assert.deepEqual(await axe(), []);
    await versions.getByRole("button", { name: "Restore version 1" }).click();
    const ask = dialog("Restore version 1?");
    await ask.getByRole("listitem").first().waitFor();
    assert.deepEqual(await ask.getByRole("listitem").allTextContents(), ["Body", "SEO title (emptied)", "SEO description (emptied)"]);
    await ask.getByText("The article is live: readers see the restored version at once.").waitFor();
    await shot(`editor-restore-${size.name}`);
    assert.deepEqual(await axe(), []);
    await ask.getByRole("button", { name: "Cancel" }).click();
    await ask.waitFor({ state: "detached" });
    const kept = (await api("GET", `/article/${id}`)).json();
    assert.equal(kept.seo_title, seo.seo_title, "a cancel restores nothing");
    assert.equal((await api("GET", `/article/${id}/versions?size=5`)).json().total, 2);
    await versions.getByRole("button", { name: "Restore version 1" }).click();
    await ask.getByRole("button", { name: "Restore version 1" }).click();
    await status("Version 1 restored and saved as version 3.").waitFor();
    const now = (await api("GET", `/article/${id}?format=html`)).json();
    assert.equal(now.seo_title, "");
    assert.equal(now.seo_description, "");
    assert.equal(now.body, "<p>The first words.</p>");
    assert.equal(await editorForm().getByLabel("SEO title").inputValue(), "", "the form shows the restored version");
    assert.equal((await api("DELETE", `/article/${id}`)).status, 204);
  });
}

step("a Writer, who may not publish, is told before saving that the owner's article is live", async () => {
  const roles = (await api("GET", "/role")).json();
  const writerRole = (Array.isArray(roles) ? roles : (roles.items ?? roles.roles ?? [])).find((r) => r.name === "Writer");
  assert.ok(writerRole, "a built-in Writer role");
  const writer = { username: `writer_${suffix}`, email: `writer-${suffix}@example.com`, password: "writer passphrase 1" };
  const invited = await api("POST", "/user/invite", { email: writer.email, role_id: writerRole.id });
  assert.equal(invited.status, 201, invited.text);
  const url = await linkInMail(writer.email, /https?:\/\/[^"\s<]+\/invite\/accept\?c=[^"\s<&]+/);
  // A browser of its own keeps the owner's session in the first one.
  const other = await launch();
  const on = await other.context.newPage();
  const seen = watchPage(on);
  try {
    await on.goto(server.here(url));
    await on.getByLabel("Username").fill(writer.username);
    await on.getByLabel("Password (at least 8 characters)").fill(writer.password);
    await on.getByRole("button", { name: "Join" }).click();
    await on.getByRole("button", { name: "Continue" }).click();
    await on.getByRole("heading", { name: `Welcome, ${writer.username}` }).waitFor();
    const id = state.desktop;
    for (const size of sizes) {
      await on.setViewportSize({ width: size.width, height: size.height });
      await on.goto(base + `/articles/${id}`);
      await expectLive(on, false);
      await on.screenshot({ path: path.join(suite.artifacts, `editor-live-writer-${size.name}.png`), fullPage: true });
      const excerpt = `Saved live by a Writer on the ${size.name}.`;
      await on.getByRole("form", { name: "Edit the article" }).getByLabel("Excerpt").fill(excerpt);
      await on.getByRole("button", { name: "Update live article" }).click();
      await on.getByRole("status").filter({ hasText: "Live article updated: readers see the change now." }).waitFor();
      assert.equal((await publicRead((await api("GET", `/article/${id}`)).json().slug)).excerpt, excerpt);
      assert.deepEqual(await axe(on), []);
    }
  } finally {
    await other.close();
    problems.push(...seen);
  }
});

step("the home view shows a schedule's own time, and a scheduled article's header says when, in the site's zone", async () => {
  const site = (await api("GET", "/site/")).json().find((s) => s.key === "default");
  assert.equal((await api("PATCH", `/site/${site.id}`, { time_zone: "Europe/Berlin" })).status, 200);
  const made = await api("POST", "/article?format=html", { title: "Kestrels at dawn, scheduled", body: "<p>Soon.</p>" });
  assert.equal(made.status, 201, made.text);
  const id = made.json().id;
  // Summer time in Berlin: two hours ahead of UTC.
  const scheduled = await api("PATCH", `/article/${id}/schedule?format=html`, { publish_at: "2030-07-01T08:30:00Z", if_publish_at: null });
  assert.equal(scheduled.status, 200, scheduled.text);
  // An edit after the schedule, so the last update is not the publication time.
  assert.equal((await api("PATCH", `/article/${id}?format=html`, { excerpt: "Edited after scheduling.", if_revision: scheduled.json().revision })).status, 200);
  const when = "2030-07-01 10:30 (Europe/Berlin)";
  for (const size of sizes) {
    await page.setViewportSize({ width: size.width, height: size.height });
    await page.goto(base + "/");
    const box = page.getByRole("region", { name: "Scheduled publications" });
    const row = box.getByRole("listitem").filter({ hasText: "Kestrels at dawn, scheduled" });
    await row.getByText(`en · publishes ${when}`).waitFor();
    await shot(`home-scheduled-${size.name}`);
    await row.getByRole("link", { name: "Kestrels at dawn, scheduled" }).click();
    await page.getByText(new RegExp(`^English \\(en\\) · Scheduled for ${when.replace(/[()]/g, "\\$&")} · revision`)).waitFor();
  }
  assert.equal((await api("PATCH", `/site/${site.id}`, { time_zone: "UTC" })).status, 200);
});

step("the narrowest phone: the editor still fits 360 px", async () => {
  await page.setViewportSize({ width: 360, height: 740 });
  const id = await newArticle("Layout at 360 pixels");
  const title = await editorForm().getByLabel("Title", { exact: true }).boundingBox();
  assert.ok(title.width >= 300, `the title field is ${title.width} px wide`);
  const editor = await page.locator(".editor-page").boundingBox();
  assert.ok(editor.x + editor.width <= 360.5, `the editor reaches ${editor.x + editor.width} px`);
  const form = await editorForm().boundingBox();
  const side = await page.getByRole("region", { name: "Translations" }).boundingBox();
  assert.ok(side.y >= form.y + form.height, "the side panels follow the form");
  await shot("editor-360");
  assert.equal((await api("DELETE", `/article/${id}`)).status, 204);
});

await suite.run(steps, { clean: "no native dialog, console error, policy violation or unexpected failed request", pick: refusals.unexpected });
