import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { httpsAddress, UpdateBox } from "./settings";

// The update box against the status the server answers: the release feed's
// page address is outside input, made a link only when it is https.

let host: HTMLElement;

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
});

afterEach(() => {
  render(null, host);
  host.remove();
  vi.unstubAllGlobals();
});

function status(releaseURL: string | null) {
  return {
    current: "1.4.0",
    latest: "1.5.0",
    available: true,
    release_url: releaseURL,
    notes: null,
    checked_at: "2027-01-02T00:00:00Z",
    can_apply: false,
    state: "idle",
    progress: null,
  };
}

async function show(releaseURL: string | null) {
  vi.stubGlobal("fetch", async (url: string) => {
    expect(url).toBe("/v1/system/update");
    return new Response(JSON.stringify(status(releaseURL)), { headers: { "Content-Type": "application/json" } });
  });
  await act(async () => render(<UpdateBox canApply={false} />, host));
  for (let i = 0; i < 10 && !host.querySelector("dl"); i++) await act(async () => {});
  expect(host.querySelector("dl")).not.toBeNull();
}

describe("the release page link", () => {
  it.each([
    ["an https address", "https://releases.example/kestrune/1.5.0", "https://releases.example/kestrune/1.5.0"],
    ["a script", "javascript:alert(1)", null],
    ["a plain-http page", "http://releases.example/1.5.0", null],
    ["a data address", "data:text/html,<p>hi</p>", null],
    ["no address", null, null],
    ["text that is no address", "releases/1.5.0", null],
  ])("for %s", async (_, given, linked) => {
    expect(httpsAddress(given)).toBe(linked);
    await show(given);
    const links = [...host.querySelectorAll("a")];
    expect(links.map((a) => a.getAttribute("href"))).toEqual(linked ? [linked] : []);
  });
});
