import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Grant, Me } from "../../api";
import { SessionContext } from "../../session";
import MediaItemView from "./item";
import MediaLibrary from "./library";
import type { LibraryItem } from "./library-types";
import { deleteWarning } from "./item";

// The library views against the media routes' answers: each test lists the
// requests it expects, in order, with the answers the server gives.

type Answer = { path: string; method?: string; body?: unknown; status?: number; answer: unknown };
let host: HTMLElement;
let expected: Answer[];

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  expected = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const next = expected.shift();
    const method = init.method ?? "GET";
    if (!next || (next.method ?? "GET") !== method || "/v1" + next.path !== url) throw new Error(`unexpected ${method} ${url}`);
    if (next.body !== undefined) expect(JSON.parse(String(init.body))).toEqual(next.body);
    if (next.status === 204) return new Response(null, { status: 204 });
    const text = typeof next.answer === "string" ? next.answer : JSON.stringify(next.answer);
    return new Response(text, {
      status: next.status ?? 200,
      headers: { "Content-Type": typeof next.answer === "string" ? "text/plain" : "application/json" },
    });
  });
});

afterEach(() => {
  render(null, host);
  host.remove();
  vi.unstubAllGlobals();
  expect(expected).toEqual([]);
});

function me(permissions: Grant[]): Me {
  return {
    id: 1,
    username: "ada",
    email: "ada@example.com",
    is_verified: true,
    created_at: "",
    updated_at: "",
    display_name: null,
    pending_email: null,
    access: { role: { id: 1, name: "Editor", built_in: false, locked: false }, permissions, role_assigned_by: null },
  };
}

async function show(who: Me, view: preact.JSX.Element) {
  await act(async () => render(<SessionContext.Provider value={{ me: who, reload: async () => {} }}>{view}</SessionContext.Provider>, host));
  for (let i = 0; i < 10; i++) await act(async () => {});
}

const item: LibraryItem = {
  id: 41,
  filename: "north-wall.jpg",
  url: "/static/uploadedImages/ab12.jpg",
  size: 2048,
  content_type: "image/jpeg",
  width: 640,
  height: 480,
  sha256: "a".repeat(64),
  uploaded_by: "Ada",
  created_at: "2027-01-01T00:00:00Z",
  used_in: 0,
  duplicate: true,
  variant_count: 0,
  variant_size: 0,
};

const viewer = me([{ key: "media.view", scope: "all" }]);

describe("the media library list", () => {
  it("asks for the address's filters without empty keys and shows the counts", async () => {
    history.replaceState(null, "", "/media?filter=unused&sort=&q=");
    expected.push({
      path: "/media/?filter=unused",
      answer: { items: [item], total: 1, page: 1, size: 25, counts: { all: 9, unused: 1, duplicates: 2 } },
    });
    await show(viewer, <MediaLibrary />);
    const tabs = [...host.querySelectorAll('nav[aria-label="Library filter"] button')].map((b) => [b.textContent, b.getAttribute("aria-pressed")]);
    expect(tabs).toEqual([
      ["All (9)", "false"],
      ["Unused (1)", "true"],
      ["Duplicates (2)", "false"],
    ]);
    const row = host.querySelector("tbody tr")!;
    expect(row.textContent).toContain("north-wall.jpg");
    expect(row.textContent).toContain("unused");
    expect(row.querySelector<HTMLAnchorElement>("a.badge")!.getAttribute("href")).toBe(`/media?filter=duplicates&hash=${item.sha256}`);
    // Viewing is not uploading.
    expect(host.querySelector("#media-upload")).toBeNull();
  });

  it("shows the server's refusal and the empty library", async () => {
    history.replaceState(null, "", "/media?size=10");
    expected.push({ path: "/media/?size=10", status: 400, answer: "The media query is invalid." });
    await show(viewer, <MediaLibrary />);
    expect(host.querySelector('[role="alert"]')!.textContent).toBe("The media query is invalid.");
    render(null, host);
    history.replaceState(null, "", "/media");
    expected.push({ path: "/media/", answer: { items: [], total: 0, page: 1, size: 25, counts: { all: 0, unused: 0, duplicates: 0 } } });
    await show(me([{ key: "media.view", scope: "all" }, { key: "media.upload", scope: "all" }]), <MediaLibrary />);
    expect(host.textContent).toContain("No images match.");
    expect(host.querySelector("#media-upload")).not.toBeNull();
  });
});

describe("one image", () => {
  const first = (variants: unknown) => [
    { path: "/media/41", answer: item },
    {
      path: "/media/41/usage",
      answer: [{ type: "article", id: 4, title: "Ridge", published: false, fields: ["cover"], story_id: 2, lang: "en" }],
    },
    { path: "/media/41/variants", answer: variants },
  ];

  it("renames by the stem and shows a refusal in the server's words", async () => {
    expected.push(...first({ unsupported: null, items: [] }));
    await show(me([{ key: "media.view", scope: "all" }, { key: "media.upload", scope: "all" }]), <MediaItemView id="41" />);
    expect(host.querySelector("h1")!.textContent).toBe("north-wall.jpg");
    expect(host.querySelector<HTMLInputElement>("#m-stem")!.value).toBe("north-wall");
    expect(host.querySelector('a[href="/articles/4"]')!.textContent).toBe("Article “Ridge” (en), draft: cover image");
    expect(host.textContent).toContain("No preset is enabled.");
    const input = host.querySelector<HTMLInputElement>("#m-stem")!;
    await act(async () => {
      input.value = "south.wall";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expected.push({ method: "PATCH", path: "/media/41", body: { filename: "south.wall" }, status: 400, answer: "Enter a filename." });
    await act(async () => host.querySelector("form")!.requestSubmit());
    for (let i = 0; i < 10; i++) await act(async () => {});
    expect(host.querySelector('[role="alert"]')!.textContent).toBe("Enter a filename.");
  });

  it("offers generation only with the settings right, and none for SVG", async () => {
    const variant = {
      name: "thumb",
      width: 320,
      height: 240,
      fit: "cover",
      format: "webp",
      output_width: 320,
      output_height: 240,
      output_format: "webp",
      generated: false,
      size: null,
      url: "/static/uploadedImages/ab12.jpg?v=thumb",
    };
    expected.push(...first({ unsupported: null, items: [variant] }));
    await show(viewer, <MediaItemView id="41" />);
    expect(host.textContent).toContain("not generated");
    expect(host.querySelectorAll("button")).toHaveLength(0);
    expect(host.querySelector("#m-stem")).toBeNull();
    render(null, host);
    expected.push(...first({ unsupported: "svg", items: [] }));
    await show(me([{ key: "media.view", scope: "all" }, { key: "settings.edit_general", scope: "all" }]), <MediaItemView id="41" />);
    expect(host.textContent).toContain("Variants aren't generated for SVG images");
  });

  it("shows a missing image with the server's text", async () => {
    expected.push({ path: "/media/99", status: 404, answer: "Image not found" }, { path: "/media/99/usage", status: 404, answer: "Image not found" }, { path: "/media/99/variants", status: 404, answer: "Image not found" });
    await show(viewer, <MediaItemView id="99" />);
    expect(host.querySelector('[role="alert"]')!.textContent).toBe("Image not found");
  });
});

// Buttons by their text, as a person finds them.
function button(text: string): HTMLButtonElement {
  const b = [...host.querySelectorAll("button")].find((x) => x.textContent === text);
  if (!b) throw new Error(`no button ${text}: ${[...host.querySelectorAll("button")].map((x) => x.textContent).join(" | ")}`);
  return b as HTMLButtonElement;
}

async function click(text: string) {
  await act(async () => button(text).click());
  for (let i = 0; i < 10; i++) await act(async () => {});
}

const remover = me([
  { key: "media.view", scope: "all" },
  { key: "media.delete", scope: "all" },
]);
const libraryOf = (items: LibraryItem[]) => ({ items, total: items.length, page: 1, size: 25, counts: { all: items.length, unused: 0, duplicates: 1 } });

describe("merging copies", () => {
  const hash = "b".repeat(64);
  const older = { ...item, id: 7, filename: "ridge.png", sha256: hash, used_in: 1, created_at: "2027-01-01T00:00:00Z" };
  const copy = { ...item, id: 9, filename: "ridge-copy.png", sha256: hash, used_in: 0, created_at: "2027-01-02T00:00:00Z" };

  it("merges the copies of one image into the most used one after a confirmation", async () => {
    history.replaceState(null, "", `/media?filter=duplicates&hash=${hash}`);
    expected.push({ path: `/media/?hash=${hash}&filter=duplicates`, answer: libraryOf([copy, older]) });
    await show(remover, <MediaLibrary />);
    const keep = [...host.querySelectorAll<HTMLInputElement>('input[name="merge-keep"]')].map((r) => [r.parentElement!.textContent, r.checked]);
    expect(keep).toEqual([
      ["ridge-copy.png (unused)", false],
      ["ridge.png (used in 1 place)", true],
    ]);
    await click("Merge 1 copy…");
    expect(host.querySelector('[aria-label="Confirm the merge"]')!.textContent).toContain("Merge ridge-copy.png into ridge.png?");
    expected.push(
      {
        method: "POST",
        path: "/media/merge",
        body: { keep_id: 7, merge_ids: [9] },
        answer: { articles_updated: 2, sites_updated: 0, authors_updated: 1, merged: 1 },
      },
      { path: `/media/?hash=${hash}&filter=duplicates`, answer: libraryOf([{ ...older, duplicate: false }]) },
    );
    await click("Merge into ridge.png");
    expect(host.querySelector('[role="status"]')!.textContent).toBe("Merged 1 copy into ridge.png. Now using it: 2 articles, 1 author.");
    // One image left: nothing more to merge.
    expect(host.querySelector("#merge-title")).toBeNull();
  });

  it("merges ticked images into the chosen one and shows the server's refusal", async () => {
    history.replaceState(null, "", "/media");
    expected.push({ path: "/media/", answer: libraryOf([copy, older, { ...item, id: 3, filename: "other.png" }]) });
    await show(remover, <MediaLibrary />);
    expect(host.querySelector("#merge-title")).toBeNull();
    const tick = async (name: string) => {
      await act(async () => host.querySelector<HTMLInputElement>(`input[aria-label="Select ${name}"]`)!.click());
    };
    await tick("ridge.png");
    expect(host.textContent).toContain("Choose at least two identical images to merge.");
    await tick("other.png");
    expect(host.textContent).toContain("Only identical copies of one image can be merged.");
    await tick("other.png");
    await tick("ridge-copy.png");
    await act(async () => host.querySelectorAll<HTMLInputElement>('input[name="merge-keep"]')[0].click());
    await click("Merge 1 copy…");
    expected.push({
      method: "POST",
      path: "/media/merge",
      body: { keep_id: 9, merge_ids: [7] },
      status: 409,
      answer: "Some of the images to merge changed. Refresh and try again.",
    });
    await click("Merge into ridge-copy.png");
    expect(host.querySelector('[role="alert"]')!.textContent).toBe("Some of the images to merge changed. Refresh and try again.");
  });

  it("offers no merge, selection or purge without media.delete over the whole library", async () => {
    history.replaceState(null, "", `/media?hash=${hash}`);
    expected.push({ path: `/media/?hash=${hash}`, answer: libraryOf([copy, older]) });
    await show(me([{ key: "media.view", scope: "all" }, { key: "media.delete", scope: "own" }]), <MediaLibrary />);
    expect(host.querySelector("#merge-title")).toBeNull();
    expect(host.querySelector('input[type="checkbox"]')).toBeNull();
    expect(host.querySelector("#purge-title")).toBeNull();
  });
});

describe("deleting an image", () => {
  const usage = [{ type: "article", id: 4, title: "Ridge", published: true, fields: ["cover"], story_id: 2, lang: "en" }];
  const open = () => [
    { path: "/media/41", answer: item },
    { path: "/media/41/usage", answer: usage },
    { path: "/media/41/variants", answer: { unsupported: null, items: [] } },
  ];

  it("lists the places that use it before deleting", async () => {
    expected.push(...open());
    await show(remover, <MediaItemView id="41" />);
    await click("Delete this image…");
    const confirm = host.querySelector('[aria-label="Confirm the deletion"]')!;
    expect(confirm.textContent).toContain(deleteWarning(usage));
    expect(confirm.querySelector("li")!.textContent).toBe("Article “Ridge” (en), online: cover image");
    expected.push({ method: "DELETE", path: "/media/41", status: 204, answer: "" });
    await click("Delete north-wall.jpg");
    expect(host.querySelector("h1")!.textContent).toBe("Image deleted");
    expect(host.querySelector('[role="status"]')!.textContent).toBe("north-wall.jpg was deleted.");
  });

  it("shows a refusal in the server's words and keeps the image", async () => {
    expected.push(...open());
    await show(remover, <MediaItemView id="41" />);
    await click("Delete this image…");
    expected.push({ method: "DELETE", path: "/media/41", status: 409, answer: "Another change is running on this site. Please try again." });
    await click("Delete north-wall.jpg");
    expect(host.querySelector('[role="alert"]')!.textContent).toBe("Another change is running on this site. Please try again.");
    expect(host.querySelector("h1")!.textContent).toBe("north-wall.jpg");
  });

  it.each([
    [[], "This image is not used anywhere. Deleting it can't be undone."],
    [usage, /^This image is used in 1 place\. Covers/],
  ])("deleteWarning %#", (u, want) => {
    if (typeof want === "string") expect(deleteWarning(u)).toBe(want);
    else expect(deleteWarning(u)).toMatch(want);
  });
});

describe("the duplicate purge", () => {
  const settings = {
    auto_purge_enabled: false,
    auto_purge_interval_days: 30,
    last_purge_at: null,
    last_purge_merged: 0,
    last_purge_articles_updated: 0,
    enabled_at: null,
    next_purge_at: null,
  };
  const preview = {
    groups: 1,
    copies: 2,
    articles: 1,
    list: [{ keep_id: 7, filename: "ridge.png", url: "/static/uploadedImages/r.png", used_in: 3, merged: 2 }],
    more: 0,
    fingerprint: "f".repeat(64),
  };
  const owner = me([
    { key: "media.view", scope: "all" },
    { key: "media.delete", scope: "all" },
    { key: "settings.view", scope: "all" },
    { key: "settings.edit_general", scope: "all" },
  ]);

  async function openPurge(who: Me, first: Answer[]) {
    history.replaceState(null, "", "/media");
    expected.push({ path: "/media/", answer: libraryOf([]) });
    await show(who, <MediaLibrary />);
    expected.push(...first);
    await click("Show the duplicate purge");
  }

  it("saves the settings and shows the server's refusal of an interval", async () => {
    await openPurge(owner, [{ path: "/media/purge-settings", answer: settings }]);
    expect(host.textContent).toContain("None: the automatic purge is off");
    const days = host.querySelector<HTMLInputElement>("#purge-days")!;
    await act(async () => {
      host.querySelector<HTMLInputElement>('form[aria-label="Automatic purge"] input[type="checkbox"]')!.click();
      // A cleared field: the page's own checks let it through, the server's
      // refusal says what it wants.
      days.value = "";
      days.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expected.push({
      method: "PATCH",
      path: "/media/purge-settings",
      body: { auto_purge_enabled: true, auto_purge_interval_days: 0 },
      status: 400,
      answer: "Enter a whole number of days between 1 and 365.",
    });
    await click("Save purge settings");
    expect(host.querySelector('[role="alert"]')!.textContent).toBe("Enter a whole number of days between 1 and 365.");
    await act(async () => {
      days.value = "7";
      days.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expected.push({
      method: "PATCH",
      path: "/media/purge-settings",
      body: { auto_purge_enabled: true, auto_purge_interval_days: 7 },
      answer: { ...settings, auto_purge_enabled: true, auto_purge_interval_days: 7, enabled_at: "2027-01-01T00:00:00Z", next_purge_at: "2027-01-08T00:00:00Z" },
    });
    await click("Save purge settings");
    expect(host.querySelector('[role="status"]')!.textContent).toBe("Purge settings saved.");
    expect(host.textContent).not.toContain("None: the automatic purge is off");
  });

  it("runs the previewed purge with its fingerprint and reports the counts", async () => {
    await openPurge(owner, [{ path: "/media/purge-settings", answer: settings }]);
    expected.push({ path: "/media/purge-preview", answer: preview });
    await click("Preview the purge");
    const region = host.querySelector('[aria-label="Purge now"]')!;
    expect(region.textContent).toContain("1 image with 2 copies; 1 article will be changed.");
    expect(region.querySelector("li")!.textContent).toBe("ridge.png keeps its place and takes over 2 copies (used in 3 places)");
    expected.push(
      {
        method: "POST",
        path: "/media/purge",
        body: { fingerprint: preview.fingerprint },
        answer: { groups_total: 1, groups_purged: 1, merged: 2, articles_updated: 1, sites_updated: 0, authors_updated: 0, failed_groups: 0 },
      },
      { path: "/media/", answer: libraryOf([]) },
    );
    await click("Purge 2 copies");
    expect(region.querySelector('[role="status"]')!.textContent).toBe("Purged 1 of 1 group: merged 2 copies, updated 1 article, 0 sites and 0 authors.");
  });

  it("says when a purge is already running, and offers only what the rights allow", async () => {
    // Purging without the settings rights: no settings are read.
    await openPurge(remover, []);
    expect(host.querySelector('form[aria-label="Automatic purge"]')).toBeNull();
    expected.push({ path: "/media/purge-preview", answer: preview });
    await click("Preview the purge");
    expected.push({ method: "POST", path: "/media/purge", status: 409, answer: "A purge is already running." });
    await click("Purge 2 copies");
    expect(host.querySelector('[role="alert"]')!.textContent).toBe("A purge is already running.");
    render(null, host);
    // Reading the settings without purging or changing them.
    await openPurge(me([{ key: "media.view", scope: "all" }, { key: "settings.view", scope: "all" }]), [{ path: "/media/purge-settings", answer: settings }]);
    expect(host.querySelector('[aria-label="Purge now"]')).toBeNull();
    expect(host.querySelector<HTMLFieldSetElement>('form[aria-label="Automatic purge"] fieldset')!.disabled).toBe(true);
    expect([...host.querySelectorAll("button")].some((b) => b.textContent === "Save purge settings")).toBe(false);
  });
});
