import { explain } from "../../api";
import { count } from "../kit";

// Words for the codes the article routes answer with: suggestions of the
// SEO check, reasons a scheduled publication failed, and the codes of the
// story and schedule refusals. Codes every view shares are worded in the
// request module's table.

export interface SEOSuggestion {
  code: string;
  field: string;
  params: Record<string, number>;
}

export function suggestionText(s: SEOSuggestion): string {
  const p = s.params;
  switch (s.code) {
    case "title_long":
      return `The meta title has ${p.length} characters; keep it to ${p.max}.`;
    case "title_empty":
      return "The meta title is empty.";
    case "desc_short":
      return p.length === 0 ? "There is no description." : `The description has ${p.length} characters; give it at least ${p.min}.`;
    case "desc_long":
      return `The description has ${p.length} characters; keep it to ${p.max}.`;
    case "cover_alt":
      return "The cover image has no alternative text.";
    case "cover_none":
      return "There is no cover image.";
    case "slug_long":
      return `The slug has ${p.length} characters; keep it to ${p.max}.`;
    case "no_au":
      return "No author is credited.";
    case "no_h":
      return "A long body reads better with subheadings.";
    case "body_alt":
      return `${count(p.count, "image")} in the body ${p.count === 1 ? "has" : "have"} no alternative text.`;
    case "short":
      return `The body has ${p.length} characters; search engines favour at least ${p.min}.`;
    default:
      return `${s.code} (${s.field})`;
  }
}

// What each check looks at, for the list of checks dismissed on a version.
const suggestionNames: Record<string, string> = {
  title_long: "Meta title length",
  title_empty: "Empty meta title",
  desc_short: "Short description",
  desc_long: "Long description",
  cover_alt: "Cover image text",
  cover_none: "Cover image",
  slug_long: "Slug length",
  no_au: "Author",
  no_h: "Subheadings",
  body_alt: "Image texts in the body",
  short: "Body length",
};

export function suggestionName(code: string): string {
  return suggestionNames[code] ?? code;
}

const failureReasons: Record<string, string> = {
  missed: "the server was not running within a day of the publication time",
  language_disabled: "its language is no longer enabled on the site",
  slug_taken: "another article in that language now uses its slug",
  scheduler_permission_lost: "whoever scheduled it may no longer publish it",
  unknown: "publishing failed",
};

export function failureText(reason: string): string {
  return failureReasons[reason] ?? reason;
}

const codes: Record<string, string> = {
  schedule_changed: "Someone changed this schedule meanwhile. The schedule shown is the current one.",
  schedule_fired: "The schedule already ran.",
  schedule_not_failed: "The schedule has not failed, so there is nothing to retry.",
  schedule_in_past: "The publication time is not in the future.",
  already_published: "This version is already online.",
  language_disabled: "Its language is not enabled on the site.",
  language_exists: "This story already has a version in that language.",
  language_unavailable: "That language can't be used for this story.",
  "Article not found": "This article no longer exists.",
  // The general words advise a reload, which would discard the edits.
  "The request cannot be processed due to a mismatch in the format of the body.": "The server could not read this change. Check the fields and try again.",
  slug_taken: "Another article in that language uses this slug.",
  slug_conflict: "Articles on the destination site already use some of these slugs.",
  language_not_enabled: "The destination site lacks some of this story's languages.",
  story_busy: "Another change to this story is running. Please try again.",
  not_found: "The version was not found.",
  revision_conflict: "Someone else saved this article after you opened it. Copy your changes, reload the article and apply them again.",
};

// The sentence for a refusal: the article routes' own words for a code,
// else the words every view shares, else the server's own text.
export function refusalText(message: string): string {
  return codes[message] ?? explain(message);
}
