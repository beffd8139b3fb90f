import { describe, expect, it } from "vitest";
import { actionWords, filterQuery, targetPath } from "./activity/activity";
import { expiryInstant } from "./integration/apikeys";
import { webhookProblem } from "./integration/webhooks";
import { count, explain, languageLabel } from "./kit";
import { authorBody, checkAuthor } from "./people/authors";
import { grantsFrom } from "./people/users";

const author = { name: "Ada", slug: "", bio: "", website: "", avatar_id: null, user_id: "", links: [] as { type: string; url: string }[] };

describe("the author form", () => {
  it.each<[string, Partial<typeof author>, string[]]>([
    ["a name only", {}, []],
    ["no name", { name: " " }, ["name"]],
    ["a slug with a capital", { slug: "Ada" }, ["slug"]],
    ["a website without a scheme", { website: "ada.example" }, ["website"]],
    ["a link without an address", { links: [{ type: "github", url: "" }] }, ["links"]],
    ["eleven links", { links: Array.from({ length: 11 }, (_, i) => ({ type: "custom", url: `https://x.example/${i}` })) }, ["links"]],
  ])("%s", (_, change, fields) => {
    expect(Object.keys(checkAuthor({ ...author, ...change }))).toEqual(fields);
  });

  it("sends a cleared website and user as null and the user id as a number", () => {
    expect(authorBody({ ...author, name: " Ada ", website: " ", user_id: "" })).toMatchObject({ name: "Ada", slug: undefined, website: null, user_id: null });
    expect(authorBody({ ...author, user_id: "7", links: [{ type: "x", url: " https://x.example/ada " }] })).toMatchObject({
      user_id: 7,
      social_links: [{ type: "x", url: "https://x.example/ada" }],
    });
  });
});

describe("the other forms", () => {
  it.each<[string, string, string[], RegExp | null]>([
    ["a complete webhook", "https://hooks.example/in", ["entry.created"], null],
    ["a webhook on ftp", "ftp://hooks.example", ["entry.created"], /https:\/\//],
    ["a webhook without events", "https://hooks.example", [], /at least one event/],
  ])("%s", (_, url, events, want) => {
    const got = webhookProblem("Build", url, events);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatch(want);
  });

  it("keeps only held scopes in a role's grant set", () => {
    expect(grantsFrom({ "content.read": "all", "content.update": "own", "media.view": "none", "users.view": "" })).toEqual([
      { key: "content.read", scope: "all" },
      { key: "content.update", scope: "own" },
    ]);
  });

  it("gives a key's expiry as the end of the chosen day, or none", () => {
    expect(expiryInstant("")).toBeUndefined();
    const at = expiryInstant("2030-01-31")!;
    expect(at).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);
    expect(new Date(at).getTime()).toBe(new Date("2030-01-31T23:59:59").getTime());
  });

  it("keeps the activity filters for the export and drops dates outside a custom range", () => {
    expect(filterQuery("?category=sites&page=3&outcome=failed")).toBe("category=sites&outcome=failed");
    expect(filterQuery("?range=7d&from=2026-01-01&to=2026-01-02")).toBe("range=7d");
    expect(filterQuery("?range=custom&from=2026-01-01&to=2026-01-02")).toBe("range=custom&from=2026-01-01&to=2026-01-02");
  });

  it("puts refusal codes into words and leaves sentences alone", () => {
    expect(explain("schema_incompatible")).toMatch(/does not fit the stored entries/);
    expect(explain("languages_changed\n")).toMatch(/changed these languages meanwhile/);
    expect(explain("The expiry must be a date in the future.")).toBe("The expiry must be a date in the future.");
  });

  it.each([
    ["Access to the requested resource is forbidden due to incorrect password and/or username.", "The username or password is wrong."],
    ["the image could not be read", "The image could not be read: choose a JPEG, PNG, GIF, WebP or SVG file."],
    ["content_type_key_taken", "A content type with that key already exists."],
    ["missing_permission", "You do not have the permission for this."],
  ])("says %j as %j", (answer, words) => {
    expect(explain(answer)).toBe(words);
  });
});

describe("the words for counts and languages", () => {
  it.each([
    [0, "key", undefined, "0 keys"],
    [1, "key", undefined, "1 key"],
    [2, "article version", undefined, "2 article versions"],
    [1, "entry", "entries", "1 entry"],
    [3, "entry", "entries", "3 entries"],
    [1200, "file", undefined, "1,200 files"],
  ] as const)("%d %s", (n, one, many, said) => {
    expect(count(n, one, many)).toBe(said);
  });

  it.each([
    ["de", "German (de)"],
    ["fr-CA", "Canadian French (fr-CA)"],
    ["qq", "qq"],
    ["not a tag", "not a tag"],
  ])("names %s as %s", (tag, label) => {
    expect(languageLabel(tag)).toBe(label);
  });
});

describe("the activity log's words", () => {
  it.each([
    ["article.publish", "Article published"],
    ["article.schedule_cancel", "Article's schedule cancelled"],
    ["api_key.revoke", "API key revoked"],
    ["media.variant_create", "Image variant created"],
    ["content_type.edit", "Content type edited"],
    ["auth.login_failed", "Sign-in refused"],
    ["gadget.frobnicate", "Gadget frobnicate"],
  ])("%s reads %j", (code, words) => {
    expect(actionWords(code)).toBe(words);
  });

  it.each([
    [{ type: "article", id: 12, name: "Kestrels", exists: true }, "/articles/12"],
    [{ type: "content_type", id: "bird sighting", name: "Sighting", exists: true }, "/content-types/bird%20sighting"],
    [{ type: "api_key", id: 3, name: "Build", exists: true }, "/api-keys"],
    [{ type: "article", id: 12, name: "Kestrels", exists: false }, null],
    [{ type: "entry", id: 4, name: "Kestrel", exists: true }, null],
  ])("links %j to %s", (target, path) => {
    expect(targetPath(target)).toBe(path);
  });
});
