import type { Editor } from "@tiptap/core";
import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import { uploadImage } from "../upload";
import { useDialogs } from "../views/kit";
import { createBodyEditor } from "./body";

interface Tool {
  // The full name, said by assistive technology and shown as the tooltip.
  label: string;
  // What the button shows: a word where a symbol would say nothing, or a
  // letter everyone reads (B, I, H2).
  text: string;
  // A symbol before the word, for the eye only: "1." before "List" would
  // otherwise count as part of what the button shows.
  glyph?: string;
  run: (e: Editor) => void;
  active?: (e: Editor) => boolean;
}

const tools: Tool[] = [
  { label: "Bold", text: "B", run: (e) => e.chain().focus().toggleBold().run(), active: (e) => e.isActive("bold") },
  { label: "Italic", text: "I", run: (e) => e.chain().focus().toggleItalic().run(), active: (e) => e.isActive("italic") },
  { label: "Code", text: "Code", run: (e) => e.chain().focus().toggleCode().run(), active: (e) => e.isActive("code") },
  {
    label: "Heading 2",
    text: "H2",
    run: (e) => e.chain().focus().toggleHeading({ level: 2 }).run(),
    active: (e) => e.isActive("heading", { level: 2 }),
  },
  {
    label: "Heading 3",
    text: "H3",
    run: (e) => e.chain().focus().toggleHeading({ level: 3 }).run(),
    active: (e) => e.isActive("heading", { level: 3 }),
  },
  { label: "Bulleted list", text: "List", glyph: "•", run: (e) => e.chain().focus().toggleBulletList().run(), active: (e) => e.isActive("bulletList") },
  { label: "Numbered list", text: "List", glyph: "1.", run: (e) => e.chain().focus().toggleOrderedList().run(), active: (e) => e.isActive("orderedList") },
  { label: "Quote", text: "Quote", run: (e) => e.chain().focus().toggleBlockquote().run(), active: (e) => e.isActive("blockquote") },
  { label: "Code block", text: "Code block", run: (e) => e.chain().focus().toggleCodeBlock().run(), active: (e) => e.isActive("codeBlock") },
  { label: "Horizontal line", text: "Line", run: (e) => e.chain().focus().setHorizontalRule().run() },
  { label: "Align centre", text: "Centre", run: (e) => e.chain().focus().setTextAlign("center").run(), active: (e) => e.isActive({ textAlign: "center" }) },
];

// A button's name holds the word it shows, so someone who speaks the
// visible text to their computer reaches it: the full name where it holds
// the word already ("Bulleted list" for "List"), else the letter before it
// ("H2 Heading 2").
export function toolName(t: Pick<Tool, "label" | "text">): string {
  return t.text.length > 2 && t.label.toLowerCase().includes(t.text.toLowerCase()) ? t.label : `${t.text} ${t.label}`;
}

// The link's address is asked for in the page's own dialog; an empty
// address removes the link.
async function editLink(e: Editor, askText: ReturnType<typeof useDialogs>["prompt"]) {
  const current = e.getAttributes("link").href as string | undefined;
  const href = await askText({
    title: current ? "Edit the link" : "Add a link",
    label: "Link address",
    value: current ?? "https://",
    hint: "Leave it empty to remove the link.",
    confirm: current ? "Save the link" : "Add the link",
    type: "url",
  });
  if (href === null) {
    e.commands.focus();
    return;
  }
  const chain = e.chain().focus().extendMarkRange("link");
  if (href.trim() === "" || href.trim() === "https://") chain.unsetLink().run();
  else chain.setLink({ href: href.trim() }).run();
}

// The rich-text body editor. `value` is read once at mount; every edit is
// reported as the HTML the server stores. The toolbar works as soon as the
// editor exists, before the text has ever had the focus.
export function RichText(props: {
  value: string;
  onChange: (html: string) => void;
  label?: string;
  // Offers uploading an image into the body (needs the media upload permission).
  images?: boolean;
  // A reader without the right to edit sees the body but cannot change it.
  editable?: boolean;
  editorRef?: (e: Editor | null) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<Editor | null>(null);
  const [, refresh] = useReducer((n: number, _change?: unknown) => n + 1, 0);
  const picker = useRef<HTMLInputElement>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [uploadError, setUploadError] = useState<string | null>(null);
  const [inserted, setInserted] = useState<string | null>(null);
  const dialogs = useDialogs();
  const editable = props.editable ?? true;

  // The image's text is asked for before anything is uploaded, so a
  // cancel leaves nothing behind; an empty text marks it decorative.
  async function insertImage(file: File) {
    setUploadError(null);
    setInserted(null);
    const alt = await dialogs.prompt({
      title: "Describe the image",
      label: "Image text",
      value: "",
      hint: `What ${file.name} shows, for readers who cannot see it. Leave it empty for an image that is only decorative: screen readers then skip it, and the SEO check still lists it as an image without text.`,
      confirm: "Insert the image",
    });
    if (alt === null) {
      editor.current?.commands.focus();
      return;
    }
    setProgress(0);
    try {
      const item = await uploadImage(file, setProgress);
      editor.current?.chain().focus().setImage({ src: item.url, alt: alt.trim() }).run();
      if (alt.trim() === "") setInserted(`${file.name} was inserted as a decorative image, without text.`);
    } catch (e) {
      setUploadError((e as Error).message);
    }
    setProgress(null);
  }

  useEffect(() => {
    const e = createBodyEditor(host.current!, props.value, props.onChange, props.label);
    e.setEditable(editable, false);
    e.on("selectionUpdate", refresh);
    e.on("transaction", refresh);
    editor.current = e;
    props.editorRef?.(e);
    // The toolbar was drawn before the editor existed: draw it again.
    refresh(null);
    return () => {
      props.editorRef?.(null);
      e.destroy();
      editor.current = null;
    };
  }, []);

  // Switching it emits no update: the text itself did not change.
  useEffect(() => editor.current?.setEditable(editable, false), [editable]);

  const e = editor.current;
  const off = !e || !editable;
  return (
    <div class="richtext">
      <div role="toolbar" aria-label="Formatting" class="toolbar">
        {tools.map((t) => (
          <button
            key={t.label}
            type="button"
            class="tool"
            aria-label={toolName(t)}
            title={t.label}
            aria-pressed={t.active && e ? t.active(e) : undefined}
            disabled={off}
            // A pointer press keeps the focus in the text: otherwise the
            // focus sits on the button until the editor takes it back, and
            // a space typed meanwhile presses the button again.
            onMouseDown={(ev) => ev.preventDefault()}
            onClick={() => e && t.run(e)}
          >
            {/* Drawn by the style sheet, so it is neither read out nor taken
                for part of the button's visible name. */}
            {t.glyph && <span class="glyph" data-glyph={t.glyph} aria-hidden="true" />}
            {t.text}
          </button>
        ))}
        <button
          type="button"
          class="tool"
          aria-label="Link"
          title="Link"
          aria-pressed={e ? e.isActive("link") : undefined}
          disabled={off}
          onMouseDown={(ev) => ev.preventDefault()}
          onClick={() => e && void editLink(e, dialogs.prompt)}
        >
          Link
        </button>
        {props.images && (
          <>
            <button type="button" class="tool" disabled={off || progress !== null} onClick={() => picker.current?.click()}>
              Insert image
            </button>
            <input
              ref={picker}
              type="file"
              accept="image/*"
              hidden
              aria-label="Image to insert"
              onChange={(ev) => {
                const input = ev.target as HTMLInputElement;
                const file = input.files?.[0];
                input.value = "";
                if (file) void insertImage(file);
              }}
            />
          </>
        )}
      </div>
      {progress !== null && (
        <progress class="upload" max={1} value={progress} aria-label="Uploading the image">
          {Math.round(progress * 100)}%
        </progress>
      )}
      {inserted && (
        <p class="muted" role="status">
          {inserted}
        </p>
      )}
      {uploadError && (
        <p class="error" role="alert">
          {uploadError}
        </p>
      )}
      <div ref={host} class="editor-host" />
      {dialogs.dialog}
    </div>
  );
}
