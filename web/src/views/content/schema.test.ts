import { describe, expect, it } from "vitest";
import { type Field, type FieldDraft, fieldProblem, keyFromName, incompatibilities, newFieldDraft, readValue, schemaProblems, toField, valueProblem, draftOfField, entryLabel } from "./schema";

const draft = (c: Partial<FieldDraft>): FieldDraft => ({ ...newFieldDraft(), key: "title", label: "Title", ...c });

describe("a field of the schema editor", () => {
  it.each<[string, Partial<FieldDraft>, RegExp | null]>([
    ["a plain text field", {}, null],
    ["a key with a capital", { key: "Title" }, /lower-case letter/],
    ["a key starting with a digit", { key: "1st" }, /lower-case letter/],
    ["a key of 41 characters", { key: "a".repeat(41) }, /at most 40/],
    ["no label", { label: "  " }, /label/],
    ["a unique rich text", { type: "richtext", unique: true }, /cannot be unique/],
    ["a unique yes-or-no", { type: "boolean", unique: true }, /cannot be unique/],
    ["a unique date", { type: "date", unique: true }, null],
    ["bounds on a choice", { type: "select", options: "a", min: "1" }, /has no bounds/],
    ["a fractional length", { min: "1.5" }, /whole length/],
    ["a minimum above the maximum", { type: "number", min: "10", max: "2" }, /above the maximum/],
    ["a number bound that is no number", { type: "number", max: "lots" }, /must be a number/],
    ["an impossible date bound", { type: "date", min: "2025-02-30" }, /year-month-day/],
    ["date bounds in order", { type: "date", min: "2025-01-01", max: "2025-12-31" }, null],
    ["a choice without options", { type: "select", options: " \n " }, /at least one option/],
    ["a choice listing an option twice", { type: "select", options: "red\nred" }, /twice/],
    ["a relation without a target", { type: "relation" }, /Choose the content type/],
    ["a relation with a target", { type: "relation", target: "author-bio" }, null],
    ["a default on an image field", { type: "media", default: "3" }, /no default/],
    ["a default on a unique field", { unique: true, default: "x" }, /unique field has no default/],
    ["a default longer than the maximum", { max: "3", default: "abcd" }, /default does not fit/],
    ["a default that is not one of the options", { type: "select", options: "a\nb", default: "c" }, /default does not fit/],
    ["a default inside the bounds", { type: "number", min: "0", max: "5", default: "4" }, null],
  ])("%s", (_, change, want) => {
    const got = fieldProblem(draft(change), []);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatch(want);
  });

  it("refuses a key another field holds", () => {
    const problems = schemaProblems([draft({}), draft({ label: "Other" })]);
    expect(problems[0]).toMatch(/already has the key title/);
    expect(problems[1]).toMatch(/already has the key title/);
  });

  it("is sent as the stored field of its kind and read back unchanged", () => {
    const cases: Partial<FieldDraft>[] = [
      { type: "text", min: "2", max: "80", required: true, unique: true },
      { type: "number", min: "-1.5", max: "10", default: "3" },
      { type: "date", min: "2024-01-01" },
      { type: "boolean", default: "false" },
      { type: "select", options: "small\n large \n\nmedium", default: "large", visibility: "readonly" },
      { type: "media" },
      { type: "relation", target: "tags", relationKind: "many_to_many", visibility: "hidden" },
    ];
    for (const c of cases) {
      const f = toField(draft(c));
      expect(draftOfField(f)).toEqual(draft({ ...c, options: c.type === "select" ? "small\nlarge\nmedium" : "", keyFollows: undefined }));
    }
    expect(toField(draft({ type: "number", min: "-1.5", default: "3" }))).toMatchObject({ min: -1.5, max: null, default: 3, options: [], relation: null });
    expect(toField(draft({ type: "boolean", default: "false" })).default).toBe(false);
    expect(toField(draft({ type: "relation", target: "tags" })).relation).toEqual({ content_type: "tags", kind: "one_to_many" });
  });
});

const field = (c: Partial<Field>): Field => ({ ...toField(draft({})), ...c });

describe("an entry value", () => {
  it.each<[string, Field["type"], string | boolean, unknown]>([
    ["an empty text", "text", "", null],
    ["a text", "text", " a b ", " a b "],
    ["a number", "number", "2.50", 2.5],
    ["no number", "number", "two", undefined],
    ["a date", "date", "2024-02-29", "2024-02-29"],
    ["a day that does not exist", "date", "2023-02-29", undefined],
    ["an image id", "media", "17", 17],
    ["an image id that is no id", "media", "0", undefined],
    ["a ticked box", "boolean", true, true],
    ["an unticked box", "boolean", false, false],
  ])("reads %s", (_, kind, raw, want) => {
    expect(readValue(kind, raw)).toEqual(want);
  });

  it.each<[string, Partial<Field>, unknown, RegExp | null]>([
    ["a missing required value", { required: true }, null, /required/],
    ["an empty required relation list", { type: "relation", required: true, relation: { content_type: "t", kind: "many_to_many" } }, [], /required/],
    ["a missing optional value", {}, null, null],
    ["a text under its minimum length", { min: 3 }, "ab", /At least 3 characters/],
    ["a text counted in characters, not bytes", { max: 2 }, "éé", null],
    ["a number above its maximum", { type: "number", max: 10 }, 11, /At most 10/],
    ["a date before its minimum", { type: "date", min: "2024-01-01" }, "2023-12-31", /On or after 2024-01-01/],
    ["a choice off the list", { type: "select", options: ["a"] }, "b", /one of the options/],
    ["a value that did not read", { type: "number" }, undefined, /Enter a number/],
  ])("judges %s", (_, f, value, want) => {
    const got = valueProblem(field(f), value);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatch(want);
  });

  it("labels an entry by its first shown field", () => {
    const fields = [field({ key: "secret", cms_visibility: "hidden" }), field({ key: "name", type: "richtext" })];
    expect(entryLabel(fields, { secret: "x", name: "<p>Hawk</p>" }, 4)).toBe("Hawk");
    expect(entryLabel(fields, { secret: "x" }, 4)).toBe("#4");
  });
});

describe("the explanation of an incompatible change", () => {
  it("names each field the stored entries break, with a count and the first reason", () => {
    const fields = [
      field({ key: "name", label: "Name", max: 5 }),
      field({ key: "size", label: "Size", type: "number" }),
      field({ key: "colour", label: "Colour", required: true }),
      field({ key: "shape", label: "Shape", required: true, default: "round" }),
      field({ key: "kind", label: "Kind", type: "select", options: ["a"] }),
    ];
    const entries = [
      { data: { name: "Kestrel", size: "large", kind: "a" } },
      { data: { name: "Owl", size: 3, colour: "brown", kind: "b" } },
      { data: { name: "Merlin", size: 2, colour: "grey", kind: "a" } },
    ];
    expect(incompatibilities(fields, entries)).toEqual([
      { label: "Name", count: 2, reason: "At most 5 characters." },
      { label: "Size", count: 1, reason: "A stored value is not a number." },
      { label: "Colour", count: 1, reason: "This field is required." },
      { label: "Kind", count: 1, reason: "Choose one of the options." },
    ]);
  });
});

describe("keys made from names", () => {
  it.each([
    ["Bird sighting", "-", "bird-sighting"],
    ["Bird sighting", "_", "bird_sighting"],
    ["  Café  Crème!! ", "-", "cafe-creme"],
    ["2nd title", "_", "nd_title"],
    ["2nd title", "-", "2nd-title"],
    ["Über-Größe", "_", "uber_grosse"],
    ["!!!", "-", ""],
    ["a".repeat(39) + " b", "-", "a".repeat(39)],
  ] as const)("%j with %s gives %j", (name, joiner, key) => {
    expect(keyFromName(name, joiner)).toBe(key);
  });
});
