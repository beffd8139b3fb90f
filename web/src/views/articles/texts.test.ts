import { describe, expect, it } from "vitest";
import { failureText, refusalText, suggestionText } from "./texts";

describe("suggestionText", () => {
  it.each([
    [{ code: "title_long", field: "seo_title", params: { max: 60, length: 72 } }, "The meta title has 72 characters; keep it to 60."],
    [{ code: "desc_short", field: "seo_description", params: { min: 70, length: 0 } }, "There is no description."],
    [{ code: "desc_short", field: "seo_description", params: { min: 70, length: 12 } }, "The description has 12 characters; give it at least 70."],
    [{ code: "body_alt", field: "body", params: { count: 1 } }, "1 image in the body has no alternative text."],
    [{ code: "body_alt", field: "body", params: { count: 3 } }, "3 images in the body have no alternative text."],
    [{ code: "short", field: "body", params: { min: 300, length: 41 } }, "The body has 41 characters; search engines favour at least 300."],
    [{ code: "brand_new", field: "body", params: {} }, "brand_new (body)"],
  ])("%j", (s, want) => {
    expect(suggestionText(s)).toBe(want);
  });
});

describe("codes in words", () => {
  it("turns known codes into sentences and keeps other texts", () => {
    expect(refusalText("slug_conflict")).toMatch(/destination site/);
    expect(refusalText("Article not found")).toBe("This article no longer exists.");
    expect(refusalText("a sentence of its own")).toBe("a sentence of its own");
    expect(failureText("missed")).toMatch(/within a day/);
    expect(failureText("odd")).toBe("odd");
  });
});
