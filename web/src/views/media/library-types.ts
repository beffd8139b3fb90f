// The media library's records as the server writes them, and the list query
// the view keeps in its address.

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
  const made = `Generated ${r.generated} variant${r.generated === 1 ? "" : "s"}.`;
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
