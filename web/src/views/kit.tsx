import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { ApiError, explain } from "../api";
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
  return { note, error, busy, run, setError };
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

// An in-app dialog: modal while open, closed by Escape or its own buttons,
// and focus goes back to what opened it.
export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren }) {
  const ref = useRef<HTMLDialogElement>(null);
  const id = useId();
  useEffect(() => {
    const d = ref.current!;
    const opener = document.activeElement as HTMLElement | null;
    if (typeof d.showModal === "function") d.showModal();
    else d.setAttribute("open", "");
    return () => {
      if (d.open && typeof d.close === "function") d.close();
      opener?.focus?.();
    };
  }, []);
  return (
    <dialog
      ref={ref}
      class="dialog"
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
  danger?: boolean;
}

// Asks before an action: `ask` resolves true once the confirming button is
// pressed, false on Cancel or Escape; the view renders `dialog` somewhere.
export function useConfirm() {
  const [open, setOpen] = useState<(Question & { answer: (yes: boolean) => void }) | null>(null);
  const ask = (q: Question) => new Promise<boolean>((answer) => setOpen({ ...q, answer }));
  const close = (yes: boolean) => {
    open?.answer(yes);
    setOpen(null);
  };
  const dialog = open && (
    <Dialog title={open.title} onClose={() => close(false)}>
      {open.body && <div class="dialog-body">{open.body}</div>}
      <div class="actions">
        <button type="button" class={open.danger === false ? undefined : "danger"} onClick={() => close(true)}>
          {open.confirm}
        </button>
        <button type="button" class="secondary" autoFocus onClick={() => close(false)}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
  // Runs `then` once the question is answered yes.
  const first = (q: Question, then: () => unknown) => void ask(q).then((yes) => yes && then());
  return { ask, dialog, first };
}

const pluralRules = new Intl.PluralRules("en");

// "1 key", "2 keys": the count and the word in the form the count takes.
// `many` is needed only where the plural is not the word and an "s".
export function count(n: number, one: string, many = one + "s"): string {
  return `${n.toLocaleString("en")} ${pluralRules.select(n) === "one" ? one : many}`;
}

let languageNames: Intl.DisplayNames | null = null;

// "German (de)": the language's English name beside its tag, or the tag
// alone where the browser knows no name for it.
export function languageLabel(tag: string): string {
  try {
    languageNames ??= new Intl.DisplayNames(["en"], { type: "language", fallback: "none" });
    const name = languageNames.of(tag);
    return name && name.toLowerCase() !== tag.toLowerCase() ? `${name} (${tag})` : tag;
  } catch {
    return tag;
  }
}
