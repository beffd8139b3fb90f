import { describe, expect, it } from "vitest";
import {
  generationSummary,
  keptByDefault,
  type LibraryItem,
  libraryQuery,
  mayRemoveMedia,
  mergeRefusal,
  mergeSummary,
  previewSummary,
  purgeSummary,
  usageLabel,
} from "./library-types";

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

const image = (id: number, used_in: number, created_at: string, sha256 = "c".repeat(64)): LibraryItem => ({
  id,
  filename: `${id}.png`,
  url: "",
  size: 1,
  content_type: "image/png",
  width: 1,
  height: 1,
  sha256,
  uploaded_by: "",
  created_at,
  used_in,
  duplicate: true,
  variant_count: 0,
  variant_size: 0,
});

describe("keptByDefault", () => {
  it.each([
    ["the most used wins over the older", [image(1, 1, "2027-01-01T00:00:00Z"), image(2, 2, "2027-01-02T00:00:00Z")], 2],
    ["between equal uses the older wins", [image(5, 1, "2027-01-02T00:00:00Z"), image(6, 1, "2027-01-01T00:00:00Z")], 6],
    ["then the lower id", [image(9, 0, "2027-01-01T00:00:00Z"), image(4, 0, "2027-01-01T00:00:00Z")], 4],
  ])("%s", (_, items, want) => {
    expect(keptByDefault(items)!.id).toBe(want);
  });
  it("keeps nothing of nothing", () => expect(keptByDefault([])).toBeNull());
});

describe("mergeRefusal", () => {
  const t = "2027-01-01T00:00:00Z";
  it.each([
    [[image(1, 0, t)], "Choose at least two identical images to merge."],
    [[image(1, 0, t), image(2, 0, t, "d".repeat(64))], "Only identical copies of one image can be merged."],
    // The server never merges images without a hash, even into one another.
    [[image(1, 0, t, ""), image(2, 0, t, "")], "Only identical copies of one image can be merged."],
    [[image(1, 0, t), image(2, 0, t), image(3, 0, t)], null],
  ])("%#", (items, want) => {
    expect(mergeRefusal(items)).toBe(want);
  });
});

describe("the merge and purge summaries", () => {
  it.each([
    [mergeSummary({ merged: 1, articles_updated: 0, sites_updated: 0, authors_updated: 0 }, "a.png"), "Merged 1 copy into a.png."],
    [mergeSummary({ merged: 3, articles_updated: 1, sites_updated: 2, authors_updated: 0 }, "a.png"), "Merged 3 copies into a.png. Now using it: 1 article, 2 sites."],
    [previewSummary({ groups: 0, copies: 0, articles: 0, list: [], more: 0, fingerprint: "" }), "No used image has identical copies: there is nothing to purge."],
    [previewSummary({ groups: 2, copies: 3, articles: 0, list: [], more: 0, fingerprint: "" }), "2 images with 3 copies; 0 articles will be changed."],
    [
      purgeSummary({ groups_total: 0, groups_purged: 0, merged: 0, articles_updated: 0, sites_updated: 0, authors_updated: 0, failed_groups: 0 }),
      "There was nothing to purge.",
    ],
    [
      purgeSummary({ groups_total: 3, groups_purged: 2, merged: 4, articles_updated: 2, sites_updated: 1, authors_updated: 0, failed_groups: 1 }),
      "Purged 2 of 3 groups: merged 4 copies, updated 2 articles, 1 site and 0 authors. Not merged, because their images changed meanwhile: 1 group.",
    ],
  ])("%s", (got, want) => {
    expect(got).toBe(want);
  });
});

describe("mayRemoveMedia", () => {
  it.each([
    [[{ key: "media.delete", scope: "all" }], true],
    [[{ key: "media.delete", scope: "own" }], false],
    [[{ key: "media.view", scope: "all" }], false],
  ])("%j", (grants, want) => {
    expect(mayRemoveMedia(grants)).toBe(want);
  });
});
