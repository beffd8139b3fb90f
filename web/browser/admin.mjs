// The administration views end to end in Chromium against a real server:
// sites and languages, content types and entries, authors, roles, users and
// invitations, API keys, webhooks, activity, settings and the profile.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { expectedRefusals, freePort, launch, linkInMail, openSuite, registerOwner, watchPage } from "./harness.mjs";

// The webhook receiver below listens on loopback, which deliveries refuse
// unless private networks are allowed.
// The profile step adds a passkey, and a relying party names its origin,
// port included, before it starts: this suite's one server runs on a port
// chosen ahead and is reached at the origin it names.
const suite = await openSuite("admin", { overrides: { WEBHOOK_ALLOW_PRIVATE_NETWORKS: "true" }, port: await freePort() });
const { dir, server, page, problems, shot } = suite;
const base = server.base;
const suffix = Math.random().toString(16).slice(2, 8);
const owner = { username: `owner_${suffix}`, email: `owner-${suffix}@example.com`, password: "correct horse battery" };
const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==", "base64");

async function api(method, p, body, headers = {}) {
  const resp = await page.request.fetch(base + "/v1" + p, {
    method,
    data: body,
    headers: { ...(body ? { "Content-Type": "application/json" } : {}), ...headers },
  });
  const text = await resp.text();
  return { status: resp.status(), text, json: () => JSON.parse(text) };
}

const nav = (label) => page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: label, exact: true });
const status = (text) => page.getByRole("status").filter({ hasText: text });

const refusals = expectedRefusals(base);
const allowRefusal = refusals.allow;

const steps = [];
const step = (name, fn) => steps.push({ name, fn });
const state = {};

step("the owner registers, verifies through the mail link and signs in", async () => {
  await registerOwner(page, server, owner);
  await page.goto(base + "/");
  await nav("Sites").waitFor();
});

step("sites: a site is created, given a public address pattern, and set up with two languages", async () => {
  await nav("Sites").click();
  await page.getByRole("heading", { name: "Sites" }).waitFor();
  await page.getByRole("button", { name: "New site" }).click();
  const form = page.getByRole("form", { name: "New site" });
  await form.getByLabel("Name", { exact: true }).fill("Field Journal");
  await form.getByLabel("Key", { exact: true }).fill("field-journal");
  await form.getByLabel("Base address").fill("https://journal.example");
  await form.getByLabel("Locale").fill("de-DE");
  // A mistake is shown beside its field before anything is sent.
  await form.getByLabel("Title template").fill("%site%");
  await form.getByRole("button", { name: "Create site" }).click();
  await form.getByText("The template must contain %title%.").waitFor();
  await form.getByLabel("Title template").fill("%title% | %site%");
  await form.getByRole("button", { name: "Create site" }).click();
  await status("Field Journal created.").waitFor();
  const row = page.getByRole("row").filter({ hasText: "field-journal" });
  await row.getByRole("button", { name: "Edit" }).click();
  const edit = page.getByRole("form", { name: "Edit Field Journal" });
  await edit.getByLabel("Public address pattern").fill("https://journal.example/{lang}/{slug}");
  await edit.getByText("For example https://journal.example/en/my-article").waitFor();
  await edit.getByLabel("Time zone").selectOption("Europe/Berlin");
  await edit.getByRole("button", { name: "Save site" }).click();
  await status("Field Journal saved.").waitFor();
  await row.getByText("Europe/Berlin").waitFor();
  await shot("sites");
  const sites = (await api("GET", "/site")).json();
  const journal = sites.find((s) => s.key === "field-journal");
  assert.equal(journal.public_url_pattern, "https://journal.example/{lang}/{slug}");
  assert.equal(journal.time_zone, "Europe/Berlin");
  assert.equal(journal.title_template, "%title% | %site%");

  await page.getByRole("link", { name: "Language setup" }).click();
  await page.getByRole("heading", { name: "Language setup" }).waitFor();
  const setup = page.getByRole("form", { name: "Language setup" });
  await setup.waitFor();
  for (const s of sites) {
    const pick = setup.getByLabel(`Default language of ${s.name}`);
    if ((await pick.count()) && (await pick.inputValue()) === "") await pick.selectOption("en");
  }
  await setup.getByLabel("Default language of Field Journal").selectOption("de");
  await shot("language-setup");
  await setup.getByRole("button", { name: "Apply the setup" }).click();
  await status("Languages set up").waitFor();
  await page.getByText("Every site has its default language.").waitFor();

  await page.getByRole("link", { name: "Sites" }).first().click();
  await page.getByRole("row").filter({ hasText: "field-journal" }).getByRole("link", { name: "Languages" }).click();
  await page.getByRole("heading", { name: "Languages of Field Journal" }).waitFor();
  const langs = page.getByRole("form", { name: "Site languages" });
  await langs.getByLabel("Add a language").selectOption("en");
  await langs.getByRole("button", { name: "Add", exact: true }).click();
  await langs.getByRole("button", { name: "Save languages" }).click();
  await status("Languages saved.").waitFor();
  await shot("site-languages");
  const view = (await api("GET", "/site/field-journal/languages")).json();
  assert.equal(view.default, "de");
  assert.deepEqual(
    view.languages.map((l) => [l.lang, l.enabled]),
    [
      ["de", true],
      ["en", true],
    ],
  );

  // The default moves to the new site and back; then the new site is
  // deleted, its article moved to the other site.
  const article = await api("POST", "/article", { title: "Nest boxes", body: "<p>Six of them.</p>", lang: "en", site: "field-journal" });
  assert.equal(article.status, 201, article.text);
  await nav("Sites").click();
  let journalRow = page.getByRole("row").filter({ hasText: "field-journal" });
  await journalRow.getByRole("cell", { name: "1", exact: true }).waitFor();
  await journalRow.getByRole("button", { name: "Make default" }).click();
  await status("Field Journal is now the default site.").waitFor();
  const defaultRow = page.getByRole("row").filter({ hasText: /^Default/ });
  await defaultRow.getByRole("button", { name: "Make default" }).click();
  await status("Default is now the default site.").waitFor();
  await journalRow.getByRole("button", { name: "Delete" }).click();
  const del = page.getByRole("form", { name: "Delete Field Journal" });
  await del.getByLabel("Move its 1 article version to").selectOption({ label: "Default" });
  await del.getByRole("button", { name: "Delete site" }).click();
  await status("Field Journal deleted.").waitFor();
  await journalRow.waitFor({ state: "detached" });
  const moved = (await api("GET", `/article/${article.json().id}`)).json();
  assert.equal(moved.site_id, sites.find((x) => x.key === "default").id);
});

step("content types: a type with every field kind is created, then an entry is filled through its form", async () => {
  await nav("Content types").click();
  await page.getByRole("heading", { name: "Content types" }).waitFor();
  // The relation target first.
  await page.getByRole("link", { name: "New content type" }).click();
  let schema = page.getByRole("form", { name: "Schema" });
  await schema.getByLabel("Name", { exact: true }).fill("Tag");
  await schema.getByLabel("Key", { exact: true }).fill("tag");
  await schema.getByLabel("Label of field 1").fill("Name");
  await schema.getByLabel("Key of field 1").fill("name");
  await schema.getByRole("button", { name: "Create content type" }).click();
  await page.getByRole("heading", { name: "Schema of Tag" }).waitFor();
  const tag = await api("POST", "/content-type/tag/entry", { data: { name: "Raptors" } });
  assert.equal(tag.status, 201, tag.text);
  state.tagId = tag.json().id;

  await nav("Content types").click();
  await page.getByRole("link", { name: "New content type" }).click();
  schema = page.getByRole("form", { name: "Schema" });
  await schema.getByLabel("Name", { exact: true }).fill("Sighting");
  await schema.getByLabel("Key", { exact: true }).fill("sighting");
  const kinds = [
    ["Species", "species", "text"],
    ["Notes", "notes", "richtext"],
    ["Count", "count", "number"],
    ["Confirmed", "confirmed", "boolean"],
    ["Seen on", "seen_on", "date"],
    ["Weather", "weather", "select"],
    ["Photo", "photo", "media"],
    ["Tags", "tags", "relation"],
  ];
  for (let i = 0; i < kinds.length; i++) {
    const n = i + 1;
    if (i > 0) await schema.getByRole("button", { name: "Add a field" }).click();
    const [label, key, kind] = kinds[i];
    await schema.getByLabel(`Label of field ${n}`).fill(label);
    await schema.getByLabel(`Key of field ${n}`).fill(key);
    await schema.getByLabel(`Kind of field ${n}`).selectOption(kind);
  }
  await schema.getByLabel("Field 1 is required").check();
  await schema.getByLabel("Field 1 is unique").check();
  await schema.getByLabel("Maximum of field 1 (length)").fill("80");
  await schema.getByLabel("Minimum of field 3").fill("1");
  await schema.getByLabel("Options of field 6 (one a line)").fill("sunny\ncloudy\nrain");
  await schema.getByLabel("Target of field 8").selectOption("tag");
  await schema.getByLabel("Relation kind of field 8").selectOption("many_to_many");
  // A bound that does not fit is explained before the server is asked.
  await schema.getByLabel("Maximum of field 3").fill("0");
  await schema.getByRole("button", { name: "Create content type" }).click();
  await schema.getByText("The minimum is above the maximum.").waitFor();
  await schema.getByLabel("Maximum of field 3").fill("");
  await shot("schema-new");
  await schema.getByRole("button", { name: "Create content type" }).click();
  await page.getByRole("heading", { name: "Schema of Sighting" }).waitFor();
  const stored = (await api("GET", "/content-type/sighting")).json();
  assert.deepEqual(
    stored.fields.map((f) => f.type),
    kinds.map((k) => k[2]),
  );
  assert.deepEqual(stored.fields[7].relation, { content_type: "tag", kind: "many_to_many" });
  assert.deepEqual(stored.fields[5].options, ["sunny", "cloudy", "rain"]);

  await page.goto(base + "/content-types/sighting/entries");
  await page.getByText("No entries yet.").waitFor();
  await page.getByRole("link", { name: "New entry" }).click();
  const entry = page.getByRole("form", { name: "Entry" });
  await entry.getByLabel("Species (required)").fill("Common kestrel");
  await entry.getByRole("textbox", { name: "Notes" }).click();
  await page.keyboard.type("Hovering over the meadow.");
  await entry.getByLabel("Count").fill("0");
  await entry.getByRole("button", { name: "Create entry" }).click();
  await entry.getByText("At least 1.").waitFor();
  await entry.getByLabel("Count").fill("2");
  await entry.getByLabel("Confirmed").check();
  await entry.getByLabel("Seen on").fill("2026-05-14");
  await entry.getByLabel("Weather").selectOption("sunny");
  await entry.getByLabel("Upload an image for Photo").setInputFiles({ name: "kestrel.png", mimeType: "image/png", buffer: png });
  await entry.getByLabel("Image of Photo").locator("option:checked").filter({ hasText: "kestrel" }).waitFor({ state: "attached" });
  await entry.getByLabel("Raptors").check();
  await shot("entry-new");
  await entry.getByRole("button", { name: "Create entry" }).click();
  await page.getByRole("heading", { name: /^Sighting #\d+$/ }).waitFor();
  const id = new URL(page.url()).pathname.split("/").pop();
  const saved = (await api("GET", `/content-type/sighting/entry/${id}`)).json();
  assert.equal(saved.data.species, "Common kestrel");
  assert.match(saved.data.notes, /^<p>Hovering over the meadow\.<\/p>$/);
  assert.equal(saved.data.count, 2);
  assert.equal(saved.data.confirmed, true);
  assert.equal(saved.data.seen_on, "2026-05-14");
  assert.equal(saved.data.weather, "sunny");
  assert.equal(typeof saved.data.photo, "number");
  assert.deepEqual(saved.data.tags, [state.tagId]);
  await shot("entry-edit");

  await page.goto(base + "/content-types/sighting/entries");
  await page.getByRole("link", { name: "Common kestrel" }).waitFor();
  await shot("entries");

  // A bound the stored entry breaks is refused and the refusal explained.
  await page.goto(base + "/content-types/sighting");
  schema = page.getByRole("form", { name: "Schema" });
  await schema.getByLabel("Maximum of field 1 (length)").fill("5");
  allowRefusal("PUT", "/content-type/sighting", 409);
  await schema.getByRole("button", { name: "Save schema" }).click();
  await page.getByRole("alert").filter({ hasText: "does not fit the stored entries" }).waitFor();
  await page.getByRole("list", { name: "Entries in the way" }).getByText("Species: 1 entry — At most 5 characters.").waitFor();
  await shot("schema-refused");
  assert.equal((await api("GET", "/content-type/sighting")).json().fields[0].max, 80);
  await schema.getByLabel("Maximum of field 1 (length)").fill("120");
  await schema.getByRole("button", { name: "Save schema" }).click();
  await status("Sighting saved.").waitFor();
  assert.equal((await api("GET", "/content-type/sighting")).json().fields[0].max, 120);

  // A single type holds its one entry, edited in place.
  await nav("Content types").click();
  await page.getByRole("link", { name: "New content type" }).click();
  schema = page.getByRole("form", { name: "Schema" });
  await schema.getByLabel("Name", { exact: true }).fill("About");
  await schema.getByLabel("Key", { exact: true }).fill("about");
  await schema.getByLabel("Single type (holds one entry)").check();
  await schema.getByLabel("Label of field 1").fill("Headline");
  await schema.getByLabel("Key of field 1").fill("headline");
  await schema.getByRole("button", { name: "Create content type" }).click();
  await page.getByRole("heading", { name: "Schema of About" }).waitFor();
  await nav("Content types").click();
  await shot("content-types");
  await page.getByRole("row").filter({ hasText: "About" }).getByRole("link", { name: "Edit the entry" }).click();
  const single = page.getByRole("form", { name: "Entry" });
  await single.getByLabel("Headline").fill("Watching the skies since 2026");
  await single.getByRole("button", { name: "Save entry" }).click();
  await status("Saved.").waitFor();
  await page.reload();
  assert.equal(await page.getByRole("form", { name: "Entry" }).getByLabel("Headline").inputValue(), "Watching the skies since 2026");
  assert.equal((await api("GET", "/content-type/about/single")).json().data.headline, "Watching the skies since 2026");
});

step("authors: an author with links is created and linked to the owner", async () => {
  await nav("Authors").click();
  await page.getByRole("heading", { name: "Authors" }).waitFor();
  await page.getByRole("button", { name: "New author" }).click();
  const form = page.getByRole("form", { name: "New author" });
  await form.getByLabel("Name", { exact: true }).fill("Ada Falconer");
  await form.getByLabel("Biography").fill("Watches birds of prey.");
  await form.getByLabel("Avatar").setInputFiles({ name: "ada.png", mimeType: "image/png", buffer: png });
  await form.getByText(/\(image \d+\)/).waitFor();
  await form.getByLabel("Linked user").selectOption({ label: `${owner.username} (${owner.email})` });
  await form.getByRole("button", { name: "Add a link" }).click();
  await form.getByLabel("Kind of link 1").selectOption("github");
  await form.getByLabel("Address of link 1").fill("https://github.com/ada-falconer");
  await form.getByRole("button", { name: "Create author" }).click();
  await status("Ada Falconer created.").waitFor();
  await page.getByRole("row").filter({ hasText: "Ada Falconer" }).getByRole("link", { name: "GitHub" }).waitFor();
  await shot("authors");
  const list = (await api("GET", "/author")).json().items;
  const ada = list.find((a) => a.name === "Ada Falconer");
  const me = (await api("GET", "/auth/me")).json();
  assert.equal(ada.user_id, me.id);
  assert.equal(typeof ada.avatar_id, "number");
  assert.deepEqual(ada.social_links, [{ type: "github", url: "https://github.com/ada-falconer" }]);
});

step("roles and users: a custom role is made, an invitation sent with it and accepted through the mail link", async () => {
  await nav("Users").click();
  await page.getByRole("heading", { name: "Users" }).waitFor();
  await page.getByRole("link", { name: "Roles" }).click();
  await page.getByRole("heading", { name: "Roles" }).waitFor();
  await page.getByRole("button", { name: "New role" }).click();
  const form = page.getByRole("form", { name: "New role" });
  await form.getByLabel("Role name").fill("Reviewer");
  await form.getByLabel("Description").fill("Reads everything, changes nothing.");
  // Permissions are named in words, each with its key in small text beside it.
  const read = form.getByLabel("Read content", { exact: true });
  await read.selectOption("all");
  assert.equal(await form.locator(`[id="${await read.getAttribute("aria-describedby")}"]`).textContent(), "content.read");
  await form.getByRole("group", { name: "Media" }).getByLabel("See the media library", { exact: true }).check();
  await form.getByRole("button", { name: "Create role" }).click();
  await status("Reviewer created.").waitFor();
  await shot("roles");
  const reviewer = (await api("GET", "/role")).json().find((r) => r.name === "Reviewer");
  assert.deepEqual(
    reviewer.grants.map((g) => [g.key, g.scope]).sort(),
    [
      ["content.read", "all"],
      ["media.view", "all"],
    ],
  );

  const guest = { username: `reviewer_${suffix}`, email: `reviewer-${suffix}@example.com`, password: "reviewer passphrase" };
  await nav("Users").click();
  const invite = page.getByRole("form", { name: "Invite a user" });
  await invite.getByLabel("E-mail address to invite").fill(guest.email);
  await invite.getByLabel("Role of the invited user").selectOption({ label: "Reviewer" });
  await invite.getByRole("button", { name: "Send invitation" }).click();
  await status(`Invitation sent to ${guest.email}.`).waitFor();
  await page.getByRole("row").filter({ hasText: guest.email }).getByRole("cell", { name: "Invitation", exact: true }).waitFor();
  await shot("users-invited");

  const url = await linkInMail(guest.email, /https?:\/\/[^"\s<]+\/invite\/accept\?c=[^"\s<&]+/);
  // A second browser of its own for the invited user keeps the owner's session.
  const guestBrowser = await launch();
  const guestPage = await guestBrowser.context.newPage();
  const guestProblems = watchPage(guestPage);
  await guestPage.goto(server.here(url));
  await guestPage.getByText(`You were invited as ${guest.email}`).waitFor();
  await guestPage.getByLabel("Username").fill(guest.username);
  await guestPage.getByLabel("Password (at least 8 characters)").fill(guest.password);
  await guestPage.getByRole("button", { name: "Join" }).click();
  // The page names the role the invitation gave before the home view opens.
  await guestPage.getByRole("status").filter({ hasText: `Your account ${guest.username} is ready: you joined as Reviewer.` }).waitFor();
  await guestPage.getByRole("button", { name: "Continue" }).click();
  await guestPage.getByRole("heading", { name: `Welcome, ${guest.username}` }).waitFor();
  await guestBrowser.close();
  problems.push(...guestProblems);

  await page.reload();
  const row = page.getByRole("row").filter({ hasText: guest.email });
  const roleOf = row.getByLabel(`Role of ${guest.username}`);
  await roleOf.waitFor();
  assert.equal(await roleOf.locator("option:checked").textContent(), "Reviewer");
  await roleOf.selectOption({ label: "Writer" });
  await status(`${guest.username} is now Writer.`).waitFor();
  await shot("users");
  const dirList = (await api("GET", "/user")).json();
  assert.equal(dirList.find((u) => u.email === guest.email && u.kind === "user").role.name, "Writer");
  await roleOf.selectOption({ label: "Reviewer" });
  await status(`${guest.username} is now Reviewer.`).waitFor();
  // An invitation is sent again, then cancelled.
  const spare = `spare-${suffix}@example.com`;
  await invite.getByLabel("E-mail address to invite").fill(spare);
  await invite.getByLabel("Role of the invited user").selectOption({ label: "Reviewer" });
  await invite.getByRole("button", { name: "Send invitation" }).click();
  await status(`Invitation sent to ${spare}.`).waitFor();
  const spareRow = page.getByRole("row").filter({ hasText: spare });
  await spareRow.getByRole("button", { name: "Renew" }).click();
  await status(`Invitation to ${spare} sent again.`).waitFor();
  await spareRow.getByRole("button", { name: "Cancel invitation" }).click();
  await page.getByRole("dialog", { name: `Cancel the invitation to ${spare}?` }).getByRole("button", { name: "Cancel the invitation" }).click();
  await status(`Invitation to ${spare} cancelled.`).waitFor();
  await spareRow.waitFor({ state: "detached" });

  // Removal asks once more before it acts.
  await row.getByRole("button", { name: "Remove" }).click();
  await row.getByRole("button", { name: `Really remove ${guest.username}` }).click();
  await status(`${guest.username} removed.`).waitFor();
  await row.waitFor({ state: "detached" });
  assert.equal((await api("GET", "/user")).json().filter((u) => u.email === guest.email).length, 0);
});

step("API keys: a key is created, shown once and used over the API", async () => {
  await nav("API keys").click();
  await page.getByRole("heading", { name: "API keys" }).waitFor();
  await page.getByRole("link", { name: "/openapi.json" }).waitFor();
  await page.getByRole("link", { name: "/llms.txt" }).waitFor();
  const form = page.getByRole("form", { name: "New API key" });
  await form.getByLabel("Key name").fill("Static site build");
  await form.getByRole("button", { name: "Create key" }).click();
  const secret = (await page.getByTestId("new-key").textContent()).trim();
  assert.ok(secret.length > 20, secret);
  await shot("api-keys-created");
  const used = await fetch(base + "/v1/content-type/sighting/entry", { headers: { Authorization: `Bearer ${secret}` } });
  assert.equal(used.status, 200);
  assert.equal((await used.json()).total, 1);
  await page.getByRole("button", { name: "I have stored it" }).click();
  await page.reload();
  const row = page.getByRole("row").filter({ hasText: "Static site build" });
  await row.getByText("active").waitFor();
  assert.equal(await page.getByText(secret).count(), 0, "the key is not shown again");
  await shot("api-keys");
  // The question names the key; Cancel leaves it as it was.
  await row.getByRole("button", { name: "Revoke Static site build" }).click();
  const question = page.getByRole("dialog", { name: "Revoke Static site build?" });
  await question.getByRole("button", { name: "Cancel" }).click();
  await question.waitFor({ state: "detached" });
  await row.getByText("active").waitFor();
  await row.getByRole("button", { name: "Revoke Static site build" }).click();
  await question.getByRole("button", { name: "Revoke Static site build" }).click();
  await status("Static site build revoked.").waitFor();
  await row.getByText("revoked").waitFor();
  const refused = await fetch(base + "/v1/site", { headers: { Authorization: `Bearer ${secret}` } });
  assert.equal(refused.status, 401);
});

step("webhooks: a webhook delivers a test delivery to a receiver on loopback", async () => {
  const received = [];
  const waiting = [];
  // Resolves once the receiver has taken n requests.
  const arrived = (n) => new Promise((resolve) => (received.length >= n ? resolve() : waiting.push({ n, resolve })));
  const receiver = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      received.push({ headers: req.headers, body });
      res.writeHead(204).end();
      for (const w of waiting.filter((x) => received.length >= x.n)) w.resolve();
    });
  });
  await new Promise((resolve) => receiver.listen(0, "127.0.0.1", resolve));
  try {
    const hookUrl = `http://127.0.0.1:${receiver.address().port}/hook`;
    await nav("Webhooks").click();
    await page.getByRole("heading", { name: "Webhooks" }).waitFor();
    const form = page.getByRole("form", { name: "New webhook" });
    await form.getByLabel("Webhook name").fill("Rebuild");
    await form.getByLabel("Delivery address").fill(hookUrl);
    const created = form.getByLabel("Entry created", { exact: true });
    await created.check();
    assert.equal(await form.locator(`[id="${await created.getAttribute("aria-describedby")}"]`).textContent(), "entry.created");
    await form.getByRole("button", { name: "Create webhook" }).click();
    await status("Rebuild created.").waitFor();
    const secret = (await page.getByTestId("webhook-secret").textContent()).trim();
    assert.ok(secret.length > 10);
    const detail = page.getByRole("region", { name: "Webhook Rebuild" });
    await detail.getByRole("button", { name: "Send a test delivery" }).click();
    await detail.getByRole("status").filter({ hasText: "Test delivery queued." }).waitFor();
    await arrived(1);
    const delivery = detail.getByRole("row").filter({ hasText: "ping" });
    await delivery.getByRole("cell", { name: "succeeded" }).waitFor();
    assert.equal(received.length, 1);
    assert.match(received[0].body, /ping/);
    await shot("webhooks");
    // Delivered again on request: the same payload reaches the receiver.
    await delivery.getByRole("button", { name: "Deliver again" }).click();
    await detail.getByRole("status").filter({ hasText: "Delivery queued again." }).waitFor();
    await arrived(2);
    assert.equal(received[1].body, received[0].body);
    await delivery.getByRole("cell", { name: "succeeded" }).waitFor();
    await detail.getByRole("switch", { name: "Rebuild enabled" }).click();
    await detail.getByRole("status").filter({ hasText: "Rebuild disabled." }).waitFor();
    const hooks = (await api("GET", "/webhook")).json();
    assert.equal((Array.isArray(hooks) ? hooks : hooks.items).find((h) => h.name === "Rebuild").enabled, false);
  } finally {
    await new Promise((resolve) => receiver.close(resolve));
  }
});

step("activity: the log is filtered and exported as CSV", async () => {
  await nav("Activity").click();
  await page.getByRole("heading", { name: "Activity" }).waitFor();
  await page.getByRole("figure").filter({ hasText: "All events" }).waitFor();
  await page.getByLabel("Category").selectOption("sites");
  await page.waitForURL(/category=sites/);
  // The list keeps its rows until the filtered answer replaces them.
  await page.waitForFunction(() => {
    const cells = [...document.querySelectorAll("tbody tr td:nth-child(3)")];
    // The action is shown in words, its code kept as the cell's title.
    return cells.length > 0 && cells.every((td) => td.querySelector("[title]")?.getAttribute("title").startsWith("site."));
  });
  await shot("activity");
  const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("link", { name: "Export CSV" }).click()]);
  const file = path.join(dir, "activity.csv");
  await download.saveAs(file);
  const csv = fs.readFileSync(file, "utf8").trim().split(/\r?\n/);
  assert.equal(csv[0], "when,actor,action,target,outcome,source,ip");
  assert.ok(csv.length > 1 && csv.slice(1).every((line) => /,site[a-z_.]*,/.test(line)), csv.join("\n"));
});

step("settings: the history settings are changed", async () => {
  await nav("Settings").click();
  await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
  const form = page.getByRole("form", { name: "History settings" });
  await form.getByLabel("Keep versions for").selectOption({ label: "90 days" });
  await form.getByLabel("No history for Tag").check();
  await form.getByRole("button", { name: "Save history settings" }).click();
  await status("History settings saved.").waitFor();
  await page.getByRole("heading", { name: "System updates" }).waitFor();
  await shot("settings");
  const h = (await api("GET", "/settings/history")).json();
  assert.equal(h.retention_days, 90);
  assert.deepEqual(h.excluded_types, ["tag"]);
  assert.ok(h.versions > 0, "the entry's edits left versions");
  const purge = page.getByRole("form", { name: "Purge history" });
  await purge.getByLabel("Purge the history of").selectOption({ label: "Sighting" });
  await purge.getByRole("button", { name: "Purge history" }).click();
  await page.getByRole("dialog", { name: "Purge the history?" }).getByRole("button", { name: "Purge the history" }).click();
  await status(/^Purged [1-9]\d* versions?\.$/).waitFor();
  const after = (await api("GET", "/settings/history")).json();
  assert.equal(after.by_type.filter((t) => t.content_type === "sighting" && t.versions > 0).length, 0);
});

step("profile: the display name and e-mail address are changed, a passkey added with the virtual authenticator, renamed and removed", async () => {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("WebAuthn.enable");
  await cdp.send("WebAuthn.addVirtualAuthenticator", {
    options: { protocol: "ctap2", transport: "internal", hasResidentKey: true, hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true },
  });
  await nav("Profile").click();
  await page.getByRole("heading", { name: "Profile" }).waitFor();
  await page.getByText("No passkeys yet.").waitFor();
  await page.getByRole("textbox", { name: "Display name" }).fill("Ada F.");
  await page.getByRole("button", { name: "Save display name" }).click();
  await status("Display name saved.").waitFor();
  await page.getByRole("banner").getByText("Ada F.").waitFor();
  const add = page.getByRole("form", { name: "Add a passkey" });
  await add.getByLabel("Passkey name").fill("Laptop");
  await add.getByLabel("Current password for the passkey").fill(owner.password);
  await add.getByRole("button", { name: "Add a passkey" }).click();
  await status("Laptop added.").waitFor();
  await page.getByRole("row").filter({ hasText: "Laptop" }).waitFor();
  await shot("profile");
  const [exported] = await Promise.all([page.waitForEvent("download"), page.getByRole("link", { name: "Download my personal data" }).click()]);
  const exportFile = path.join(dir, "export.zip");
  await exported.saveAs(exportFile);
  const archive = fs.readFileSync(exportFile);
  assert.equal(archive.subarray(0, 4).toString("latin1"), "PK\x03\x04", "the export is a zip archive");
  assert.ok(archive.includes("profile.json"), "the archive holds the profile");
  const keys = (await api("GET", "/auth/passkeys")).json();
  assert.deepEqual(
    keys.map((k) => k.name),
    ["Laptop"],
  );
  const address = `owner-moved-${suffix}@example.com`;
  const change = page.getByRole("form", { name: "E-mail address" });
  await change.getByLabel("New e-mail address").fill(address);
  await change.getByLabel("Current password for the change").fill(owner.password);
  await change.getByRole("button", { name: "Change the address" }).click();
  await status(`We sent a confirmation link to ${address}.`).waitFor();
  await change.getByText(`waiting for confirmation of ${address}`).waitFor();
  const confirmUrl = await linkInMail(address, /https?:\/\/[^"\s<]+\/account\/email\/confirm\?c=[^"\s<&]+/);
  await page.goto(server.here(confirmUrl));
  await page.getByText("Your e-mail address is changed.").waitFor();
  assert.equal((await api("GET", "/auth/me")).json().email, address);
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("button", { name: "Sign in with a passkey" }).click();
  await page.getByRole("heading", { name: "Welcome, Ada F." }).waitFor();
  // Removing the passkey asks for the password.
  await nav("Profile").click();
  await page.getByLabel("Current password for removing a passkey").fill(owner.password);
  await page.getByRole("button", { name: "Rename Laptop" }).click();
  const rename = page.getByRole("form", { name: "Rename Laptop" });
  await rename.getByLabel("New name").fill("Work laptop");
  await rename.getByRole("button", { name: "Save name" }).click();
  await status("Laptop is now Work laptop.").waitFor();
  await page.getByRole("button", { name: "Remove Work laptop" }).click();
  await page.getByRole("dialog", { name: "Remove the passkey Work laptop?" }).getByRole("button", { name: "Remove Work laptop" }).click();
  await status("Work laptop removed.").waitFor();
  await page.getByText("No passkeys yet.").waitFor();
  assert.deepEqual((await api("GET", "/auth/passkeys")).json(), []);
  await cdp.detach();
});

step("ownership: the Owner hands the ownership to a user who joined by invitation", async () => {
  const heir = { username: `heir_${suffix}`, email: `heir-${suffix}@example.com`, password: "heir passphrase 123" };
  await nav("Users").click();
  const invite = page.getByRole("form", { name: "Invite a user" });
  await invite.getByLabel("E-mail address to invite").fill(heir.email);
  await invite.getByLabel("Role of the invited user").selectOption({ label: "Admin" });
  await invite.getByRole("button", { name: "Send invitation" }).click();
  await status(`Invitation sent to ${heir.email}.`).waitFor();
  const url = await linkInMail(heir.email, /https?:\/\/[^"\s<]+\/invite\/accept\?c=[^"\s<&]+/);
  const heirBrowser = await launch();
  const heirPage = await heirBrowser.context.newPage();
  const heirProblems = watchPage(heirPage);
  await heirPage.goto(server.here(url));
  await heirPage.getByLabel("Username").fill(heir.username);
  await heirPage.getByLabel("Password (at least 8 characters)").fill(heir.password);
  await heirPage.getByRole("button", { name: "Join" }).click();
  await heirPage.getByRole("status").filter({ hasText: "you joined as Admin." }).waitFor();
  await heirPage.getByRole("button", { name: "Continue" }).click();
  await heirPage.getByRole("heading", { name: `Welcome, ${heir.username}` }).waitFor();
  await heirBrowser.close();
  problems.push(...heirProblems);

  await page.reload();
  await page.getByRole("row").filter({ hasText: heir.email }).getByRole("button", { name: "Transfer ownership" }).click();
  const transfer = page.getByRole("form", { name: "Transfer ownership" });
  const confirmButton = transfer.getByRole("button", { name: "Transfer ownership" });
  await transfer.getByLabel("Their e-mail address").fill(heir.email.toUpperCase());
  assert.equal(await confirmButton.isDisabled(), true, "only the exact address confirms");
  await transfer.getByLabel("Their e-mail address").fill(heir.email);
  await shot("ownership-transfer");
  await Promise.all([page.waitForEvent("load"), confirmButton.click()]);
  await page.getByRole("heading", { name: "Users" }).waitFor();
  const me = (await api("GET", "/auth/me")).json();
  assert.notEqual(me.access.role.name, "Owner");
  const owners = (await api("GET", "/user")).json().filter((u) => u.kind === "user" && u.role?.name === "Owner");
  assert.deepEqual(
    owners.map((u) => u.email),
    [heir.email],
  );
});

await suite.run(steps, { clean: "no native dialog, console error, policy violation or failed API request", pick: refusals.unexpected });
