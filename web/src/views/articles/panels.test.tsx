import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Article, Schedule } from "./types";
import { SchedulePanel, SEOPanel, StoryPanel } from "./panels";
import { draftOf } from "./draft";
import { restoredText, VersionsPanel } from "./versions";
import type { Site } from "./zone";

// The editor's side panels against the answers the article, story and
// version routes give, as written by the server: each test lists the
// requests it expects, in order, with their answers.

interface Call {
  method: string;
  path: string;
  body?: unknown;
  status?: number;
  answer?: unknown;
  headers?: Record<string, string>;
}

let host: HTMLElement;
let expected: Call[];
let seen: { method: string; path: string; body: unknown }[];

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  expected = [];
  seen = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const method = init.method ?? "GET";
    const body = init.body ? JSON.parse(String(init.body)) : undefined;
    seen.push({ method, path: url, body });
    const next = expected.shift();
    if (!next || next.method !== method || "/v1" + next.path !== url) throw new Error(`unexpected ${method} ${url}`);
    if (next.body !== undefined) expect(body).toEqual(next.body);
    const status = next.status ?? 200;
    if (status === 204) return new Response(null, { status });
    const text = typeof next.answer === "string" ? next.answer : JSON.stringify(next.answer ?? {});
    const type = typeof next.answer === "string" ? "text/plain" : "application/json";
    return new Response(text, { status, headers: { "Content-Type": type, ...next.headers } });
  });
  // Questions are asked in the page's own dialogs, never the browser's.
  for (const native of ["confirm", "prompt", "alert"])
    vi.stubGlobal(native, () => {
      throw new Error(`native ${native} opened`);
    });
});

afterEach(() => {
  render(null, host);
  host.remove();
  vi.unstubAllGlobals();
  expect(expected).toEqual([]);
});

async function settle() {
  for (let i = 0; i < 10; i++) await act(async () => {});
}

async function show(view: preact.JSX.Element) {
  await act(async () => render(view, host));
  await settle();
}

function button(name: string): HTMLButtonElement {
  const b = [...host.querySelectorAll("button")].find((x) => x.textContent?.trim() === name);
  if (!b) throw new Error(`no button ${name}: ${host.innerHTML}`);
  return b;
}

async function click(name: string) {
  await act(async () => button(name).click());
  await settle();
}

async function type(selector: string, value: string) {
  const input = host.querySelector<HTMLInputElement | HTMLSelectElement>(selector)!;
  await act(async () => {
    input.value = value;
    input.dispatchEvent(new Event(input.tagName === "SELECT" ? "change" : "input", { bubbles: true }));
  });
}

async function submit(selector: string) {
  await act(async () => host.querySelector<HTMLFormElement>(selector)!.requestSubmit());
  await settle();
}

const pending: Schedule = {
  publish_at: "2027-03-01T09:00:00Z",
  scheduled_by: { id: 1, name: "Ada" },
  scheduled_at: "2027-02-01T08:00:00Z",
  ran_at: null,
  failure: null,
};

function article(over: Partial<Article> = {}): Article {
  return {
    id: 5,
    title: "Kestrels",
    body: "<p>Hovering</p>",
    is_online: false,
    site_id: 1,
    lang: "en",
    story_id: 3,
    revision: 2,
    created_at: "2027-01-01T00:00:00Z",
    updated_at: "2027-01-02T00:00:00Z",
    published_at: null,
    excerpt: "",
    slug: "kestrels",
    seo_status: "suggestions",
    seo_suggestions: 2,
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
    capabilities: ["read", "edit", "publish", "schedule", "delete", "create_translation"],
    translations: [
      { id: 5, lang: "en", title: "Kestrels", is_online: false, language_enabled: true, excluded_from_public: false, source_article_id: null, capabilities: [], schedule: null },
      { id: 6, lang: "de", title: "Turmfalken", is_online: false, language_enabled: true, excluded_from_public: false, source_article_id: 5, capabilities: [], schedule: null },
      { id: 7, lang: "fr", title: "Faucons", is_online: true, language_enabled: true, excluded_from_public: false, source_article_id: 5, capabilities: [], schedule: null },
    ],
    ...over,
  };
}

const berlin: Site = { id: 1, name: "Main", key: "main", time_zone: "Europe/Berlin", is_default: true };
const other: Site = { id: 2, name: "Second", key: "second", time_zone: "UTC", is_default: false };

describe("the schedule panel", () => {
  it("saves the editor's pending edits first and sends nothing when they are refused", async () => {
    const prepare = vi.fn(async () => false);
    await show(<SchedulePanel article={article()} site={berlin} canSchedule onArticle={() => {}} reload={async () => {}} prepare={prepare} />);
    await type("#sch-at", "2027-05-01T08:00");
    await submit("form");
    expect(prepare).toHaveBeenCalledOnce();
    expect(seen).toEqual([]);
  });

  it("shows the schedule in the site's zone and moves it with the time it saw", async () => {
    const onArticle = vi.fn();
    await show(<SchedulePanel canSchedule article={article({ schedule: pending })} site={berlin} onArticle={onArticle} reload={async () => {}} />);
    expect(host.textContent).toContain("2027-03-01 10:00 (Europe/Berlin)");
    expect(host.querySelector<HTMLInputElement>("#sch-at")!.value).toBe("2027-03-01T10:00");
    expect(host.querySelector('label[for="sch-at"]')!.textContent).toBe("Publish at, Europe/Berlin time");
    await type("#sch-at", "2027-03-02T07:30");
    const moved = article({ schedule: { ...pending, publish_at: "2027-03-02T06:30:00Z" } });
    expected.push({
      method: "PATCH",
      path: "/article/5/schedule?format=html",
      body: { publish_at: "2027-03-02T07:30", if_publish_at: "2027-03-01T09:00:00Z" },
      answer: moved,
    });
    await click("Move the schedule");
    expect(onArticle).toHaveBeenCalledWith(moved);
    expect(host.querySelector('[role="status"]')!.textContent).toBe("Scheduled.");
  });

  it("sends a null seen time for a first schedule and reloads on a conflict", async () => {
    const reload = vi.fn(async () => {});
    await show(<SchedulePanel canSchedule article={article()} site={berlin} onArticle={() => {}} reload={reload} />);
    expect(host.textContent).toContain("No publication is scheduled.");
    await type("#sch-at", "2027-04-01T12:00");
    expected.push({
      method: "PATCH",
      path: "/article/5/schedule?format=html",
      body: { publish_at: "2027-04-01T12:00", if_publish_at: null },
      status: 409,
      answer: { error: "schedule_changed", schedule: pending },
    });
    await click("Schedule");
    expect(reload).toHaveBeenCalledOnce();
    expect(host.querySelector('[role="alert"]')!.textContent).toMatch(/changed this schedule meanwhile/);
  });

  it("offers a failed schedule for retry and cancel", async () => {
    const failed = { ...pending, failure: { reason: "slug_taken", failed_at: "2027-03-01T09:01:00Z" } };
    const reload = vi.fn(async () => {});
    const onArticle = vi.fn();
    await show(<SchedulePanel canSchedule article={article({ schedule: failed })} site={null} onArticle={onArticle} reload={reload} />);
    expect(host.textContent).toContain("2027-03-01 09:01 (UTC): another article in that language now uses its slug");
    expected.push({ method: "POST", path: "/article/5/schedule/retry?format=html", status: 409, answer: "schedule_not_failed" });
    await click("Publish now");
    expect(host.querySelector('[role="alert"]')!.textContent).toBe("The schedule has not failed, so there is nothing to retry.");
    expected.push({ method: "DELETE", path: "/article/5/schedule", status: 204 });
    await click("Cancel the schedule");
    expect(reload).toHaveBeenCalledOnce();
    expect(host.querySelector('[role="status"]')!.textContent).toBe("Schedule cancelled.");
  });

  it("has no form for an online version, nor for a reader who may not schedule", async () => {
    await show(<SchedulePanel canSchedule article={article({ is_online: true })} site={berlin} onArticle={() => {}} reload={async () => {}} />);
    expect(host.querySelector("form")).toBeNull();
    await show(<SchedulePanel canSchedule={false} article={article({ schedule: pending })} site={berlin} onArticle={() => {}} reload={async () => {}} />);
    expect(host.textContent).toContain("2027-03-01 10:00 (Europe/Berlin)");
    expect(host.querySelector("form")).toBeNull();
    expect(host.querySelectorAll("button")).toHaveLength(0);
  });
});

describe("the SEO panel", () => {
  it("checks the unsaved draft and resolves the saved metadata", async () => {
    const draft = { body: "<p>Short</p>", slug: "kestrels", excerpt: "", seo_title: "", seo_description: "" };
    await show(<SEOPanel articleId={5} draft={draft} />);
    expected.push({
      method: "POST",
      path: "/article/5/seo/check",
      body: draft,
      answer: {
        status: "suggestions",
        suggestions: [
          { code: "desc_short", field: "seo_description", params: { min: 70, length: 5 } },
          { code: "cover_none", field: "cover_image_id", params: {} },
        ],
        slug: { available: false, suggestion: "kestrels-2" },
      },
    });
    await click("Check SEO");
    const region = host.querySelector('[aria-label="SEO check"]')!;
    expect([...region.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "The description has 5 characters; give it at least 70.",
      "There is no cover image.",
    ]);
    expect(region.textContent).toContain("“kestrels-2” is free");
    expected.push({
      method: "GET",
      path: "/article/5/seo",
      answer: {
        title: "Kestrels | Birds",
        description: "Short",
        canonical_url: "https://birds.example/kestrels",
        robots: "index, follow",
        og: { locale: "en_GB", locale_alternates: [] },
        twitter: {},
        image: { url: "", alt: "", source: "none" },
        authors: [],
        published_at: null,
        modified_at: "2027-01-02T00:00:00Z",
        fallbacks: { title: "title", description: "body", image: "none", canonical: "pattern", site_text_skipped: false },
        json_ld: {},
        lang: "en",
        alternates: [{ lang: "en", url: "https://birds.example/kestrels" }],
      },
    });
    await click("Show resolved metadata");
    const facts = host.querySelector('[aria-label="Resolved metadata"]')!.textContent!;
    expect(facts).toContain("Kestrels | Birds from title");
    expect(facts).toContain("https://birds.example/kestrels from pattern");
  });

  it("dismisses a suggestion into the draft, checks again without it, and takes it back", async () => {
    const draft = { body: "<p>Short</p>", slug: "kestrels", excerpt: "", seo_title: "", seo_description: "", seo_dismissed: [] as string[] };
    const onDismissed = vi.fn();
    await show(<SEOPanel articleId={5} draft={draft} onDismissed={onDismissed} />);
    const answer = (codes: string[]) => ({
      status: "suggestions",
      suggestions: codes.map((code) => ({ code, field: "body", params: {} })),
      slug: { available: true, suggestion: null },
    });
    expected.push({ method: "POST", path: "/article/5/seo/check", body: draft, answer: answer(["no_h", "cover_none"]) });
    await click("Check SEO");
    expected.push({ method: "POST", path: "/article/5/seo/check", body: { ...draft, seo_dismissed: ["no_h"] }, answer: answer(["cover_none"]) });
    await click("Dismiss “Subheadings”");
    expect(onDismissed).toHaveBeenLastCalledWith(["no_h"]);
    expect([...host.querySelectorAll('[aria-label="SEO check"] li')].map((li) => li.textContent)).toEqual(["There is no cover image. Dismiss “Cover image”"]);
    // The editor hands the dismissed list back as part of the draft.
    await show(<SEOPanel articleId={5} draft={{ ...draft, seo_dismissed: ["no_h"] }} onDismissed={onDismissed} />);
    expect(host.querySelector(".dismissed")!.textContent).toContain("Subheadings");
    expected.push({ method: "POST", path: "/article/5/seo/check", body: draft, answer: answer(["no_h", "cover_none"]) });
    await click("Check again “Subheadings”");
    expect(onDismissed).toHaveBeenLastCalledWith([]);
    expect(host.querySelectorAll('[aria-label="SEO check"] li')).toHaveLength(2);
    expect(host.querySelector('[role="alert"]')).toBeNull();
  });
});

describe("the versions panel", () => {
  const page = {
    items: [
      { number: 3, action: "restore", restored_from: 1, created_at: "2027-01-03T00:00:00Z", actor: { type: "user", id: 1, name: "Ada" }, size_bytes: 90 },
      { number: 2, action: "edit", restored_from: null, created_at: "2027-01-02T00:00:00Z", actor: { type: "user", id: 1, name: "Ada" }, size_bytes: 80 },
    ],
    total: 2,
    page: 1,
    size: 5,
    recording: "on",
  };

  it("lists, shows and restores a saved version after asking, naming the fields it changes", async () => {
    const onArticle = vi.fn();
    const now = article({ seo_title: "Kestrels hover", seo_description: "Birds that stand still in the air.", is_online: true });
    await show(<VersionsPanel article={now} canRestore onArticle={onArticle} />);
    // Nothing is read before the list is asked for.
    expect(seen).toEqual([]);
    expected.push({ method: "GET", path: "/article/5/versions?page=1&size=5", answer: page });
    await click("Show saved versions");
    expect([...host.querySelectorAll("li button")].map((b) => b.textContent)).toEqual([
      "3. Restored from version 1 by Ada",
      "2. Edited by Ada",
    ]);
    expected.push({
      method: "GET",
      path: "/article/5/versions/2",
      // A version saved before the SEO fields existed lacks them.
      answer: { ...page.items[1], data: { title: "Old kestrels", body: "<p>Old <script>alert(1)</script>text</p>", excerpt: "", author_ids: [], noindex: false } },
    });
    await click("2. Edited by Ada");
    const region = host.querySelector('[aria-label="Version 2"]')!;
    expect(region.querySelector("script")).toBeNull();
    // Each changed field shows the version's value beside the current one.
    const rows = [...region.querySelectorAll(".compare-row.differs")].map((r) => [r.querySelector("dt")!.textContent, [...r.querySelectorAll("dd")].map((d) => d.textContent)]);
    expect(rows).toEqual([
      ["Titlechanges", ["Version 2: Old kestrels", "Now: Kestrels"]],
      ["Bodychanges", ["Version 2: Old alert(1)text", "Now: Hovering"]],
      ["SEO titlechanges", ["Version 2: empty", "Now: Kestrels hover"]],
      ["SEO descriptionchanges", ["Version 2: empty", "Now: Birds that stand still in the air."]],
    ]);
    expect(region.textContent).toContain("A restore changes 4 fields of what the article holds now.");
    // Asked first, in the page: a cancel sends nothing.
    await click("Restore version 2");
    const ask = host.querySelector("dialog")!;
    expect(ask.querySelector("h2")!.textContent).toBe("Restore version 2?");
    expect([...ask.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["Title", "Body", "SEO title (emptied)", "SEO description (emptied)"]);
    expect(ask.textContent).toContain("The article is live: readers see the restored version at once.");
    await act(async () => [...ask.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Cancel")!.click());
    await settle();
    expect(host.querySelector("dialog")).toBeNull();
    const restored = article({ title: "Old kestrels", revision: 3 });
    expected.push({
      method: "POST",
      path: "/article/5/versions/2/restore?format=html",
      answer: restored,
      headers: { "X-Kestrune-Version": "4" },
    });
    await click("Restore version 2");
    await act(async () => [...host.querySelectorAll<HTMLButtonElement>("dialog button")].find((b) => b.textContent === "Restore version 2")!.click());
    await settle();
    expect(onArticle).toHaveBeenCalledWith(restored);
    expect(host.querySelector('[role="status"]')!.textContent).toBe("Version 2 restored and saved as version 4.");
  });

  it("compares with what the editor holds and names the images and authors", async () => {
    const now = article({ cover_image_id: 9, authors: [{ id: 1, name: "Ada Falk", slug: "ada" }] });
    // The editor holds an unsaved title; the version matches it.
    const current = { ...draftOf(now), title: "Typed kestrels" };
    await show(<VersionsPanel article={now} current={current} unsaved canRestore onArticle={() => {}} authorName={(id) => (id === 2 ? "Ben Orr" : "Ada Falk")} />);
    expected.push({ method: "GET", path: "/article/5/versions?page=1&size=5", answer: page });
    await click("Show saved versions");
    const data = { ...draftOf(now), title: "Typed kestrels", cover_image_id: null, author_ids: [1, 2], social_image_id: 4 };
    expected.push({ method: "GET", path: "/article/5/versions/2", answer: { ...page.items[1], data } });
    expected.push({ method: "GET", path: "/media/4", answer: { filename: "wing.png" } });
    expected.push({ method: "GET", path: "/media/9", status: 404, answer: "image_not_found" });
    await click("2. Edited by Ada");
    const region = host.querySelector('[aria-label="Version 2"]')!;
    const rows = [...region.querySelectorAll(".compare-row.differs")].map((r) => [...r.querySelectorAll("dd")].map((d) => d.textContent));
    expect(rows).toEqual([
      ["Version 2: empty", "Now: image 9, no longer in the library"],
      ["Version 2: Ada Falk, Ben Orr", "Now: Ada Falk"],
      ["Version 2: wing.png", "Now: empty"],
    ]);
    await click("Restore version 2");
    const ask = host.querySelector("dialog")!;
    expect([...ask.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["Cover image (emptied)", "Authors", "Social image"]);
    expect(ask.textContent).toContain("Your unsaved changes are saved first, as a version of their own.");
    expect(ask.textContent).not.toContain("live");
    await act(async () => [...ask.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === "Cancel")!.click());
    await settle();
  });

  it.each([
    [2, "7", "Version 2 restored and saved as version 7."],
    // No header: the article already held that content.
    [2, null, "Version 2 already matches the article; nothing new was saved."],
    [3, "", "Version 3 already matches the article; nothing new was saved."],
  ])("restoredText(%j, %j)", (from, saved, want) => {
    expect(restoredText(from, saved)).toBe(want);
  });

  it("says when versions are not saved and hides restore without the right", async () => {
    await show(<VersionsPanel article={article()} canRestore={false} onArticle={() => {}} />);
    expected.push({ method: "GET", path: "/article/5/versions?page=1&size=5", answer: { ...page, recording: "excluded" } });
    await click("Show saved versions");
    expect(host.textContent).toContain("Versions of articles are not saved.");
    expected.push({ method: "GET", path: "/article/5/versions/3", answer: { ...page.items[0], data: { title: "T" } } });
    await click("3. Restored from version 1 by Ada");
    expect(host.textContent).not.toContain("Restore version");
  });

  it("shows a refused list with the server's text", async () => {
    await show(<VersionsPanel article={article()} canRestore onArticle={() => {}} />);
    expected.push({ method: "GET", path: "/article/5/versions?page=1&size=5", status: 403, answer: "missing_permission" });
    await click("Show saved versions");
    expect(host.querySelector('[role="alert"]')!.textContent).toBe("You do not have the permission for this.");
    expect(host.textContent).not.toContain("Loading");
  });
});

describe("the story panel", () => {
  it("schedules the offline versions together and reports each", async () => {
    const reload = vi.fn(async () => {});
    await show(<StoryPanel article={article()} sites={[berlin]} canMove canDelete={false} canSchedule reload={reload} />);
    const boxes = [...host.querySelectorAll<HTMLInputElement>('form[aria-label="Schedule the story"] input[type="checkbox"]')];
    expect(boxes.map((b) => b.parentElement!.textContent)).toEqual(["en: Kestrels", "de: Turmfalken"]);
    await type("#story-at", "2027-05-01T08:00");
    expected.push({
      method: "POST",
      path: "/story/3/schedule",
      body: { publish_at: "2027-05-01T08:00", versions: [5, 6] },
      answer: {
        story_id: 3,
        publish_at: "2027-05-01T06:00:00Z",
        results: [
          { article_id: 5, lang: "en", status: "scheduled", schedule: pending, error: null },
          { article_id: 6, lang: "de", status: "failed", schedule: null, error: "language_disabled" },
        ],
      },
    });
    await submit('form[aria-label="Schedule the story"]');
    expect(reload).toHaveBeenCalledOnce();
    expect(host.querySelector('[role="status"]')!.textContent).toBe(
      "Scheduled 1 of 2 for 2027-05-01 08:00 (Europe/Berlin). Not scheduled: de (Its language is not enabled on the site.)",
    );
    // Only one site: nothing to move to.
    expect(host.querySelector('form[aria-label="Move the story"]')).toBeNull();
  });

  it("moves the story to the chosen site and shows a refusal in words", async () => {
    const reload = vi.fn(async () => {});
    await show(<StoryPanel article={article()} sites={[berlin, other]} canMove canDelete={false} canSchedule={false} reload={reload} />);
    // Cancelled in the dialog: nothing is sent.
    await submit('form[aria-label="Move the story"]');
    expect(host.querySelector("dialog")!.textContent).toContain("All 3 language versions move from Main to Second");
    await click("Cancel");
    expect(host.querySelector("dialog")).toBeNull();
    expected.push({ method: "POST", path: "/story/3/move", body: { site: "second" }, status: 409, answer: "slug_conflict" });
    await submit('form[aria-label="Move the story"]');
    await click("Move to Second");
    expect(host.querySelector('[role="alert"]')!.textContent).toBe("Articles on the destination site already use some of these slugs.");
    expected.push({ method: "POST", path: "/story/3/move", body: { site: "second" }, answer: { story_id: 3, site: "second", site_id: 2, article_ids: [5, 6, 7] } });
    await submit('form[aria-label="Move the story"]');
    await click("Move to Second");
    expect(reload).toHaveBeenCalledOnce();
    expect(host.querySelector('[role="status"]')!.textContent).toBe("Moved to Second.");
  });
});
