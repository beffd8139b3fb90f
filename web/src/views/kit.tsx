import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { registerLeaveGuard } from "../guard";
import { ErrorNote, errorMessage, Loading } from "../ui";

// What the administration views share: a load that can be repeated, actions
// that report their outcome in one status line, and the server's refusal
// codes put into words.

// Codes the server answers with, said the way an editor reads them.
const explanations: Record<string, string> = {
  site_not_found: "That site no longer exists.",
  site_key_taken: "A site with that key already exists.",
  site_has_articles: "The site still has articles: choose a site to move them to.",
  default_site: "The default site cannot be deleted. Make another site the default first.",
  key_immutable: "The key of a site cannot be changed.",
  invalid_site_url: "The base address must be an https:// origin such as https://example.com, without a path (http:// only on this machine).",
  invalid_title_template: "The title template must contain %title%.",
  invalid_time_zone: "That is not a known time zone.",
  invalid_locale: "That is not a valid locale.",
  invalid_pattern: "The public address pattern is not valid.",
  invalid_scheme: "The public address pattern must start with https:// or http://.",
  invalid_host: "The public address pattern must have a host.",
  unknown_placeholder: "The public address pattern has an unknown placeholder: only {lang} and {slug} are known.",
  not_encoded: "The public address pattern has characters that need encoding.",
  missing_slug: "The public address pattern must contain {slug}.",
  invalid_reassign: "Choose another existing site to move the articles to.",
  setup_required: "The site's languages need the language setup first.",
  languages_changed: "Someone changed these languages meanwhile. They have been loaded again: check them and save once more.",
  language_in_use: "A language that versions still use cannot be removed.",
  setup_in_progress: "The language setup is running already.",
  default_not_enabled: "The default language must be one of the enabled languages.",
  no_enabled_language: "At least one language must stay enabled.",
  duplicate_language: "A language is listed twice.",
  invalid_social_locale: "A social locale is not valid.",
  setup_incomplete: "Choose a language for every site.",
  invalid_language: "That is not a valid language tag.",
  unsupported_language: "That language is not supported.",
  content_type_not_found: "That content type no longer exists.",
  content_type_key_taken: "A content type with that key already exists.",
  content_type_has_entries: "The content type still has entries: delete them first.",
  content_type_referenced: "Another content type has a relation field pointing at this one.",
  schema_incompatible:
    "The change does not fit the stored entries: a changed field kind, a new required field without a default, tighter bounds or removed options would leave entries invalid. Change the entries first, or add the field as optional.",
  single_has_entries: "The content type holds more than one entry, so it cannot become a single type.",
  invalid_icon: "The icon is not valid.",
  invalid_content_type_key: "The key must be lower-case letters, digits and hyphens.",
  invalid_field: "A field is not valid: check keys, bounds, options and defaults.",
  entry_not_found: "That entry no longer exists.",
  content_type_not_single: "This content type is not a single type.",
  single_entry_exists: "This single type already holds its entry.",
  invalid_entry: "The entry does not fit the schema: check required, unique and bounded fields.",
  missing_permission: "You do not have the permission for this.",
};

export function explain(message: string): string {
  return explanations[message.trim()] ?? message;
}

export function explainError(e: unknown): string {
  return explain(errorMessage(e));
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

export function Outcome(props: { note: string | null; error: string | null }) {
  return (
    <>
      <ErrorNote error={props.error} />
      {props.note && (
        <p role="status" class="ok">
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
}) {
  const id = useId();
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
        aria-describedby={props.hint ? id + "-hint" : undefined}
        onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
      />
      {props.hint && (
        <small id={id + "-hint"} class="muted">
          {props.hint}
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

// An in-app modal dialog. The page's own <dialog> keeps the focus inside it
// and closes on Escape; a dialog closed that way counts as a cancel.
export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren; class?: string }) {
  const ref = useRef<HTMLDialogElement>(null);
  const id = useId();
  useEffect(() => {
    const d = ref.current!;
    // Without showModal (an older engine, a test document) the dialog is
    // still shown, only not modal.
    if (typeof d.showModal === "function") {
      if (!d.open) d.showModal();
    } else d.setAttribute("open", "");
    return () => {
      if (typeof d.close === "function" && d.open) d.close();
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

export interface ConfirmOptions {
  title: string;
  message: ComponentChildren;
  confirm: string;
  cancel?: string;
  danger?: boolean;
}

// A question with two answers; the safe one has the focus first.
export function ConfirmDialog(props: ConfirmOptions & { onAnswer: (yes: boolean) => void }) {
  return (
    <Dialog title={props.title} onClose={() => props.onAnswer(false)}>
      <div class="dialog-body">{props.message}</div>
      <div class="actions dialog-actions">
        <button type="button" class={props.danger ? "danger" : undefined} onClick={() => props.onAnswer(true)}>
          {props.confirm}
        </button>
        <button type="button" class="secondary" autoFocus onClick={() => props.onAnswer(false)}>
          {props.cancel ?? "Cancel"}
        </button>
      </div>
    </Dialog>
  );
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

export function PromptDialog(props: PromptOptions & { onAnswer: (value: string | null) => void }) {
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

// Dialogs asked for from code that awaits the answer: `ask` resolves true or
// false, `prompt` the text or null. The view renders `dialog` somewhere.
export function useDialogs() {
  const [open, setOpen] = useState<preact.JSX.Element | null>(null);
  const ask = (o: ConfirmOptions) =>
    new Promise<boolean>((resolve) =>
      setOpen(
        <ConfirmDialog
          {...o}
          onAnswer={(yes) => {
            setOpen(null);
            resolve(yes);
          }}
        />,
      ),
    );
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
  return { ask, prompt, dialog: open };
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
        ask: () => dialogs.ask({ title: "Leave without saving?", message: <p>{what} Leaving now discards them.</p>, confirm: "Leave and discard", danger: true, cancel: "Stay" }),
      }),
    [],
  );
  return dialogs.dialog;
}
