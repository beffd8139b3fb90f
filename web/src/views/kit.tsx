import type { ComponentChildren } from "preact";
import { useEffect, useId, useLayoutEffect, useRef, useState } from "preact/hooks";
import { ApiError, explain } from "../api";
import { registerLeaveGuard } from "../guard";
import { bringIntoSight, ErrorNote, errorMessage, Loading } from "../ui";

// What the administration views share: a load that can be repeated, actions
// that report their outcome in one status line, dialogs that ask first, and
// the words for counts and languages.

export { explain };

export function explainError(e: unknown): string {
  return explain(errorMessage(e));
}

// Sends a form; a refusal that belongs to one of its fields (`fields` maps
// the server's code to the field) goes to `onField` in words, to be shown
// beside that field, and gives null instead of the view's refusal line.
export async function sendForm<T>(send: () => Promise<T>, fields: Record<string, string>, onField: (field: string, words: string) => void): Promise<T | null> {
  try {
    return await send();
  } catch (e) {
    const code = e instanceof ApiError ? e.message.trim() : "";
    if (!(code in fields)) throw e;
    onField(fields[code], explain(code));
    return null;
  }
}

// Loads once on mount and again whenever `reload` is called or a dependency
// changes.
export function useLoad<T>(load: () => Promise<T>, deps: unknown[] = []) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    load()
      .then((d) => {
        if (!live) return;
        setData(d);
        setError(null);
      })
      .catch((e) => live && setError(explainError(e)));
    return () => {
      live = false;
    };
  }, [...deps, tick]);
  return { data, error, reload: () => setTick((t) => t + 1), setData };
}

// One status line for a view: the last action's outcome or refusal. `run`
// gives nothing when the action failed, and true for a success without a
// body (a deletion), so callers test its result plainly.
export function useActions() {
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  async function run<T>(action: () => Promise<T>, done: (r: T) => string | null): Promise<([T] extends [void | undefined] ? true : T) | undefined> {
    setBusy(true);
    setNote(null);
    setError(null);
    try {
      const r = await action();
      setNote(done(r));
      return (r ?? true) as [T] extends [void | undefined] ? true : T;
    } catch (e) {
      setError(explainError(e));
      return undefined;
    } finally {
      setBusy(false);
    }
  }
  return { note, error, busy, run, setError, setNote };
}

// A refusal stays where it belongs and is scrolled to; an outcome ("Saved.")
// floats at the foot of the window, where it is seen wherever the button
// was, and lets clicks through.
export function Outcome(props: { note: string | null; error: string | null }) {
  return (
    <>
      <ErrorNote error={props.error} />
      {props.note && (
        <p role="status" class="ok toast">
          {props.note}
        </p>
      )}
    </>
  );
}

// Gives every body cell the name of its column, which the phone's cards show
// beside the value, and which stays right when rows come and go.
function labelCells(table: HTMLTableElement) {
  const heads: string[] = [];
  for (const th of Array.from(table.tHead?.rows[0]?.cells ?? [])) for (let i = 0; i < th.colSpan; i++) heads.push((th.textContent ?? "").trim());
  for (const body of Array.from(table.tBodies))
    for (const row of Array.from(body.rows)) {
      let column = 0;
      for (const cell of Array.from(row.cells)) {
        const name = heads[column] ?? "";
        if (name === "") cell.removeAttribute("data-label");
        else if (cell.getAttribute("data-label") !== name) cell.setAttribute("data-label", name);
        column += cell.colSpan;
      }
    }
}

// The one list of rows every view uses. On a wide screen it is a table; on a
// phone each row becomes a card: its first cell (or the cell of class
// "card-title") is the card's title, its actions (the cell of class
// "actions") come right after it and every other
// cell carries its column's name, so nothing sits off to the side. A table
// still wider than its box (a narrow window that is no phone) says that it
// scrolls sideways and can be scrolled from the keyboard.
export function ListTable(props: { children: ComponentChildren; label?: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [scrolls, setScrolls] = useState(false);
  const hint = useId();
  useLayoutEffect(() => {
    const el = box.current!;
    const table = el.querySelector("table")!;
    const measure = () => setScrolls(el.scrollWidth > el.clientWidth + 1);
    labelCells(table);
    measure();
    // Attributes set here are no child-list change, so this never feeds itself.
    const rows = new MutationObserver(() => {
      labelCells(table);
      measure();
    });
    rows.observe(table, { childList: true, subtree: true, characterData: true });
    const sizes = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    sizes?.observe(el);
    sizes?.observe(table);
    return () => {
      rows.disconnect();
      sizes?.disconnect();
    };
  }, []);
  return (
    <>
      {scrolls && (
        <p id={hint} class="muted scroll-hint">
          Scroll sideways for more columns →
        </p>
      )}
      <div
        ref={box}
        class={"table-scroll" + (scrolls ? " scrolls" : "")}
        tabIndex={scrolls ? 0 : undefined}
        role={scrolls ? "region" : undefined}
        aria-label={scrolls ? (props.label ?? "Table") : undefined}
        aria-describedby={scrolls ? hint : undefined}
      >
        <table class="list cards">{props.children}</table>
      </div>
    </>
  );
}

// Filters that fold behind one button on a phone, where they would fill the
// first screen; a wide screen always shows them and no button. `set` counts
// the filters that differ from their defaults, so the folded button says
// that some apply.
export function FilterFold(props: { label: string; set: number; children: ComponentChildren }) {
  const [open, setOpen] = useState(false);
  const id = useId();
  return (
    <div class={"fold" + (open ? " open" : "")}>
      <button type="button" class="secondary fold-button" aria-expanded={open} aria-controls={id} onClick={() => setOpen(!open)}>
        {props.label}
        {props.set > 0 ? ` (${props.set} set)` : ""}
      </button>
      <div id={id} class="fold-body">
        {props.children}
      </div>
    </div>
  );
}

export function Loaded<T>(props: { data: T | null; error: string | null; what: string; children: (d: T) => ComponentChildren }) {
  if (props.error) return <ErrorNote error={props.error} />;
  if (props.data === null) return <Loading what={props.what} />;
  return <>{props.children(props.data)}</>;
}

// A labelled control of a form whose value is a text. The hint is tied to
// the input as its description, so it stays out of the input's name.
export function TextInput(props: {
  label: string;
  value: string;
  onInput: (v: string) => void;
  type?: string;
  required?: boolean;
  placeholder?: string;
  hint?: string;
  disabled?: boolean;
  // A refusal of this field, shown beside it.
  error?: string | null;
}) {
  const id = useId();
  const described = [props.hint ? id + "-hint" : "", props.error ? id + "-error" : ""].filter(Boolean).join(" ");
  useEffect(() => {
    if (props.error) bringIntoSight(document.getElementById(id));
  }, [props.error]);
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <input
        id={id}
        type={props.type ?? "text"}
        value={props.value}
        required={props.required}
        placeholder={props.placeholder}
        disabled={props.disabled}
        aria-invalid={props.error ? true : undefined}
        aria-describedby={described || undefined}
        onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
      />
      {props.hint && (
        <small id={id + "-hint"} class="muted">
          {props.hint}
        </small>
      )}
      {props.error && (
        <small id={id + "-error"} class="error" role="alert">
          {props.error}
        </small>
      )}
    </div>
  );
}

export function Select(props: { label: string; value: string; onChange: (v: string) => void; options: [string, string][] }) {
  const id = useId();
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <select id={id} value={props.value} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
        {props.options.map(([v, l]) => (
          <option key={v} value={v}>
            {l}
          </option>
        ))}
      </select>
    </div>
  );
}

// A filter of a list's search form, its value kept in the address: the
// label wraps the control, as the forms' inline layout wants.
export function FilterSelect(props: { label: string; value: string; onChange: (v: string) => void; options: [string, string][] }) {
  return (
    <label>
      {props.label}
      <select value={props.value} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
        {props.options.map(([v, l]) => (
          <option key={v} value={v}>
            {l}
          </option>
        ))}
      </select>
    </label>
  );
}

export function Check(props: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label class="check">
      <input type="checkbox" checked={props.checked} onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)} />
      {props.label}
    </label>
  );
}

export function formatTime(iso: string | null | undefined): string {
  if (!iso) return "—";
  const d = new Date(iso);
  return isNaN(d.getTime()) ? iso : d.toLocaleString();
}

export function bytes(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n;
  let i = -1;
  do {
    v /= 1024;
    i++;
  } while (v >= 1024 && i < units.length - 1);
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

// The one in-app modal dialog. The page's own <dialog> keeps the focus
// inside it and closes on Escape, which counts as a cancel; once closed, the
// focus goes back to what opened it.
export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren; class?: string }) {
  const ref = useRef<HTMLDialogElement>(null);
  const id = useId();
  useEffect(() => {
    const d = ref.current!;
    const opener = document.activeElement as HTMLElement | null;
    // Without showModal (an older engine, a test document) the dialog is
    // still shown, only not modal.
    if (typeof d.showModal === "function") {
      if (!d.open) d.showModal();
    } else d.setAttribute("open", "");
    return () => {
      if (d.open && typeof d.close === "function") d.close();
      opener?.focus?.();
    };
  }, []);
  return (
    <dialog
      ref={ref}
      class={"dialog" + (props.class ? " " + props.class : "")}
      aria-labelledby={id}
      onCancel={(e) => {
        e.preventDefault();
        props.onClose();
      }}
    >
      <h2 id={id}>{props.title}</h2>
      {props.children}
    </dialog>
  );
}

export interface Question {
  title: string;
  body?: ComponentChildren;
  // The confirming button's label, naming what it does ("Revoke Deploy bot").
  confirm: string;
  cancel?: string;
  // Most questions come before something that cannot be undone; one that
  // does not says danger: false.
  danger?: boolean;
}

// One text asked for; null when the dialog is cancelled.
export interface PromptOptions {
  title: string;
  label: string;
  value: string;
  confirm: string;
  hint?: string;
  type?: string;
}

function PromptDialog(props: PromptOptions & { onAnswer: (value: string | null) => void }) {
  const [value, setValue] = useState(props.value);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const id = useId();
  return (
    <Dialog title={props.title} onClose={() => props.onAnswer(null)}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          props.onAnswer(value);
        }}
      >
        <div class="field">
          <label for={id}>{props.label}</label>
          <input
            ref={input}
            id={id}
            type={props.type ?? "text"}
            value={value}
            aria-describedby={props.hint ? id + "-hint" : undefined}
            onInput={(e) => setValue((e.target as HTMLInputElement).value)}
          />
          {props.hint && (
            <small id={id + "-hint"} class="muted">
              {props.hint}
            </small>
          )}
        </div>
        <div class="actions dialog-actions">
          <button type="submit">{props.confirm}</button>
          <button type="button" class="secondary" onClick={() => props.onAnswer(null)}>
            Cancel
          </button>
        </div>
      </form>
    </Dialog>
  );
}

// Asks in the page, from code that awaits the answer: `ask` resolves true
// once the confirming button is pressed, false on Cancel or Escape; `first`
// runs an action only after a yes; `prompt` resolves the text or null. The
// view renders `dialog` somewhere.
export function useDialogs() {
  const [open, setOpen] = useState<preact.JSX.Element | null>(null);
  const ask = (q: Question) =>
    new Promise<boolean>((resolve) => {
      const answer = (yes: boolean) => {
        setOpen(null);
        resolve(yes);
      };
      setOpen(
        <Dialog title={q.title} onClose={() => answer(false)}>
          {q.body && <div class="dialog-body">{q.body}</div>}
          <div class="actions dialog-actions">
            <button type="button" class={q.danger === false ? undefined : "danger"} onClick={() => answer(true)}>
              {q.confirm}
            </button>
            {/* The safe answer has the focus first. */}
            <button type="button" class="secondary" autoFocus onClick={() => answer(false)}>
              {q.cancel ?? "Cancel"}
            </button>
          </div>
        </Dialog>,
      );
    });
  const first = (q: Question, then: () => unknown) => void ask(q).then((yes) => yes && then());
  const prompt = (o: PromptOptions) =>
    new Promise<string | null>((resolve) =>
      setOpen(
        <PromptDialog
          {...o}
          onAnswer={(v) => {
            setOpen(null);
            resolve(v);
          }}
        />,
      ),
    );
  return { ask, first, prompt, dialog: open };
}

// Keeps a view with unsaved edits from being left unasked. `dirty` is read
// when the user tries to leave, so it should read refs, not a render's state.
export function useLeaveGuard(dirty: () => boolean, what = "Your changes have not been saved.") {
  const dialogs = useDialogs();
  const check = useRef(dirty);
  check.current = dirty;
  useEffect(
    () =>
      registerLeaveGuard({
        dirty: () => check.current(),
        ask: () => dialogs.ask({ title: "Leave without saving?", body: <p>{what} Leaving now discards them.</p>, confirm: "Leave and discard", cancel: "Stay" }),
      }),
    [],
  );
  return dialogs.dialog;
}

const pluralRules = new Intl.PluralRules("en");

// "1 key", "2 keys": the count and the word in the form the count takes.
// `many` is needed only where the plural is not the word and an "s".
export function count(n: number, one: string, many = one + "s"): string {
  return `${n.toLocaleString("en")} ${pluralRules.select(n) === "one" ? one : many}`;
}

let languageNames: Intl.DisplayNames | null | undefined;

// The English name of a language tag, or null where the browser knows none.
export function languageName(tag: string): string | null {
  if (!tag) return null;
  try {
    languageNames ??= new Intl.DisplayNames(["en"], { type: "language", fallback: "none" });
    const name = languageNames.of(tag);
    return name && name.toLowerCase() !== tag.toLowerCase() ? name : null;
  } catch {
    // An engine without DisplayNames, or a tag it cannot read.
    return null;
  }
}

// "German (de)": the language's English name beside its tag, or the tag
// alone where the browser knows no name for it.
export function languageLabel(tag: string): string {
  if (!tag) return "no language";
  const name = languageName(tag);
  return name ? `${name} (${tag})` : tag;
}
