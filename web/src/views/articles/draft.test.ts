import { describe, expect, it } from "vitest";
import { beforeAction, changes, checkOverrides, type Draft, draftOf, isDirty, refusalOf } from "./draft";
import { languageLabel } from "../kit";
import { withLanguage } from "./translations";
import type { Article } from "./types";

const saved: Draft = {
  title: "Kestrels",
  body: "<p>Hovering</p>",
  slug: "kestrels",
  excerpt: "",
  seo_title: "",
  seo_description: "",
  cover_image_id: null,
  cover_image_alt: "",
  author_ids: [1, 2],
  social_title: "",
  social_description: "",
  social_image_id: 4,
  canonical_url: "",
  noindex: false,
  seo_dismissed: [],
};

describe("the dirty check", () => {
  it.each([
    ["nothing changed", {}, {}],
    ["the body typed into", { body: "<p>Hovering still</p>" }, { body: "<p>Hovering still</p>" }],
    ["a cover chosen", { cover_image_id: 9 }, { cover_image_id: 9 }],
    ["the social image removed", { social_image_id: null }, { social_image_id: null }],
    ["an author added", { author_ids: [1, 2, 3] }, { author_ids: [1, 2, 3] }],
    ["the same authors as a new list", { author_ids: [1, 2] }, {}],
    ["the authors reordered", { author_ids: [2, 1] }, { author_ids: [2, 1] }],
    ["noindex switched on", { noindex: true }, { noindex: true }],
    ["a check dismissed", { seo_dismissed: ["no_h"] }, { seo_dismissed: ["no_h"] }],
    ["a title typed and typed back", { title: "Kestrels" }, {}],
  ] as [string, Partial<Draft>, Partial<Draft>][])("%s", (_, edit, diff) => {
    const d = { ...saved, ...edit };
    expect(changes(saved, d)).toEqual(diff);
    expect(isDirty(saved, d)).toBe(Object.keys(diff).length > 0);
  });

  it("reads every field the edit route takes from an article", () => {
    const fields = {
      title: "T",
      body: "<p>b</p>",
      slug: "t",
      excerpt: "e",
      seo_title: "st",
      seo_description: "sd",
      cover_image_id: 3,
      cover_image_alt: "ca",
      social_title: "so",
      social_description: "sod",
      social_image_id: null,
      canonical_url: "https://elsewhere.example/t",
      noindex: true,
      seo_dismissed: ["no_h"],
    };
    const a = { ...fields, id: 5, revision: 2, authors: [{ id: 7, name: "Ada", slug: "ada" }] } as unknown as Article;
    expect(draftOf(a)).toEqual({ ...fields, author_ids: [7] });
  });
});

it("gives the SEO check every override it takes and nothing else", () => {
  expect(Object.keys(checkOverrides(saved)).sort()).toEqual(
    [
      "body",
      "slug",
      "excerpt",
      "seo_title",
      "seo_description",
      "cover_image_id",
      "cover_image_alt",
      "social_title",
      "social_description",
      "social_image_id",
      "canonical_url",
      "noindex",
      "seo_dismissed",
    ].sort(),
  );
});

describe("what an action does with unsaved edits", () => {
  it.each([
    ["saved-version", false, true, "run"],
    ["saved-version", true, true, "save-first"],
    ["saved-version", true, false, "refuse"],
    ["state", true, true, "run"],
    ["state", true, false, "run"],
    ["delete", true, true, "run"],
  ] as const)("%s, dirty %s, may edit %s: %s", (kind, dirty, canEdit, decision) => {
    expect(beforeAction(kind, dirty, canEdit)).toBe(decision);
  });
});

describe("refusals of an edit", () => {
  it("puts a taken slug into words beside the slug and offers the free one", () => {
    const r = refusalOf("slug_taken\n", "kestrels-2");
    expect(r.fields.slug).toBe("Another article in this language already uses this slug. “kestrels-2” is free.");
    expect(r.suggestion).toBe("kestrels-2");
    expect(r.general).toBeNull();
    expect(refusalOf("slug_taken", "").fields.slug).toMatch(/Choose another one\.$/);
    expect(refusalOf("slug_taken", null).suggestion).toBeNull();
  });

  it.each([
    ["invalid_slug", "slug", /lower-case letters and digits/],
    ["invalid_url", "canonical_url", /https:\/\//],
    ["author_not_found", "author_ids", /no longer exists/],
    ["Article title must be between 3 and 200 characters.", "title", /3 to 200 characters/],
    ["Key: 'UpdateArticleBody.Excerpt' Error:Field validation for 'Excerpt' failed on the 'max' tag", "excerpt", /300 characters/],
    ["Key: 'UpdateArticleBody.CoverImageID' Error:Field validation for 'CoverImageID' failed on the 'min' tag", "cover_image_id", /Choose an image/],
  ])("%s goes beside %s", (message, field, text) => {
    const r = refusalOf(message, null);
    expect(Object.keys(r.fields)).toEqual([field]);
    expect(r.fields[field as keyof Draft]).toMatch(text);
    expect(r.general).toBeNull();
  });

  it("names each field of a validator list once", () => {
    const r = refusalOf(
      [
        "Key: 'UpdateArticleBody.SEOTitle' Error:Field validation for 'SEOTitle' failed on the 'max' tag",
        "Key: 'UpdateArticleBody.SocialDescription' Error:Field validation for 'SocialDescription' failed on the 'max' tag",
      ].join("\n"),
      null,
    );
    expect(r.fields).toEqual({ seo_title: "Keep this to 120 characters.", social_description: "Keep this to 320 characters." });
  });

  it("puts an unknown image beside the image that was sent", () => {
    expect(Object.keys(refusalOf("image_not_found", null, { social_image_id: 5 }).fields)).toEqual(["social_image_id"]);
    expect(Object.keys(refusalOf("image_not_found", null, { cover_image_id: 5, social_image_id: 6 }).fields)).toEqual(["cover_image_id"]);
  });

  it.each([
    ["revision_conflict", /Someone else saved this article/],
    ["missing_permission", /permission/],
    ["The request cannot be processed due to a mismatch in the format of the body.", /could not read this change/],
    ["a sentence of the server's own", /^a sentence of the server's own$/],
  ])("%s is said for the whole form", (message, text) => {
    const r = refusalOf(message, null);
    expect(r.fields).toEqual({});
    expect(r.general).toMatch(text);
  });
});

describe("languages", () => {
  it.each([
    ["de", "German (de)"],
    ["fr-CA", "Canadian French (fr-CA)"],
    ["", "no language"],
    ["zz", "zz"],
  ])("%s reads %s", (tag, label) => {
    expect(languageLabel(tag)).toBe(label);
  });

  it("enables a new or switched-off language on the site and keeps the rest", () => {
    const view = {
      revision: "r1",
      default: "en",
      needs_setup: false,
      languages: [
        { lang: "en", enabled: true, social_locale: "en_GB" },
        { lang: "fr", enabled: false, social_locale: null },
      ],
      available: [],
    };
    expect(withLanguage(view, "de")).toEqual({
      revision: "r1",
      default: "en",
      languages: [
        { lang: "en", enabled: true, social_locale: "en_GB" },
        { lang: "fr", enabled: false, social_locale: undefined },
        { lang: "de", enabled: true, social_locale: undefined },
      ],
    });
    expect(withLanguage(view, "fr").languages[1]).toEqual({ lang: "fr", enabled: true, social_locale: undefined });
  });
});
