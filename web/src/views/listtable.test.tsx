import { render } from "preact";
import { useState } from "preact/hooks";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, expect, it } from "vitest";
import { ListTable } from "./kit";

// The shared list: every body cell carries its column's name for the phone's
// cards, also in rows that come later; a cell under an empty heading carries
// none.

let host: HTMLElement;
let add: () => void;

function Keys() {
  const [names, setNames] = useState(["Build"]);
  add = () => setNames([...names, "Preview"]);
  return (
    <ListTable>
      <thead>
        <tr>
          <th scope="col">Name</th>
          <th scope="col" colSpan={2}>
            Used
          </th>
          <th scope="col" />
        </tr>
      </thead>
      <tbody>
        {names.map((n) => (
          <tr key={n}>
            <td>{n}</td>
            <td>today</td>
            <td>3 times</td>
            <td class="actions">
              <button type="button">Revoke {n}</button>
            </td>
          </tr>
        ))}
      </tbody>
    </ListTable>
  );
}

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
});

afterEach(() => {
  render(null, host);
  host.remove();
});

const labels = () => [...host.querySelectorAll("tbody tr")].map((tr) => [...tr.querySelectorAll("td")].map((td) => td.getAttribute("data-label")));

it("names each cell by its column, for rows added later too", async () => {
  await act(async () => render(<Keys />, host));
  expect(labels()).toEqual([["Name", "Used", "Used", null]]);
  await act(async () => add());
  // The observer runs after the change that added the row.
  await act(async () => {});
  expect(labels()).toEqual([
    ["Name", "Used", "Used", null],
    ["Name", "Used", "Used", null],
  ]);
  // A table that fits says nothing of scrolling and is no stop for the keyboard.
  expect(host.querySelector(".scroll-hint")).toBeNull();
  expect(host.querySelector(".table-scroll")!.hasAttribute("tabindex")).toBe(false);
});
