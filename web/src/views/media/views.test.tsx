import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Grant, Me } from "../../api";
import { SessionContext } from "../../session";
import MediaItemView from "./item";
import MediaLibrary from "./library";
import type { LibraryItem } from "./library-types";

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
    for (let i = 0; i < 5; i++) await act(async () => {});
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
