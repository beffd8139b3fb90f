import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import type { ArticleItem, Schedule } from "./articles/types";
import { ArticleBoxes } from "./home";

// The home view's boxes against the answers of the article list and the
// site list, as the server writes them.

let host: HTMLElement;
let asked: string[];

const schedule = (over: Partial<Schedule> = {}): Schedule => ({
  publish_at: "2027-03-01T09:00:00Z",
  scheduled_by: { id: 1, name: "Ada" },
  scheduled_at: "2027-02-01T08:00:00Z",
  ran_at: null,
  failure: null,
  ...over,
});

function item(over: Partial<ArticleItem>): ArticleItem {
  return {
    id: 1,
    title: "Kestrels",
    body: "",
    is_online: false,
    site_id: 1,
    lang: "en",
    story_id: 1,
    revision: 1,
    created_at: "2027-01-01T00:00:00Z",
    // Edited long after it was scheduled: never the time to show.
    updated_at: "2027-02-20T12:00:00Z",
    published_at: null,
    excerpt: "",
    slug: "kestrels",
    seo_status: "ready",
    seo_suggestions: 0,
    schedule: null,
    ...over,
  };
}

const page = (items: ArticleItem[]) => ({ items, total: items.length, page: 1, size: 5, counts: {} });

const answers: Record<string, unknown> = {
  "/v1/site/": [
    { id: 1, name: "Main", key: "main", time_zone: "Europe/Berlin", is_default: true },
    { id: 2, name: "Tokyo", key: "tokyo", time_zone: "Asia/Tokyo", is_default: false },
  ],
  "/v1/article?status=scheduled&size=5": page([
    item({ id: 1, title: "Kestrels", schedule: schedule() }),
    item({ id: 2, title: "Falcons", site_id: 2, lang: "ja", schedule: schedule({ publish_at: "2027-03-02T00:30:00Z" }) }),
  ]),
  "/v1/article?status=schedule_failed&sort=updated_at:desc&size=5": page([
    item({ id: 3, title: "Owls", schedule: schedule({ failure: { reason: "slug_taken", failed_at: "2027-03-01T09:00:05Z" } }) }),
  ]),
  "/v1/article?sort=updated_at:desc&size=5": page([]),
};

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  asked = [];
  vi.stubGlobal("fetch", async (url: string) => {
    asked.push(url);
    if (!(url in answers)) throw new Error(`unexpected ${url}`);
    return new Response(JSON.stringify(answers[url]), { status: 200, headers: { "Content-Type": "application/json" } });
  });
});

afterEach(() => {
  render(null, host);
  host.remove();
  vi.unstubAllGlobals();
});

function lines(box: string): string[] {
  const section = host.querySelector(`[aria-label="${box}"]`)!;
  return [...section.querySelectorAll("li")].map((li) => li.textContent!.replace(/\s+/g, " ").trim());
}

it("shows each schedule's own time in its site's zone and each failure's reason", async () => {
  await act(async () => render(<ArticleBoxes />, host));
  for (let i = 0; i < 10; i++) await act(async () => {});
  expect(lines("Scheduled publications")).toEqual([
    "Kestrels en · publishes 2027-03-01 10:00 (Europe/Berlin)",
    "Falcons ja · publishes 2027-03-02 09:30 (Asia/Tokyo)",
  ]);
  expect(lines("Needs attention: failed publications")).toEqual([
    "Owls en · was due 2027-03-01 10:00 (Europe/Berlin) · failed: another article in that language now uses its slug",
  ]);
  expect(host.querySelector('[aria-label="Recently updated articles"]')!.textContent).toContain("No articles yet.");
  expect(asked).toHaveLength(4);
});
