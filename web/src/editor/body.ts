import { Editor, type Extensions } from "@tiptap/core";
import Image from "@tiptap/extension-image";
import TextAlign from "@tiptap/extension-text-align";
import StarterKit from "@tiptap/starter-kit";

// What an article body may hold is what the server's body converter reads
// back into Markdown and blocks: headings, paragraphs (with alignment), lists,
// quotes, code blocks, rules and images; bold, italic, code and links. Marks
// it would drop (strike, underline) are not offered.
export function bodyExtensions(): Extensions {
  return [
    StarterKit.configure({
      strike: false,
      underline: false,
      link: {
        openOnClick: false,
        autolink: true,
        protocols: ["http", "https", "mailto", "tel"],
        defaultProtocol: "https",
        HTMLAttributes: { rel: null, target: null },
      },
    }),
    Image.configure({ inline: false }),
    TextAlign.configure({ types: ["heading", "paragraph"], alignments: ["left", "center", "right", "justify"] }),
  ];
}

// The editor's own empty document; the stored form of "no body" is "".
const emptyDocument = "<p></p>";

export function createBodyEditor(element: HTMLElement, html: string, onChange: (html: string) => void, label = "Body") {
  const editor = new Editor({
    element,
    extensions: bodyExtensions(),
    content: html,
    editorProps: { attributes: { role: "textbox", "aria-multiline": "true", "aria-label": label, class: "prose" } },
    onUpdate: ({ editor }) => onChange(bodyHTML(editor)),
  });
  return editor;
}

export function bodyHTML(editor: Editor): string {
  const html = editor.getHTML();
  return html === emptyDocument ? "" : html;
}
