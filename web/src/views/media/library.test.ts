import { describe, expect, it } from "vitest";
import { generationSummary, libraryQuery, usageLabel } from "./library-types";

describe("libraryQuery", () => {
  const cases: [string, string][] = [
    ["", ""],
    ["?filter=unused&sort=largest&page=2", "?filter=unused&sort=largest&page=2"],
    // The server refuses an empty filter, sort or variants: they are left out.
    ["?filter=&sort=&variants=&q=", ""],
    ["?q=%20%20&variants=with", "?variants=with"],
    ["?q=north+wall&hash=ab12&tab=x", "?q=north+wall&hash=ab12"],
  ];
  for (const [from, want] of cases) {
    it(`asks ${want || "nothing"} for ${from || "no query"}`, () => {
      expect(libraryQuery(from)).toBe(want);
    });
  }
});

describe("generationSummary", () => {
  it.each([
    [{ generated: 0, failed: 0, failures: [], items: [] }, "Every variant was already current."],
    [{ generated: 1, failed: 0, failures: [], items: [] }, "Generated 1 variant."],
    [
      { generated: 2, failed: 2, failures: [{ name: "hero", cause: "too_large" }, { name: "thumb", cause: "failed" }], items: [] },
      "Generated 2 variants. 2 failed (hero: the source image is too large; thumb: it failed).",
    ],
  ])("%j", (r, want) => {
    expect(generationSummary(r)).toBe(want);
  });
});

describe("usageLabel", () => {
  it.each([
    [
      { type: "article", id: 4, title: "Ridge", published: true, fields: ["body", "cover"], story_id: 2, lang: "en" },
      { text: "Article “Ridge” (en), online: body, cover image", href: "/articles/4" },
    ],
    [{ type: "author", id: 3, title: "Ada", fields: ["avatar"] }, { text: "Author Ada: avatar", href: null }],
    [
      { type: "entry", id: 9, title: "Spring", fields: ["hero", "gallery"], content_type_key: "event", content_type_name: "Event" },
      { text: "Event “Spring”: hero, gallery", href: null },
    ],
  ])("%j", (u, want) => {
    expect(usageLabel(u)).toEqual(want);
  });
});
