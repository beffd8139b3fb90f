import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { SEOPanel } from "./panels";

// The SEO panel's canonical address of a site without a public address
// pattern: shown as the text it is, never as a link, with the way to the
// field that would make it a real address.

let host: HTMLElement;
let answers: Record<string, { status?: number; body: unknown }>;

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  vi.stubGlobal("fetch", async (url: string) => {
    const a = answers[url];
    if (!a) throw new Error(`unexpected ${url}`);
    return new Response(typeof a.body === "string" ? a.body : JSON.stringify(a.body), { status: a.status ?? 200, headers: { "Content-Type": typeof a.body === "string" ? "text/plain" : "application/json" } });
  });
});

afterEach(() => {
  render(null, host);
  host.remove();
  vi.unstubAllGlobals();
});

function resolved(canonicalFrom: string) {
  return {
    title: "Kestrels",
    description: "",
    canonical_url: "http://localhost:8080/kestrels",
    robots: "index, follow",
    og: { locale: "en_GB", locale_alternates: [] },
    image: { url: "", alt: "", source: "none" },
    fallbacks: { title: "title", description: "body", image: "none", canonical: canonicalFrom, site_text_skipped: false },
    alternates: [],
  };
}

async function showResolved() {
  await act(async () => render(<SEOPanel articleId={5} draft={{ body: "", slug: "kestrels", excerpt: "", seo_title: "", seo_description: "" }} />, host));
  const b = [...host.querySelectorAll("button")].find((x) => x.textContent === "Show resolved metadata")!;
  await act(async () => b.click());
  for (let i = 0; i < 10; i++) await act(async () => {});
  return host.querySelector('[aria-label="Resolved metadata"]')!;
}

it.each([
  // The article's site is asked for, to link to its pattern.
  ["the article's site is known", { body: { id: 5, site_id: 3 } }, "/sites?edit=3"],
  // A caller who may not read it still gets the way to the sites.
  ["the article cannot be read", { status: 403, body: "missing_permission" }, "/sites"],
])("without a pattern the address is text and the panel links to the field when %s", async (_, article, to) => {
  answers = { "/v1/article/5/seo": { body: resolved("site") }, "/v1/article/5": article };
  const facts = await showResolved();
  expect(facts.textContent).toContain("http://localhost:8080/kestrels");
  expect(facts.textContent).toContain("The site has no public address pattern");
  const links = [...facts.querySelectorAll("a")];
  expect(links.map((a) => [a.textContent, a.getAttribute("href")])).toEqual([["set the site's public address pattern", to]]);
});

it("says nothing of a pattern where the address comes from one", async () => {
  answers = { "/v1/article/5/seo": { body: resolved("pattern") } };
  const facts = await showResolved();
  expect(facts.textContent).not.toContain("public address pattern");
  expect(facts.querySelectorAll("a")).toHaveLength(0);
});
