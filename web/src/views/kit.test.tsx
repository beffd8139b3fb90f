import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useDialogs } from "./kit";

// The in-app question: what it says, what each way out answers, and where
// the keyboard goes afterwards.

let host: HTMLElement;
const answers: boolean[] = [];

function Asker() {
  const { ask, dialog } = useDialogs();
  return (
    <>
      <button type="button" onClick={() => void ask({ title: "Revoke Build?", body: <p>Requests with bk_12… are refused.</p>, confirm: "Revoke Build" }).then((a) => answers.push(a))}>
        Revoke…
      </button>
      {dialog}
    </>
  );
}

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  answers.length = 0;
  act(() => render(<Asker />, host));
});

afterEach(() => {
  render(null, host);
  host.remove();
});

const button = (name: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === name)!;

async function open() {
  const opener = button("Revoke…");
  opener.focus();
  await act(() => opener.click());
  const d = host.querySelector("dialog")!;
  expect(d.open).toBe(true);
  expect(document.getElementById(d.getAttribute("aria-labelledby")!)!.textContent).toBe("Revoke Build?");
  expect(d.textContent).toContain("Requests with bk_12… are refused.");
  // The browser moves the focus into a modal dialog; jsdom does not.
  button("Cancel").focus();
  return { opener, d };
}

describe("the in-app confirmation", () => {
  it.each<[string, (d: HTMLDialogElement) => void, boolean]>([
    ["the confirming button", () => button("Revoke Build").click(), true],
    ["Cancel", () => button("Cancel").click(), false],
    // Escape makes the browser fire "cancel" at a modal dialog.
    ["Escape", (d) => d.dispatchEvent(new Event("cancel", { cancelable: true })), false],
  ])("answers through %s and gives the keyboard back to the opener", async (_, leave, answer) => {
    const { opener, d } = await open();
    await act(async () => leave(d));
    expect(answers).toEqual([answer]);
    expect(host.querySelector("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
