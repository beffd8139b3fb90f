import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TranslationPanel } from "./translations";
import type { Article, Coverage } from "./types";
import type { Site } from "./zone";

// The translation panel against the site's language view: it offers the
// languages the site has enabled, and the others only apart and marked.

let host: HTMLElement;

const site: Site = { id: 1, name: "Main", key: "main", time_zone: "UTC", is_default: true };

const languages = {
  revision: "r1",
  default: "en",
  needs_setup: false,
  languages: [
    { lang: "en", enabled: true, social_locale: null },
    { lang: "de", enabled: true, social_locale: null },
    { lang: "fr", enabled: false, social_locale: null },
  ],
  available: [
    { lang: "en", substitute: null },
    { lang: "de", substitute: null },
    { lang: "fr", substitute: null },
    { lang: "it", substitute: null },
  ],
};

function version(id: number, lang: string, over: Partial<Coverage> = {}): Coverage {
  return { id, lang, title: `In ${lang}`, is_online: false, language_enabled: true, excluded_from_public: false, source_article_id: null, capabilities: [], schedule: null, ...over };
}

function article(over: Partial<Article> = {}): Article {
  return {
    id: 5,
    title: "In en",
    body: "",
    is_online: false,
    site_id: 1,
    lang: "en",
    story_id: 3,
    revision: 1,
    created_at: "2027-01-01T00:00:00Z",
    updated_at: "2027-01-01T00:00:00Z",
    published_at: null,
    excerpt: "",
    slug: "in-en",
    seo_status: "ready",
    seo_suggestions: 0,
    schedule: null,
    seo_title: "",
    seo_description: "",
    authors: [],
    cover_image_id: null,
    cover_image_alt: "",
    social_title: "",
    social_description: "",
    social_image_id: null,
    canonical_url: "",
    noindex: false,
    seo_dismissed: [],
    capabilities: ["read", "edit", "create_translation"],
    translations: [version(5, "en")],
    missing_langs: ["de"],
    ...over,
  };
}

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  vi.stubGlobal("fetch", async (url: string) => {
    if (url !== "/v1/site/main/languages") throw new Error(`unexpected ${url}`);
    return new Response(JSON.stringify(languages), { status: 200, headers: { "Content-Type": "application/json" } });
  });
});

afterEach(() => {
  render(null, host);
  host.remove();
  vi.unstubAllGlobals();
});

async function show(view: preact.JSX.Element) {
  await act(async () => render(view, host));
  for (let i = 0; i < 10; i++) await act(async () => {});
}

const groups = () =>
  [...host.querySelectorAll("#tr-lang optgroup")].map((g) => [(g as HTMLOptGroupElement).label, [...g.querySelectorAll("option")].map((o) => o.textContent)]);

describe("the translation panel", () => {
  it("offers whoever manages sites the enabled languages first and the others marked as not enabled", async () => {
    await show(<TranslationPanel article={article()} site={site} canManageSites prepare={async () => true} />);
    expect(host.querySelector(".enabled-languages")!.textContent).toBe("Enabled on Main: English (en), German (de). Languages of Main");
    expect(groups()).toEqual([
      ["Enabled on Main", ["German (de)"]],
      // A row switched off counts as not enabled, like a language never added.
      ["Not enabled on Main", ["French (fr) · not enabled", "Italian (it) · not enabled"]],
    ]);
    const select = host.querySelector<HTMLSelectElement>("#tr-lang")!;
    await act(async () => {
      select.value = "it";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    const hint = host.querySelector("#tr-lang-hint")!;
    expect(hint.textContent).toContain("Italian (it) is enabled on Main when the translation is created.");
    expect(hint.querySelector("a")!.getAttribute("href")).toBe("/sites/main/languages");
  });

  it("offers anyone else only the enabled languages and says who can enable others", async () => {
    await show(<TranslationPanel article={article()} site={site} canManageSites={false} prepare={async () => true} />);
    expect(host.querySelector(".enabled-languages")!.textContent).toBe("Enabled on Main: English (en), German (de). Someone who manages sites can enable others.");
    expect(groups()).toEqual([["Enabled on Main", ["German (de)"]]]);
  });

  it("marks a version whose language the site has switched off", async () => {
    const a = article({ translations: [version(5, "en"), version(6, "fr", { language_enabled: false })], missing_langs: [] });
    await show(<TranslationPanel article={a} site={site} canManageSites={false} prepare={async () => true} />);
    expect([...host.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["en: In en English · draft", "fr: In fr French · draft · not enabled on Main"]);
    expect(host.textContent).toContain("Every language enabled on Main has a version.");
    expect(host.querySelector("#tr-lang")).toBeNull();
  });
});
