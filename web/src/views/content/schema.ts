// Content type schemas as the editor builds them: a draft of text inputs per
// field, checked the way the server checks a field list, and turned into the
// JSON the server stores. Entry values are read from their inputs here too.

export const fieldKinds = ["text", "richtext", "number", "boolean", "date", "select", "media", "relation"] as const;
export type FieldKind = (typeof fieldKinds)[number];
export const kindLabels: Record<FieldKind, string> = {
  text: "Text",
  richtext: "Rich text",
  number: "Number",
  boolean: "Yes or no",
  date: "Date",
  select: "Choice",
  media: "Image",
  relation: "Relation",
};
export const relationKinds = ["one_to_one", "one_to_many", "many_to_many"] as const;
export const relationLabels: Record<string, string> = {
  one_to_one: "One to one",
  one_to_many: "One to many",
  many_to_many: "Many to many",
};
const uniqueKinds = new Set<string>(["text", "number", "date", "select"]);
const boundedKinds = new Set<string>(["text", "richtext", "number", "date"]);

export interface Field {
  key: string;
  label: string;
  type: FieldKind;
  required: boolean;
  unique: boolean;
  default: unknown;
  min: unknown;
  max: unknown;
  options: string[];
  relation: { content_type: string; kind: string } | null;
  cms_visibility: "editable" | "readonly" | "hidden";
}

export interface ContentType {
  id: number;
  key: string;
  name: string;
  icon: string | null;
  fields: Field[];
  single: boolean;
  created_at: string;
  updated_at: string;
}

// One field as typed into the schema editor.
export interface FieldDraft {
  key: string;
  label: string;
  type: FieldKind;
  required: boolean;
  unique: boolean;
  default: string;
  min: string;
  max: string;
  options: string; // one choice a line
  target: string;
  relationKind: string;
  visibility: "editable" | "readonly" | "hidden";
  // A new field's key is made from its label until the key is typed into;
  // a stored field's key never moves on its own.
  keyFollows?: boolean;
}

// A key made from a name: "Bird sighting" gives "bird-sighting" for a
// content type and "bird_sighting" for a field. Accents fall away, and a
// field key starts with a letter.
export function keyFromName(name: string, joiner: "-" | "_"): string {
  const words = name
    .replace(/ß/g, "ss")
    .normalize("NFKD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter(Boolean);
  let key = words.join(joiner);
  if (joiner === "_") key = key.replace(/^[0-9_]+/, "");
  return key.slice(0, 40).replace(/[-_]+$/, "");
}

// Whether a field's problem is about its key, so it is shown beside the key.
export function isKeyProblem(problem: string | null): boolean {
  return !!problem && (problem.startsWith("The key ") || problem.startsWith("Another field already has the key"));
}

export function newFieldDraft(type: FieldKind = "text"): FieldDraft {
  return {
    key: "",
    label: "",
    type,
    required: false,
    unique: false,
    default: "",
    min: "",
    max: "",
    options: "",
    target: "",
    relationKind: "one_to_many",
    visibility: "editable",
    keyFollows: true,
  };
}

const show = (v: unknown) => (v === null || v === undefined ? "" : typeof v === "string" ? v : JSON.stringify(v));

export function draftOfField(f: Field): FieldDraft {
  return {
    key: f.key,
    label: f.label,
    type: f.type,
    required: f.required,
    unique: f.unique,
    default: f.type === "boolean" ? (f.default === null ? "" : String(f.default)) : show(f.default),
    min: show(f.min),
    max: show(f.max),
    options: (f.options ?? []).join("\n"),
    target: f.relation?.content_type ?? "",
    relationKind: f.relation?.kind ?? "one_to_many",
    visibility: f.cms_visibility ?? "editable",
  };
}

export const optionsOf = (d: FieldDraft) =>
  d.options
    .split("\n")
    .map((o) => o.trim())
    .filter((o) => o !== "");

const isDate = (s: string) => {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(s)) return false;
  const d = new Date(s + "T00:00:00Z");
  return !isNaN(d.getTime()) && d.toISOString().slice(0, 10) === s;
};
const isWhole = (s: string) => /^\d+$/.test(s);

// A bound typed into the editor as the server reads it: a length for texts,
// a number for numbers, a date for dates.
function bound(kind: FieldKind, raw: string): unknown {
  if (raw.trim() === "") return null;
  if (kind === "date") return raw.trim();
  return Number(raw);
}

// The value of an entry input (always a text, or a flag for yes-or-no
// fields) as the JSON value stored; undefined when it does not read.
export function readValue(kind: FieldKind, raw: string | boolean | number[]): unknown {
  if (kind === "boolean") return raw === true || raw === "true";
  if (Array.isArray(raw)) return raw;
  const s = String(raw);
  if (s.trim() === "") return null;
  switch (kind) {
    case "number": {
      const n = Number(s);
      return Number.isFinite(n) ? n : undefined;
    }
    case "media":
    case "relation": {
      const n = Number(s);
      return Number.isInteger(n) && n >= 1 && n <= 4294967295 ? n : undefined;
    }
    case "date":
      return isDate(s) ? s : undefined;
    default:
      return s;
  }
}

// Why a value breaks the field's rules, in words; null when it fits.
export function valueProblem(f: Field, value: unknown): string | null {
  const empty = value === null || value === undefined || value === "" || (Array.isArray(value) && value.length === 0);
  if (value === undefined) return kindProblem(f.type);
  if (empty) return f.required ? "This field is required." : null;
  if (f.type === "text" || f.type === "richtext") {
    const n = [...String(value)].length;
    if (typeof f.min === "number" && n < f.min) return `At least ${f.min} characters.`;
    if (typeof f.max === "number" && n > f.max) return `At most ${f.max} characters.`;
  }
  if (f.type === "number") {
    if (typeof f.min === "number" && (value as number) < f.min) return `At least ${f.min}.`;
    if (typeof f.max === "number" && (value as number) > f.max) return `At most ${f.max}.`;
  }
  if (f.type === "date") {
    if (typeof f.min === "string" && (value as string) < f.min) return `On or after ${f.min}.`;
    if (typeof f.max === "string" && (value as string) > f.max) return `On or before ${f.max}.`;
  }
  if (f.type === "select" && !f.options.includes(String(value))) return "Choose one of the options.";
  if (f.type === "relation" && f.relation?.kind === "many_to_many" && Array.isArray(value) && value.length > 50)
    return "At most 50 related entries.";
  return null;
}

function kindProblem(kind: FieldKind): string {
  if (kind === "number") return "Enter a number.";
  if (kind === "date") return "Enter a date as year-month-day.";
  return "Choose an item.";
}

// Checks a draft field and gives the sentence to show, or null; `others` are
// the keys of the other fields of the type.
export function fieldProblem(d: FieldDraft, others: string[]): string | null {
  if (!/^[a-z][a-z0-9_]{0,39}$/.test(d.key)) return "The key starts with a lower-case letter and holds letters, digits and _ (at most 40).";
  if (others.includes(d.key)) return `Another field already has the key ${d.key}.`;
  if (d.label.trim() === "") return "Give the field a label.";
  if (d.unique && !uniqueKinds.has(d.type)) return `A ${kindLabels[d.type].toLowerCase()} field cannot be unique.`;
  const hasBounds = d.min.trim() !== "" || d.max.trim() !== "";
  if (hasBounds && !boundedKinds.has(d.type)) return `A ${kindLabels[d.type].toLowerCase()} field has no bounds.`;
  if (hasBounds) {
    for (const [name, raw] of [["minimum", d.min], ["maximum", d.max]] as const) {
      if (raw.trim() === "") continue;
      if (d.type === "date" ? !isDate(raw.trim()) : d.type === "number" ? !Number.isFinite(Number(raw)) : !isWhole(raw.trim()))
        return d.type === "date"
          ? `The ${name} must be a date as year-month-day.`
          : d.type === "number"
            ? `The ${name} must be a number.`
            : `The ${name} must be a whole length.`;
    }
    const lo = bound(d.type, d.min);
    const hi = bound(d.type, d.max);
    if (lo !== null && hi !== null && (lo as number | string) > (hi as number | string)) return "The minimum is above the maximum.";
  }
  if (d.type === "select") {
    const opts = optionsOf(d);
    if (opts.length === 0) return "A choice field needs at least one option.";
    if (new Set(opts).size !== opts.length) return "An option is listed twice.";
  }
  if (d.type === "relation") {
    if (d.target === "") return "Choose the content type the relation points at.";
    if (!(relationKinds as readonly string[]).includes(d.relationKind)) return "Choose the kind of relation.";
  }
  if (d.default.trim() !== "") {
    if (d.type === "media" || d.type === "relation") return "An image or relation field has no default.";
    if (d.unique) return "A unique field has no default.";
    const f = toField(d);
    const v = readValue(d.type, d.default);
    if (v === undefined || valueProblem({ ...f, required: false }, v)) return "The default does not fit the field's own rules.";
  }
  return null;
}

export function toField(d: FieldDraft): Field {
  const def = d.default.trim() === "" ? null : d.type === "boolean" ? d.default === "true" : readValue(d.type, d.default);
  return {
    key: d.key,
    label: d.label.trim(),
    type: d.type,
    required: d.required,
    unique: d.unique,
    default: def ?? null,
    min: boundedKinds.has(d.type) ? bound(d.type, d.min) : null,
    max: boundedKinds.has(d.type) ? bound(d.type, d.max) : null,
    options: d.type === "select" ? optionsOf(d) : [],
    relation: d.type === "relation" ? { content_type: d.target, kind: d.relationKind } : null,
    cms_visibility: d.visibility,
  };
}

// Every field's problem by position (null where it is fine).
export function schemaProblems(drafts: FieldDraft[]): (string | null)[] {
  return drafts.map((d, i) =>
    fieldProblem(
      d,
      drafts.filter((_, j) => j !== i).map((o) => o.key),
    ),
  );
}

export function checkTypeKey(key: string): string | null {
  if (!/^[a-z0-9]+(-[a-z0-9]+)*$/.test(key) || key.length < 2 || key.length > 40)
    return "The key holds 2 to 40 lower-case letters and digits, joined by single hyphens.";
  return null;
}

// The first shown field labels an entry in lists and pickers.
export function entryLabel(fields: Field[], data: Record<string, unknown>, id: number): string {
  const f = fields.find((x) => x.cms_visibility !== "hidden");
  const v = f ? data[f.key] : undefined;
  if (v === null || v === undefined || v === "") return `#${id}`;
  return typeof v === "string" ? v.replace(/<[^>]*>/g, "").slice(0, 80) : String(v);
}

// Whether a stored value has the shape the field's kind takes.
function kindFits(f: Field, v: unknown): boolean {
  switch (f.type) {
    case "text":
    case "richtext":
    case "select":
      return typeof v === "string";
    case "number":
      return typeof v === "number" && Number.isFinite(v);
    case "boolean":
      return typeof v === "boolean";
    case "date":
      return typeof v === "string" && isDate(v);
    case "media":
      return Number.isInteger(v) && (v as number) >= 1;
    case "relation":
      return f.relation?.kind === "many_to_many" ? Array.isArray(v) : Number.isInteger(v);
  }
}

// Why stored entries do not fit a schema, field by field, for the refusal of
// an incompatible change: each field the entries break, how many break it
// and the first reason. A required field without a value counts too, unless
// its default would fill it.
export function incompatibilities(fields: Field[], entries: { data: Record<string, unknown> }[]): { label: string; count: number; reason: string }[] {
  const out: { label: string; count: number; reason: string }[] = [];
  for (const f of fields) {
    let count = 0;
    let reason = "";
    for (const e of entries) {
      const v = e.data[f.key];
      const absent = v === null || v === undefined;
      const why = absent
        ? f.required && (f.default === null || f.default === undefined)
          ? "This field is required."
          : null
        : !kindFits(f, v)
          ? `A stored value is not a ${kindLabels[f.type].toLowerCase()}.`
          : valueProblem(f, v);
      if (why) {
        count++;
        reason ||= why;
      }
    }
    if (count) out.push({ label: f.label, count, reason });
  }
  return out;
}
