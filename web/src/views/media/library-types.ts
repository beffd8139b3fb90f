// The media library's records as the server writes them, and the list query
// the view keeps in its address.

import type { Grant } from "../../api";
import { count } from "../kit";

export interface LibraryItem {
  id: number;
  filename: string;
  url: string;
  size: number;
  content_type: string;
  width: number | null;
  height: number | null;
  sha256: string;
  uploaded_by: string;
  created_at: string;
  used_in: number;
  duplicate: boolean;
  variant_count: number;
  variant_size: number;
}

export interface LibraryPage {
  items: LibraryItem[];
  total: number;
  page: number;
  size: number;
  counts: { all: number; unused: number; duplicates: number };
}

export interface MediaUsage {
  type: "article" | "author" | "site" | "entry" | string;
  id: number;
  title?: string;
  published?: boolean;
  fields: string[];
  story_id?: number;
  lang?: string;
  content_type_key?: string;
  content_type_name?: string;
  first_field?: { key: string; type: string; value: unknown };
}

export interface ImageVariant {
  name: string;
  width: number | null;
  height: number | null;
  fit: string;
  format: string;
  output_width: number;
  output_height: number;
  output_format: string;
  generated: boolean;
  size: number | null;
  url: string;
}

export interface ImageVariantList {
  unsupported: string | null;
  items: ImageVariant[];
}

export interface GenerateAllResult {
  generated: number;
  failed: number;
  failures: { name: string; cause: string }[];
  items: ImageVariant[];
}

export const libraryFilters: [string, string][] = [
  ["all", "All"],
  ["unused", "Unused"],
  ["duplicates", "Duplicates"],
];
export const librarySorts: [string, string][] = [
  ["newest", "Newest"],
  ["oldest", "Oldest"],
  ["name", "Name"],
  ["largest", "Largest"],
  ["total_size", "Largest with variants"],
];
export const librarySizes = ["25", "50", "100"];
const keys = ["q", "hash", "filter", "sort", "variants", "page", "size"];

// The request the view sends for the address it shows: only the keys the
// server reads, and none that is empty, because the server refuses an empty
// filter, sort or variants value instead of taking its default.
export function libraryQuery(search: string): string {
  const from = new URLSearchParams(search);
  const out = new URLSearchParams();
  for (const k of keys) {
    const v = from.get(k);
    if (v !== null && v.trim() !== "") out.set(k, v);
  }
  const s = out.toString();
  return s ? "?" + s : "";
}

const causeText: Record<string, string> = {
  too_large: "the source image is too large",
  unsupported_format: "the source image can't be read",
  failed: "it failed",
};

// One sentence for a generate-all answer.
export function generationSummary(r: GenerateAllResult): string {
  if (r.generated === 0 && r.failed === 0) return "Every variant was already current.";
  const made = `Generated ${count(r.generated, "variant")}.`;
  if (r.failed === 0) return made;
  const why = r.failures.map((f) => `${f.name}: ${causeText[f.cause] ?? f.cause}`).join("; ");
  return `${made} ${r.failed} failed (${why}).`;
}

const fieldNames: Record<string, string> = {
  body: "body",
  cover: "cover image",
  social: "social image",
  avatar: "avatar",
  default_social_image: "default social image",
};

// Where an image is used, in words, and the view that opens that place.
export function usageLabel(u: MediaUsage): { text: string; href: string | null } {
  const places = u.fields.map((f) => fieldNames[f] ?? f).join(", ");
  switch (u.type) {
    case "article":
      return {
        text: `Article “${u.title ?? u.id}”${u.lang ? ` (${u.lang})` : ""}${u.published ? ", online" : ", draft"}: ${places}`,
        href: `/articles/${u.id}`,
      };
    case "author":
      return { text: `Author ${u.title ?? u.id}: ${places}`, href: null };
    case "site":
      return { text: `Site ${u.title ?? u.id}: ${places}`, href: null };
    case "entry":
      return { text: `${u.content_type_name || u.content_type_key || "Entry"} “${u.title ?? u.id}”: ${places}`, href: null };
    default:
      return { text: `${u.type} ${u.title ?? u.id}: ${places}`, href: null };
  }
}

// Merging, deleting and purging act on the whole library, so the server asks
// for media.delete over everyone's images, not only one's own.
export function mayRemoveMedia(grants: Grant[]): boolean {
  return grants.some((g) => g.key === "media.delete" && g.scope === "all");
}

// The answer of a merge: what now points at the kept image.
export interface MergeResult {
  articles_updated: number;
  sites_updated: number;
  authors_updated: number;
  merged: number;
}

// The image a merge keeps unless the user picks another: the most used, then
// the oldest, then the lowest id, the same choice the duplicate purge makes,
// so the fewest places change.
export function keptByDefault(items: LibraryItem[]): LibraryItem | null {
  let best: LibraryItem | null = null;
  for (const m of items) {
    if (
      !best ||
      m.used_in > best.used_in ||
      (m.used_in === best.used_in && (m.created_at < best.created_at || (m.created_at === best.created_at && m.id < best.id)))
    )
      best = m;
  }
  return best;
}

// Why the chosen images can't be merged, or null when they can. The server
// refuses copies whose content differs; saying so first spares a refusal.
export function mergeRefusal(items: LibraryItem[]): string | null {
  if (items.length < 2) return "Choose at least two identical images to merge.";
  const hash = items[0].sha256;
  if (hash === "" || items.some((m) => m.sha256 !== hash)) return "Only identical copies of one image can be merged.";
  return null;
}

export function mergeSummary(r: MergeResult, kept: string): string {
  const moved = [
    r.articles_updated > 0 ? count(r.articles_updated, "article") : "",
    r.sites_updated > 0 ? count(r.sites_updated, "site") : "",
    r.authors_updated > 0 ? count(r.authors_updated, "author") : "",
  ].filter(Boolean);
  const head = `Merged ${count(r.merged, "copy", "copies")} into ${kept}.`;
  return moved.length ? `${head} Now using it: ${moved.join(", ")}.` : head;
}

export interface PurgeSettings {
  auto_purge_enabled: boolean;
  auto_purge_interval_days: number;
  last_purge_at: string | null;
  last_purge_merged: number;
  last_purge_articles_updated: number;
  enabled_at: string | null;
  next_purge_at: string | null;
}

export interface PurgePreview {
  groups: number;
  copies: number;
  articles: number;
  list: { keep_id: number; filename: string; url: string; used_in: number; merged: number }[];
  more: number;
  fingerprint: string;
}

export interface PurgeRun {
  groups_total: number;
  groups_purged: number;
  merged: number;
  articles_updated: number;
  sites_updated: number;
  authors_updated: number;
  failed_groups: number;
}

export function previewSummary(p: PurgePreview): string {
  if (p.groups === 0) return "No used image has identical copies: there is nothing to purge.";
  return `${count(p.groups, "image")} with ${count(p.copies, "copy", "copies")}; ${count(p.articles, "article")} will be changed.`;
}

export function purgeSummary(r: PurgeRun): string {
  if (r.groups_total === 0) return "There was nothing to purge.";
  const head = `Purged ${r.groups_purged} of ${count(r.groups_total, "group")}: merged ${count(r.merged, "copy", "copies")}, updated ${count(r.articles_updated, "article")}, ${count(r.sites_updated, "site")} and ${count(r.authors_updated, "author")}.`;
  return r.failed_groups > 0 ? `${head} Not merged, because their images changed meanwhile: ${count(r.failed_groups, "group")}.` : head;
}
