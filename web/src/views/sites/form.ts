// The checks the site form makes before it asks the server, so an editor
// sees every mistake at once and beside its field. The server checks again.

export interface Site {
  id: number;
  name: string;
  key: string;
  base_url: string;
  default_social_image_id: number | null;
  default_robots: string;
  locale: string | null;
  is_default: boolean;
  article_count: number;
  site_name: string;
  title_template: string;
  default_description: string;
  public_url_pattern: string | null;
  time_zone: string;
}

export interface SiteDraft {
  name: string;
  key: string;
  base_url: string;
  default_robots: string;
  locale: string;
  site_name: string;
  title_template: string;
  default_description: string;
  public_url_pattern: string;
  time_zone: string;
}

export const emptySite: SiteDraft = {
  name: "",
  key: "",
  base_url: "",
  default_robots: "index",
  locale: "",
  site_name: "",
  title_template: "",
  default_description: "",
  public_url_pattern: "",
  time_zone: "UTC",
};

export function draftOf(s: Site): SiteDraft {
  return {
    name: s.name,
    key: s.key,
    base_url: s.base_url,
    default_robots: s.default_robots || "index",
    locale: s.locale ?? "",
    site_name: s.site_name,
    title_template: s.title_template,
    default_description: s.default_description,
    public_url_pattern: s.public_url_pattern ?? "",
    time_zone: s.time_zone,
  };
}

const runes = (s: string) => [...s].length;

function isOrigin(v: string): boolean {
  let u: URL;
  try {
    u = new URL(v);
  } catch {
    return false;
  }
  // Plain http only for a front end on this machine.
  const loopback = u.hostname === "localhost" || u.hostname === "[::1]" || /^127\./.test(u.hostname);
  return (u.protocol === "https:" || (u.protocol === "http:" && loopback)) && u.host !== "" && v.replace(/\/$/, "") === u.origin;
}

// Field name to the sentence shown beside it; empty when the draft may be sent.
export function checkSite(d: SiteDraft): Record<string, string> {
  const out: Record<string, string> = {};
  if (runes(d.name) < 1 || runes(d.name) > 100) out.name = "Give the site a name of at most 100 characters.";
  if (!/^[a-z0-9]+(-[a-z0-9]+)*$/.test(d.key) || runes(d.key) < 2 || runes(d.key) > 32)
    out.key = "Use 2 to 32 lower-case letters and digits, joined by single hyphens.";
  if (!isOrigin(d.base_url.trim())) out.base_url = "Give an origin such as https://example.com, without a path (http:// only on this machine).";
  if (runes(d.site_name) > 100) out.site_name = "At most 100 characters.";
  if (d.title_template !== "" && !d.title_template.includes("%title%")) out.title_template = "The template must contain %title%.";
  if (runes(d.title_template) > 200) out.title_template = "At most 200 characters.";
  if (runes(d.default_description) > 320) out.default_description = "At most 320 characters.";
  const p = d.public_url_pattern.trim();
  if (p !== "") {
    const unknown = (p.match(/\{[^}]*\}/g) ?? []).filter((x) => x !== "{lang}" && x !== "{slug}");
    if (!/^https?:\/\/[^/{}]+/.test(p)) out.public_url_pattern = "Start with https:// or http:// and a host.";
    else if (unknown.length) out.public_url_pattern = `Unknown placeholder ${unknown[0]}: only {lang} and {slug} are known.`;
    else if (!p.includes("{slug}")) out.public_url_pattern = "The pattern must contain {slug}.";
    else if (/\s/.test(p)) out.public_url_pattern = "Spaces must be encoded.";
  }
  if (d.time_zone.trim() === "") out.time_zone = "Choose a time zone.";
  return out;
}

// The address a published version would get, as the server builds it.
export function previewAddress(pattern: string, lang: string, slug: string): string {
  return pattern.replaceAll("{lang}", lang).replaceAll("{slug}", slug);
}

// The body of a creation: the server takes no time zone or pattern there.
export function createBody(d: SiteDraft) {
  return {
    name: d.name,
    key: d.key,
    base_url: d.base_url.trim(),
    default_robots: d.default_robots,
    locale: d.locale,
    site_name: d.site_name,
    title_template: d.title_template,
    default_description: d.default_description,
  };
}

// Only what changed, so a non-Owner's edit never carries the time zone.
export function patchBody(before: Site, d: SiteDraft): Record<string, unknown> {
  const was = draftOf(before);
  const out: Record<string, unknown> = {};
  for (const k of ["name", "base_url", "default_robots", "site_name", "title_template", "default_description", "time_zone"] as const) {
    if (d[k] !== was[k]) out[k] = k === "base_url" ? d[k].trim() : d[k];
  }
  if (d.locale !== was.locale) out.locale = d.locale === "" ? null : d.locale;
  if (d.public_url_pattern !== was.public_url_pattern)
    out.public_url_pattern = d.public_url_pattern.trim() === "" ? null : d.public_url_pattern.trim();
  return out;
}

// The site view opened at one site's public address pattern, for the views
// that show an address the pattern would make: without a pattern an
// article's address is only the base address and its slug, which leads to
// the article only where the site's front end happens to answer there.
export const patternLink = (site: { id: number }) => `/sites?edit=${site.id}`;
