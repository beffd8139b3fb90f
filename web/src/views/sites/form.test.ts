import { describe, expect, it } from "vitest";
import { checkSite, createBody, draftOf, emptySite, patchBody, type Site, type SiteDraft } from "./form";

const good: SiteDraft = { ...emptySite, name: "Journal", key: "journal", base_url: "https://journal.example" };

describe("the site form", () => {
  it.each<[string, Partial<SiteDraft>, string | null]>([
    ["a complete draft", {}, null],
    ["no name", { name: "" }, "name"],
    ["a key with a capital", { key: "Journal" }, "key"],
    ["a key of one character", { key: "j" }, "key"],
    ["a key with a double hyphen", { key: "my--site" }, "key"],
    ["a base address with a path", { base_url: "https://journal.example/blog" }, "base_url"],
    ["a base address with a trailing slash", { base_url: "https://journal.example/" }, null],
    ["a base address on ftp", { base_url: "ftp://journal.example" }, "base_url"],
    ["a plain http base address on the network", { base_url: "http://journal.example" }, "base_url"],
    ["a plain http base address on this machine", { base_url: "http://localhost:4321" }, null],
    ["a plain http base address on a loopback address", { base_url: "http://127.0.0.1:4321" }, null],
    ["a title template without %title%", { title_template: "%site%" }, "title_template"],
    ["a pattern with {lang} and {slug}", { public_url_pattern: "https://journal.example/{lang}/{slug}" }, null],
    ["a pattern without a scheme", { public_url_pattern: "journal.example/{slug}" }, "public_url_pattern"],
    ["a pattern with an unknown placeholder", { public_url_pattern: "https://j.example/{year}/{slug}" }, "public_url_pattern"],
    ["a pattern without {slug}", { public_url_pattern: "https://j.example/{lang}" }, "public_url_pattern"],
    ["a description of 321 characters", { default_description: "x".repeat(321) }, "default_description"],
  ])("%s", (_, change, field) => {
    const problems = checkSite({ ...good, ...change });
    if (field === null) expect(problems).toEqual({});
    else expect(Object.keys(problems)).toEqual([field]);
  });

  const stored: Site = {
    id: 2,
    name: "Journal",
    key: "journal",
    base_url: "https://journal.example",
    default_social_image_id: null,
    default_robots: "index",
    locale: "en-GB",
    is_default: false,
    article_count: 0,
    site_name: "",
    title_template: "",
    default_description: "",
    public_url_pattern: null,
    time_zone: "UTC",
  };

  it("sends only what changed, clearing with null", () => {
    expect(patchBody(stored, draftOf(stored))).toEqual({});
    const d = { ...draftOf(stored), name: "The Journal", locale: "", public_url_pattern: " https://j.example/{slug} " };
    expect(patchBody(stored, d)).toEqual({ name: "The Journal", locale: null, public_url_pattern: "https://j.example/{slug}" });
    expect(patchBody({ ...stored, public_url_pattern: "https://j.example/{slug}" }, { ...draftOf(stored), public_url_pattern: "" })).toEqual({
      public_url_pattern: null,
    });
  });

  it("creates without a time zone or pattern, which only an edit sets", () => {
    const body = createBody({ ...good, time_zone: "Europe/Berlin", public_url_pattern: "https://x.example/{slug}" });
    expect(body).not.toHaveProperty("time_zone");
    expect(body).not.toHaveProperty("public_url_pattern");
  });
});
