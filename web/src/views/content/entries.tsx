import { useEffect, useState } from "preact/hooks";
import { api } from "../../api";
import { RichText } from "../../editor/RichText";
import { grantsOf } from "../../permissions";
import { navigate } from "../../router";
import { useSession } from "../../session";
import { type MediaItem, uploadImage } from "../../upload";
import { explainError, formatTime, ListTable, Loaded, Outcome, useActions, useDialogs, useLoad } from "../kit";
import { type ContentType, entryLabel, type Field, readValue, valueProblem } from "./schema";

interface Entry {
  id: number;
  content_type: string;
  data: Record<string, unknown>;
  created_at: string;
  updated_at: string;
  media: Record<string, { id: number; filename?: string; thumbnail_url?: string; missing?: boolean }>;
}

interface EntryPage {
  items: Entry[];
  total: number;
  page: number;
  size: number;
}

// Typed-grant aware: "content.create:product" counts for the type.
const may = (grants: ReturnType<typeof grantsOf>, key: string, type: string) =>
  grants.some((g) => (g.key === key || g.key === `${key}:${type}`) && g.scope !== "none" && g.scope !== "");

export function EntryList(props: { typeKey: string }) {
  const { me } = useSession();
  const grants = grantsOf(me);
  const type = useLoad(() => api.get<ContentType>(`/content-type/${props.typeKey}`), [props.typeKey]);
  const [page, setPage] = useState(1);
  const entries = useLoad(() => api.get<EntryPage>(`/content-type/${props.typeKey}/entry?page=${page}&size=25`), [props.typeKey, page]);

  useEffect(() => {
    if (type.data?.single) navigate(`/content-types/${props.typeKey}/single`, true);
  }, [type.data]);

  const pages = entries.data ? Math.max(1, Math.ceil(entries.data.total / entries.data.size)) : 1;
  return (
    <section aria-labelledby="entries-title">
      <p>
        <a href="/content-types">Content types</a>
      </p>
      <div class="heading-row">
        <h1 id="entries-title">{type.data ? type.data.name : props.typeKey}</h1>
        {may(grants, "content.create", props.typeKey) && (
          <a class="button" href={`/content-types/${props.typeKey}/entries/new`}>
            New entry
          </a>
        )}
      </div>
      <Loaded data={type.data && entries.data ? { t: type.data, p: entries.data } : null} error={type.error ?? entries.error} what="the entries">
        {({ t, p }) =>
          p.items.length === 0 ? (
            <p class="muted">No entries yet.</p>
          ) : (
            <>
              <ListTable>
                <thead>
                  <tr>
                    <th scope="col">Entry</th>
                    <th scope="col">Updated</th>
                  </tr>
                </thead>
                <tbody>
                  {p.items.map((e) => (
                    <tr key={e.id}>
                      <td>
                        <a href={`/content-types/${props.typeKey}/entries/${e.id}`}>{entryLabel(t.fields, e.data, e.id)}</a>
                      </td>
                      <td>{formatTime(e.updated_at)}</td>
                    </tr>
                  ))}
                </tbody>
              </ListTable>
              {p.total > p.size && (
                <nav aria-label="Pages" class="pager">
                  <button type="button" disabled={page <= 1} onClick={() => setPage(page - 1)}>
                    Previous
                  </button>
                  <span>
                    Page {page} of {pages}
                  </span>
                  <button type="button" disabled={page >= pages} onClick={() => setPage(page + 1)}>
                    Next
                  </button>
                </nav>
              )}
            </>
          )
        }
      </Loaded>
    </section>
  );
}

function MediaPicker(props: { field: Field; value: unknown; onChange: (v: number | null) => void; current?: Entry["media"][string] }) {
  const [items, setItems] = useState<MediaItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const id = `media-${props.field.key}`;
  useEffect(() => {
    api
      .get<{ items: MediaItem[] }>("/media?size=50")
      .then((r) => setItems(r.items))
      .catch((e) => setError(explainError(e)));
  }, []);
  const chosen = typeof props.value === "number" ? props.value : null;
  return (
    <div class="field" role="group" aria-labelledby={id}>
      <span id={id}>{props.field.label}</span>
      <select
        aria-label={`Image of ${props.field.label}`}
        value={chosen === null ? "" : String(chosen)}
        disabled={props.field.cms_visibility === "readonly"}
        onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          props.onChange(v === "" ? null : Number(v));
        }}
      >
        <option value="">No image</option>
        {chosen !== null && !items?.some((m) => m.id === chosen) && <option value={String(chosen)}>{props.current?.filename ?? `Image ${chosen}`}</option>}
        {(items ?? []).map((m) => (
          <option key={m.id} value={String(m.id)}>
            {m.filename}
          </option>
        ))}
      </select>
      <label>
        Upload an image for {props.field.label}
        <input
          type="file"
          accept="image/*"
          onChange={async (e) => {
            const input = e.target as HTMLInputElement;
            const file = input.files?.[0];
            if (!file) return;
            setError(null);
            setProgress(0);
            try {
              const m = await uploadImage(file, setProgress);
              setItems([m, ...(items ?? [])]);
              props.onChange(m.id);
            } catch (err) {
              setError(explainError(err));
            }
            setProgress(null);
            input.value = "";
          }}
        />
      </label>
      {progress !== null && <progress value={progress} max={1} />}
      {error && <small class="error">{error}</small>}
    </div>
  );
}

function RelationPicker(props: { field: Field; value: unknown; onChange: (v: number | number[] | null) => void }) {
  const target = props.field.relation!.content_type;
  const many = props.field.relation!.kind === "many_to_many";
  const data = useLoad(async () => {
    const [t, p] = await Promise.all([api.get<ContentType>(`/content-type/${target}`), api.get<EntryPage>(`/content-type/${target}/entry?page=1&size=100`)]);
    return { t, p };
  }, [target]);
  const chosen: number[] = Array.isArray(props.value) ? (props.value as number[]) : typeof props.value === "number" ? [props.value] : [];
  const readonly = props.field.cms_visibility === "readonly";
  return (
    <fieldset class="field">
      <legend>{props.field.label}</legend>
      <Loaded data={data.data} error={data.error} what="the related entries">
        {({ t, p }) =>
          many ? (
            p.items.map((e) => (
              <label key={e.id} class="check">
                <input
                  type="checkbox"
                  disabled={readonly}
                  checked={chosen.includes(e.id)}
                  onChange={(ev) => {
                    const on = (ev.target as HTMLInputElement).checked;
                    props.onChange(on ? [...chosen, e.id] : chosen.filter((x) => x !== e.id));
                  }}
                />
                {entryLabel(t.fields, e.data, e.id)}
              </label>
            ))
          ) : (
            <select
              aria-label={`Related ${t.name} of ${props.field.label}`}
              disabled={readonly}
              value={chosen[0] === undefined ? "" : String(chosen[0])}
              onChange={(ev) => {
                const v = (ev.target as HTMLSelectElement).value;
                props.onChange(v === "" ? null : Number(v));
              }}
            >
              <option value="">None</option>
              {p.items.map((e) => (
                <option key={e.id} value={String(e.id)}>
                  {entryLabel(t.fields, e.data, e.id)}
                </option>
              ))}
            </select>
          )
        }
      </Loaded>
    </fieldset>
  );
}

// One input for one field, chosen by its kind.
function FieldInput(props: { field: Field; raw: unknown; problem: string | null; setRaw: (v: unknown) => void; media?: Entry["media"][string] }) {
  const f = props.field;
  const readonly = f.cms_visibility === "readonly";
  const label = f.label + (f.required ? " (required)" : "");
  let control;
  switch (f.type) {
    case "richtext":
      return (
        <div class="field">
          <span>{label}</span>
          <RichText value={String(props.raw ?? "")} onChange={(html) => props.setRaw(html)} label={f.label} />
          {props.problem && <small class="error">{props.problem}</small>}
        </div>
      );
    case "boolean":
      return (
        <label class="check">
          <input type="checkbox" disabled={readonly} checked={props.raw === true} onChange={(e) => props.setRaw((e.target as HTMLInputElement).checked)} />
          {f.label}
        </label>
      );
    case "select":
      control = (
        <select disabled={readonly} value={String(props.raw ?? "")} onChange={(e) => props.setRaw((e.target as HTMLSelectElement).value)}>
          <option value="">—</option>
          {f.options.map((o) => (
            <option key={o}>{o}</option>
          ))}
        </select>
      );
      break;
    case "media":
      return (
        <>
          <MediaPicker field={f} value={props.raw === "" ? null : props.raw} current={props.media} onChange={(v) => props.setRaw(v ?? "")} />
          {props.problem && <small class="error">{props.problem}</small>}
        </>
      );
    case "relation":
      return (
        <>
          <RelationPicker field={f} value={props.raw === "" ? null : props.raw} onChange={(v) => props.setRaw(v ?? "")} />
          {props.problem && <small class="error">{props.problem}</small>}
        </>
      );
    default:
      control = (
        <input
          type={f.type === "number" ? "number" : f.type === "date" ? "date" : "text"}
          step={f.type === "number" ? "any" : undefined}
          readOnly={readonly}
          value={String(props.raw ?? "")}
          onInput={(e) => props.setRaw((e.target as HTMLInputElement).value)}
        />
      );
  }
  return (
    <label class="field">
      {label}
      {f.unique && <small class="muted">No other entry may hold the same value.</small>}
      {control}
      {props.problem && <small class="error">{props.problem}</small>}
    </label>
  );
}

// The raw input value of a stored value.
function rawOf(f: Field, v: unknown): unknown {
  if (v === null || v === undefined) return f.type === "boolean" ? false : f.type === "relation" && f.relation?.kind === "many_to_many" ? [] : "";
  if (f.type === "number" || f.type === "media") return typeof v === "number" && f.type === "number" ? String(v) : v;
  return v;
}

function readRaw(f: Field, raw: unknown): unknown {
  if (f.type === "media" || f.type === "relation") return raw === "" || raw === null ? null : raw;
  if (f.type === "boolean") return raw === true;
  return readValue(f.type, raw as string);
}

// The generated form of one entry: a new one, a stored one by id, or the one
// entry of a single type.
export function EntryForm(props: { typeKey: string; id?: string; single?: boolean }) {
  const { me } = useSession();
  const grants = grantsOf(me);
  const type = useLoad(() => api.get<ContentType>(`/content-type/${props.typeKey}`), [props.typeKey]);
  const [entry, setEntry] = useState<Entry | null>(null);
  const [raw, setRaw] = useState<Record<string, unknown> | null>(null);
  const [checked, setChecked] = useState(false);
  const { note, error, busy, run, setError } = useActions();
  const { first, dialog } = useDialogs();

  useEffect(() => {
    const t = type.data;
    if (!t) return;
    const fill = (e: Entry | null) => {
      setEntry(e);
      const r: Record<string, unknown> = {};
      for (const f of t.fields) r[f.key] = rawOf(f, e ? e.data[f.key] : f.default);
      setRaw(r);
    };
    if (props.single) {
      // The list says whether the one entry exists yet, so an empty single
      // type is not asked for an entry it cannot give.
      api
        .get<EntryPage>(`/content-type/${props.typeKey}/entry?page=1&size=5`)
        .then((p) => (p.total === 0 ? fill(null) : api.get<Entry>(`/content-type/${props.typeKey}/single`).then(fill)))
        .catch((e) => setError(explainError(e)));
    } else if (props.id) {
      api
        .get<Entry>(`/content-type/${props.typeKey}/entry/${props.id}`)
        .then(fill)
        .catch((e) => setError(explainError(e)));
    } else fill(null);
  }, [type.data, props.id]);

  const t = type.data;
  const shown = t ? t.fields.filter((f) => f.cms_visibility !== "hidden") : [];
  const values: Record<string, unknown> = {};
  const problems: Record<string, string | null> = {};
  if (t && raw) {
    for (const f of shown) {
      values[f.key] = readRaw(f, raw[f.key]);
      problems[f.key] = valueProblem(f, values[f.key]);
    }
  }

  async function save(e: Event) {
    e.preventDefault();
    setChecked(true);
    if (Object.values(problems).some(Boolean)) return;
    const data: Record<string, unknown> = {};
    for (const f of shown) if (f.cms_visibility === "editable") data[f.key] = values[f.key];
    if (props.single) {
      const r = await run(() => api.put<Entry>(`/content-type/${props.typeKey}/single`, { data }), () => "Saved.");
      if (r) setEntry(r);
    } else if (entry) {
      const r = await run(() => api.put<Entry>(`/content-type/${props.typeKey}/entry/${entry.id}`, { data }), () => "Saved.");
      if (r) setEntry(r);
    } else {
      const r = await run(() => api.post<Entry>(`/content-type/${props.typeKey}/entry`, { data }), () => "Entry created.");
      if (r) navigate(`/content-types/${props.typeKey}/entries/${r.id}`, true);
    }
  }

  const canSave = entry || props.single ? may(grants, "content.update", props.typeKey) || (!entry && may(grants, "content.create", props.typeKey)) : may(grants, "content.create", props.typeKey);
  return (
    <section aria-labelledby="entry-title">
      <p>
        <a href={props.single ? "/content-types" : `/content-types/${props.typeKey}/entries`}>{t?.name ?? props.typeKey}</a>
      </p>
      <h1 id="entry-title">{props.single ? (t?.name ?? props.typeKey) : entry ? `${t?.name ?? ""} #${entry.id}` : `New ${t?.name ?? "entry"}`}</h1>
      <Outcome note={note} error={error} />
      <Loaded data={t && raw ? raw : null} error={type.error} what="the entry">
        {(r) => (
          <form aria-label="Entry" noValidate onSubmit={save}>
            {dialog}
            {shown.map((f) => (
              <FieldInput key={f.key} field={f} raw={r[f.key]} media={entry?.media[f.key]} problem={checked ? problems[f.key] : null} setRaw={(v) => setRaw((cur) => ({ ...cur, [f.key]: v }))} />
            ))}
            <div class="actions">
              {canSave && (
                <button type="submit" disabled={busy}>
                  {entry || props.single ? "Save entry" : "Create entry"}
                </button>
              )}
              {entry && !props.single && may(grants, "content.delete", props.typeKey) && (
                <button
                  type="button"
                  class="danger"
                  disabled={busy}
                  onClick={() =>
                    first({ title: `Delete entry ${entry.id}?`, body: <p>The entry {entry.id} of {type.data?.name ?? props.typeKey} is deleted for good.</p>, confirm: `Delete entry ${entry.id}` }, async () => {
                      if (await run(() => api.del(`/content-type/${props.typeKey}/entry/${entry.id}`), () => "Deleted."))
                        navigate(`/content-types/${props.typeKey}/entries`, true);
                    })
                  }
                >
                  Delete entry
                </button>
              )}
            </div>
          </form>
        )}
      </Loaded>
    </section>
  );
}
