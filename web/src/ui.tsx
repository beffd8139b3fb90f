import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

export function Field(props: {
  label: string;
  name: string;
  type?: string;
  value: string;
  onInput: (v: string) => void;
  autoComplete?: string;
  required?: boolean;
  minLength?: number;
  autoFocus?: boolean;
}) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (props.autoFocus) ref.current?.focus();
  }, []);
  const id = "f-" + props.name;
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <input
        ref={ref}
        id={id}
        name={props.name}
        type={props.type ?? "text"}
        value={props.value}
        autoComplete={props.autoComplete}
        required={props.required}
        minLength={props.minLength}
        onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
      />
    </div>
  );
}

// A refusal is brought into sight where it appears, so an action at the
// bottom of a long form does not fail out of view. Of several appearing at
// once the first in the page wins: effects run in page order, and the turn
// ends before the next task.
let broughtThisTurn = false;
export function bringIntoSight(el: Element | null | undefined) {
  if (!el || broughtThisTurn) return;
  broughtThisTurn = true;
  queueMicrotask(() => (broughtThisTurn = false));
  el.scrollIntoView?.({ block: "center" });
}

export function ErrorNote(props: { error: string | null }) {
  const ref = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (props.error) bringIntoSight(ref.current);
  }, [props.error]);
  if (!props.error) return null;
  return (
    <p ref={ref} class="error" role="alert">
      {props.error}
    </p>
  );
}

export function Loading(props: { what?: string }) {
  return (
    <p class="muted" role="status" aria-live="polite">
      Loading{props.what ? " " + props.what : ""}…
    </p>
  );
}

export function Card(props: { title: string; children: ComponentChildren }) {
  return (
    <main class="card-page">
      <div class="brand" aria-hidden="true">
        <span class="mark">K</span> Kestrune
      </div>
      <section class="card" aria-labelledby="card-title">
        <h1 id="card-title">{props.title}</h1>
        {props.children}
      </section>
    </main>
  );
}

export function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
