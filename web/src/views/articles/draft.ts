// What the editor holds of a version, how it differs from what is saved,
// what an action does with unsaved edits, and how the server's refusals of
// an edit are said beside the field they concern.
import { refusalText } from "./texts";
import type { Article } from "./types";

// The fields of an edit, as the version holds them; the authors as the ids
// the edit takes.
export type Draft = Pick<
  Article,
  | "title"
  | "body"
  | "slug"
  | "excerpt"
  | "seo_title"
  | "seo_description"
  | "cover_image_id"
  | "cover_image_alt"
  | "social_title"
  | "social_description"
  | "social_image_id"
  | "canonical_url"
  | "noindex"
  | "seo_dismissed"
> & { author_ids: number[] };

export type DraftField = keyof Draft;

export function draftOf(a: Article): Draft {
  return {
    title: a.title,
    body: a.body,
    slug: a.slug,
    excerpt: a.excerpt,
    seo_title: a.seo_title,
    seo_description: a.seo_description,
    cover_image_id: a.cover_image_id ?? null,
    cover_image_alt: a.cover_image_alt ?? "",
    author_ids: (a.authors ?? []).map((b) => b.id),
    social_title: a.social_title ?? "",
    social_description: a.social_description ?? "",
    social_image_id: a.social_image_id ?? null,
    canonical_url: a.canonical_url ?? "",
    noindex: a.noindex ?? false,
    seo_dismissed: a.seo_dismissed ?? [],
  };
}

export const sameValue = (a: unknown, b: unknown) =>
  Array.isArray(a) && Array.isArray(b) ? a.length === b.length && a.every((x, i) => x === b[i]) : a === b;

// What the SEO check may be given instead of the saved values: the draft
// without the title and the authors, which it reads from the saved version.
export function checkOverrides(d: Draft) {
  const { title: _title, author_ids: _authors, ...rest } = d;
  return rest;
}

// The fields that differ from the saved version: the body of the edit that
// saves them, empty when there is nothing to save.
export function changes(saved: Draft, draft: Draft): Partial<Draft> {
  const out: Partial<Draft> = {};
  for (const k of Object.keys(draft) as DraftField[]) {
    if (!sameValue(saved[k], draft[k])) (out as Record<string, unknown>)[k] = draft[k];
  }
  return out;
}

export const isDirty = (saved: Draft, draft: Draft) => Object.keys(changes(saved, draft)).length > 0;

// Publishing, scheduling, translating from a copy and restoring act on the
// saved version, so unsaved edits are saved first; unpublishing, moving the
// story and cancelling a schedule leave the text alone and keep the edits
// as they are; deleting discards them after a question that names what goes.
export type ActionKind = "saved-version" | "state" | "delete";
export type Decision = "run" | "save-first" | "refuse";

export function beforeAction(kind: ActionKind, dirty: boolean, canEdit: boolean): Decision {
  if (kind !== "saved-version" || !dirty) return "run";
  return canEdit ? "save-first" : "refuse";
}

export const cannotSaveText = "Your changes can't be saved with your permissions, so they would not be part of this. Undo them or ask an editor.";

export interface Refusal {
  // Sentences shown beside their fields.
  fields: Partial<Record<DraftField, string>>;
  // A sentence for the whole form, when the refusal belongs to no field.
  general: string | null;
  // A free slug the server offers instead of a taken one.
  suggestion: string | null;
}

// The request record's field names, as the validator names them.
const recordFields: Record<string, DraftField> = {
  Title: "title",
  Body: "body",
  Slug: "slug",
  Excerpt: "excerpt",
  SEOTitle: "seo_title",
  SEODescription: "seo_description",
  CoverImageID: "cover_image_id",
  CoverImageAlt: "cover_image_alt",
  AuthorIDs: "author_ids",
  SocialTitle: "social_title",
  SocialDescription: "social_description",
  SocialImageID: "social_image_id",
  CanonicalURL: "canonical_url",
  Noindex: "noindex",
  SEODismissed: "seo_dismissed",
};

export const fieldLimits: Partial<Record<DraftField, number>> = {
  title: 200,
  slug: 200,
  excerpt: 300,
  seo_title: 120,
  seo_description: 320,
  cover_image_alt: 200,
  social_title: 120,
  social_description: 320,
  canonical_url: 2048,
};

function ruleText(field: DraftField, rule: string): string {
  const max = fieldLimits[field];
  if (rule === "max" && max) return `Keep this to ${max} characters.`;
  if (field === "author_ids") return "Choose each author once.";
  if (field === "cover_image_id" || field === "social_image_id") return "Choose an image from the library.";
  return "This value is not accepted.";
}

const validatorLine = /^Key: '[^']*' Error:Field validation for '([^']+)' failed on the '([^']+)' tag$/;

const fieldCodes: Record<string, [DraftField, string]> = {
  "Article title must be between 3 and 200 characters.": ["title", "The title needs 3 to 200 characters."],
  invalid_slug: ["slug", "A slug is lower-case letters and digits joined by single hyphens, such as my-first-article."],
  invalid_url: ["canonical_url", "The canonical address must be a full https:// address, or empty."],
  author_not_found: ["author_ids", "One of the chosen authors no longer exists. Choose the authors again."],
};

// How a refused save or action is shown. `sent` is what the request
// changed, so an unknown image is put beside the image that was chosen.
export function refusalOf(message: string, suggestion: string | null, sent: Partial<Draft> = {}): Refusal {
  const text = message.trim();
  const none: Refusal = { fields: {}, general: null, suggestion: null };
  if (text === "slug_taken") {
    const s = suggestion?.trim() || null;
    return {
      ...none,
      fields: { slug: "Another article in this language already uses this slug." + (s ? ` “${s}” is free.` : " Choose another one.") },
      suggestion: s,
    };
  }
  if (text === "image_not_found") {
    const field: DraftField = "cover_image_id" in sent || !("social_image_id" in sent) ? "cover_image_id" : "social_image_id";
    return { ...none, fields: { [field]: "That image is no longer in the library. Choose another one." } };
  }
  const known = fieldCodes[text];
  if (known) return { ...none, fields: { [known[0]]: known[1] } };
  const fields: Refusal["fields"] = {};
  const lines = text.split("\n");
  for (const line of lines) {
    const m = validatorLine.exec(line.trim());
    const f = m && recordFields[m[1]];
    if (!f) return { ...none, general: refusalText(text) };
    fields[f] ??= ruleText(f, m[2]);
  }
  return { ...none, fields };
}
