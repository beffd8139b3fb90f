import { render } from "preact";
import { act } from "preact/test-utils";
import { useState } from "preact/hooks";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { navigate } from "./router";
import { useLeaveGuard } from "./views/kit";

let host: HTMLElement;
let setDirty: (v: boolean) => void;

function Guarded() {
  const [dirty, set] = useState(false);
  setDirty = set;
  const ref = { dirty };
  return <div>{useLeaveGuard(() => ref.dirty)}</div>;
}

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => {});
}

const answer = async (name: string) => {
  const b = [...host.querySelectorAll("dialog button")].find((x) => x.textContent === name) as HTMLButtonElement;
  await act(async () => b.click());
  await settle();
};

const unloadAsks = () => {
  const e = new Event("beforeunload", { cancelable: true });
  window.dispatchEvent(e);
  return e.defaultPrevented;
};

beforeEach(async () => {
  history.replaceState(null, "", "/articles/5");
  host = document.createElement("div");
  document.body.append(host);
  await act(async () => render(<Guarded />, host));
});

afterEach(() => {
  render(null, host);
  host.remove();
});

describe("leaving a view with unsaved edits", () => {
  it("goes at once when nothing is unsaved, and the unload asks nothing", async () => {
    navigate("/articles");
    await settle();
    expect(location.pathname).toBe("/articles");
    expect(host.querySelector("dialog")).toBeNull();
    expect(unloadAsks()).toBe(false);
  });

  it("asks in the page, stays on Stay and goes on Leave", async () => {
    await act(async () => setDirty(true));
    expect(unloadAsks()).toBe(true);
    navigate("/media");
    await settle();
    expect(host.querySelector("dialog")!.textContent).toContain("Leave without saving?");
    expect(location.pathname).toBe("/articles/5");
    await answer("Stay");
    expect(host.querySelector("dialog")).toBeNull();
    expect(location.pathname).toBe("/articles/5");
    navigate("/media");
    await settle();
    await answer("Leave and discard");
    expect(location.pathname).toBe("/media");
  });

  it("puts the address back after a step back and asks", async () => {
    navigate("/articles/6");
    await settle();
    await act(async () => setDirty(true));
    history.replaceState(null, "", "/articles");
    window.dispatchEvent(new PopStateEvent("popstate"));
    await settle();
    expect(location.pathname).toBe("/articles/6");
    await answer("Stay");
    expect(location.pathname).toBe("/articles/6");
  });
});
