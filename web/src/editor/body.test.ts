import { afterEach, describe, expect, it } from "vitest";
import { bodyHTML, createBodyEditor } from "./body";
import type { Editor } from "@tiptap/core";

let editors: Editor[] = [];
afterEach(() => {
  editors.forEach((e) => e.destroy());
  editors = [];
});

function open(html: string, onChange: (h: string) => void = () => {}) {
  const host = document.createElement("div");
  document.body.append(host);
  const e = createBodyEditor(host, html, onChange);
  editors.push(e);
  return e;
}

describe("body editor HTML", () => {
  // Bodies as the editor writes them come back unchanged, so opening and
  // saving an article never rewrites it.
  const stable = [
    "",
    "<p>Plain text</p>",
    '<h2>Title</h2><p style="text-align: center;">Centred <strong>bold</strong> and <em>italic</em> and <code>x()</code></p>',
    '<p>A <a href="https://example.com/a?b=1&amp;c=2">link</a></p>',
    "<ul><li><p>one</p></li><li><p>two</p><ol><li><p>nested</p></li></ol></li></ul>",
    "<blockquote><p>quoted</p></blockquote><hr>",
    '<pre><code class="language-js">let a = 1 &lt; 2;\n</code></pre>',
    '<img src="/images/a1b2.webp" alt="A kestrel"><p>after</p>',
    "<p>line<br>break</p>",
  ];
  for (const html of stable) {
    it(`keeps ${html || "the empty body"}`, () => {
      expect(bodyHTML(open(html))).toBe(html);
    });
  }

  // What the body converter cannot read back is taken apart on load.
  const normalised: [string, string][] = [
    ["<p>a <s>struck</s> <u>under</u></p>", "<p>a struck under</p>"],
    ['<p><a href="javascript:alert(1)">x</a></p>', "<p>x</p>"],
    ["<script>alert(1)</script><p>kept</p>", "<p>kept</p>"],
    ["bare text", "<p>bare text</p>"],
  ];
  for (const [input, want] of normalised) {
    it(`turns ${input} into ${want}`, () => {
      expect(bodyHTML(open(input))).toBe(want);
    });
  }

  it("reports each edit as the stored HTML", () => {
    const seen: string[] = [];
    const e = open("<p>start</p>", (h) => seen.push(h));
    e.chain().selectAll().toggleBold().run();
    expect(seen.at(-1)).toBe("<p><strong>start</strong></p>");
    e.commands.setContent("", { emitUpdate: true });
    expect(seen.at(-1)).toBe("");
  });
});
