// The article editor in Chromium against a real server, on a desktop and on
// a phone: what is typed reaches the public read without a Save, leaving
// with edits asks in the page, every field of an edit is offered, a slug
// clash offers the free slug, and a first run is led to its language.
import assert from "node:assert/strict";
import { expectedRefusals, openSuite, registerOwner } from "./harness.mjs";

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
  // The site has English only: German is offered as a language to add.
  await lang.selectOption("de");
  assert.equal(await lang.locator("option:checked").textContent(), "German (de)");
  await panel.getByText("German (de) is enabled on Default when the translation is created.").waitFor();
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
    await page.getByRole("textbox", { name: "Body" }).locator(`img[alt="first-${size.name}"]`).waitFor();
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
}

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
