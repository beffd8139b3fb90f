import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Me } from "./api";
import { SessionContext } from "./session";
import { Shell } from "./shell";
import { useLeaveGuard } from "./views/kit";

let host: HTMLElement;
afterEach(() => {
  render(null, host);
  host.remove();
});

function shellFor(me: Me) {
  host = document.createElement("div");
  document.body.append(host);
  act(() => {
    render(
      <SessionContext.Provider value={{ me, reload: async () => {} }}>
        <Shell>
          <p>view</p>
        </Shell>
      </SessionContext.Provider>,
      host,
    );
  });
  const nav = host.querySelector('nav[aria-label="Main"]')!;
  return [...nav.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href"), a.getAttribute("aria-current")]);
}

const base: Me = {
  id: 7,
  username: "grace",
  email: "grace@example.com",
  is_verified: true,
  created_at: "",
  updated_at: "",
  display_name: null,
  pending_email: null,
  access: { role: { id: 2, name: "Writer", built_in: true, locked: false }, permissions: [], role_assigned_by: null },
};

describe("the shell's navigation", () => {
  it("links the views the account may open and marks the current one", () => {
    history.replaceState(null, "", "/");
    expect(shellFor(base)).toEqual([
      ["Home", "/", "page"],
      ["Profile", "/profile", null],
    ]);
    render(null, host);
    host.remove();
    history.replaceState(null, "", "/profile");
    expect(shellFor(base)).toEqual([
      ["Home", "/", null],
      ["Profile", "/profile", "page"],
    ]);
  });

  it("offers no view before the account is verified", () => {
    expect(shellFor({ ...base, is_verified: false })).toEqual([]);
  });

  it("folds behind the menu button, which Escape closes with the keyboard left on it", () => {
    history.replaceState(null, "", "/");
    shellFor(base);
    const button = host.querySelector<HTMLButtonElement>('button[aria-controls="main-menu"]')!;
    const menu = host.querySelector("#main-menu")!;
    expect([button.textContent, button.getAttribute("aria-expanded"), menu.className]).toEqual(["Menu", "false", "menu"]);
    act(() => button.click());
    expect([button.textContent, button.getAttribute("aria-expanded"), menu.className]).toEqual(["Close menu", "true", "menu open"]);
    act(() => {
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    });
    expect([button.getAttribute("aria-expanded"), menu.className]).toEqual(["false", "menu"]);
    expect(document.activeElement).toBe(button);
  });

  it("asks a view with unsaved edits once before signing out, and signs out on Leave", async () => {
    history.replaceState(null, "", "/articles/5");
    const sent: string[] = [];
    vi.stubGlobal("fetch", async (url: string) => {
      sent.push(url);
      return new Response(null, { status: 204 });
    });
    const Unsaved = () => <div>{useLeaveGuard(() => true)}</div>;
    host = document.createElement("div");
    document.body.append(host);
    await act(async () => {
      render(
        <SessionContext.Provider value={{ me: base, reload: async () => {} }}>
          <Shell>
            <Unsaved />
          </Shell>
        </SessionContext.Provider>,
        host,
      );
    });
    const settle = async () => {
      for (let i = 0; i < 5; i++) await act(async () => {});
    };
    const button = (name: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === name)!;
    await act(async () => button("Sign out").click());
    await settle();
    expect(host.querySelectorAll("dialog").length).toBe(1);
    await act(async () => button("Stay").click());
    await settle();
    expect([sent, location.pathname]).toEqual([[], "/articles/5"]);
    await act(async () => button("Sign out").click());
    await settle();
    await act(async () => button("Leave and discard").click());
    await settle();
    expect([sent, location.pathname, host.querySelectorAll("dialog").length]).toEqual([["/v1/auth/logout"], "/", 0]);
    vi.unstubAllGlobals();
  });
});
