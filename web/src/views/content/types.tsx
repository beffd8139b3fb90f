import { useEffect, useState } from "preact/hooks";
import { api, ApiError } from "../../api";
import { grantsOf, holds } from "../../permissions";
import { navigate } from "../../router";
import { useSession } from "../../session";
import { Check, count, ListTable, Loaded, Outcome, Select, sendForm, TextInput, useActions, useDialogs, useLoad } from "../kit";
import {
  checkTypeKey,
  type ContentType,
  draftOfField,
  fieldKinds,
  incompatibilities,
  isKeyProblem,
  keyFromName,
  type FieldDraft,
  kindLabels,
  newFieldDraft,
  relationKinds,
  relationLabels,
  schemaProblems,
  toField,
} from "./schema";

// Refusals of the key, shown beside the key field.
const keyRefusals = { content_type_key_taken: "key", invalid_content_type_key: "key" };

interface BuiltIn {
  key: string;
  name: string;
  [k: string]: unknown;
}

export function ContentTypes() {
  const { me } = useSession();
  const canEdit = holds(grantsOf(me), "schema.edit");
  const types = useLoad(() => api.get<ContentType[]>("/content-type"));
  const builtIn = useLoad(() => api.get<BuiltIn[]>("/builtin-type"));
  return (
    <section aria-labelledby="types-title">
      <div class="heading-row">
        <h1 id="types-title">Content types</h1>
        {canEdit && (
          <a class="button" href="/content-types/new">
            New content type
          </a>
        )}
      </div>
      <Loaded data={types.data} error={types.error} what="the content types">
        {(list) =>
          list.length === 0 ? (
            <p class="muted">No content types yet.</p>
          ) : (
            <ListTable>
              <thead>
                <tr>
                  <th scope="col">Name</th>
                  <th scope="col">Key</th>
                  <th scope="col">Fields</th>
                  <th scope="col">Kind</th>
                  <th scope="col">Actions</th>
                </tr>
              </thead>
              <tbody>
                {list.map((t) => (
                  <tr key={t.key}>
                    <td>
                      {t.icon ? `${t.icon} ` : ""}
                      {t.name}
                    </td>
                    <td>{t.key}</td>
                    <td>{t.fields.length}</td>
                    <td>{t.single ? "Single" : "Collection"}</td>
                    <td class="actions">
                      <a href={`/content-types/${t.key}/entries`}>{t.single ? "Edit the entry" : "Entries"}</a>
                      <a href={`/content-types/${t.key}`}>Schema</a>
                    </td>
                  </tr>
                ))}
              </tbody>
            </ListTable>
          )
        }
      </Loaded>
      {builtIn.data && builtIn.data.length > 0 && (
        <>
          <h2>Built-in types</h2>
          <ul class="plain">
            {builtIn.data.map((b) => (
              <li key={b.key}>
                {b.name} <span class="muted">({b.key}, fixed schema)</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

function FieldEditor(props: { d: FieldDraft; index: number; problem: string | null; targets: ContentType[]; set: (d: FieldDraft) => void; remove: () => void; move: (by: number) => void; count: number }) {
  const { d, set } = props;
  const n = props.index + 1;
  const bounded = d.type === "text" || d.type === "richtext" || d.type === "number" || d.type === "date";
  return (
    <fieldset class="box">
      <legend>
        Field {n}
        {d.label ? `: ${d.label}` : ""}
      </legend>
      <div class="filters">
        <TextInput label={`Label of field ${n}`} value={d.label} onInput={(v) => set({ ...d, label: v, key: d.keyFollows ? keyFromName(v, "_") : d.key })} />
        <TextInput
          label={`Key of field ${n}`}
          value={d.key}
          onInput={(v) => set({ ...d, key: v, keyFollows: v === "" })}
          error={isKeyProblem(props.problem) ? props.problem : null}
        />
        <Select label={`Kind of field ${n}`} value={d.type} onChange={(v) => set({ ...d, type: v as FieldDraft["type"] })} options={fieldKinds.map((k) => [k, kindLabels[k]])} />
        <Select
          label={`Visibility of field ${n}`}
          value={d.visibility}
          onChange={(v) => set({ ...d, visibility: v as FieldDraft["visibility"] })}
          options={[
            ["editable", "Editable"],
            ["readonly", "Read-only"],
            ["hidden", "Hidden"],
          ]}
        />
      </div>
      <div class="filters">
        <Check label={`Field ${n} is required`} checked={d.required} onChange={(v) => set({ ...d, required: v })} />
        {(d.type === "text" || d.type === "number" || d.type === "date" || d.type === "select") && (
          <Check label={`Field ${n} is unique`} checked={d.unique} onChange={(v) => set({ ...d, unique: v })} />
        )}
        {bounded && (
          <>
            <TextInput label={`Minimum of field ${n}${d.type === "text" || d.type === "richtext" ? " (length)" : ""}`} type={d.type === "date" ? "date" : "text"} value={d.min} onInput={(v) => set({ ...d, min: v })} />
            <TextInput label={`Maximum of field ${n}${d.type === "text" || d.type === "richtext" ? " (length)" : ""}`} type={d.type === "date" ? "date" : "text"} value={d.max} onInput={(v) => set({ ...d, max: v })} />
          </>
        )}
        {d.type === "boolean" ? (
          <Select label={`Default of field ${n}`} value={d.default} onChange={(v) => set({ ...d, default: v })} options={[["", "None"], ["true", "Yes"], ["false", "No"]]} />
        ) : (
          d.type !== "media" &&
          d.type !== "relation" &&
          !d.unique && <TextInput label={`Default of field ${n}`} type={d.type === "date" ? "date" : "text"} value={d.default} onInput={(v) => set({ ...d, default: v })} />
        )}
      </div>
      {d.type === "select" && (
        <label class="field">
          Options of field {n} (one a line)
          <textarea rows={3} value={d.options} onInput={(e) => set({ ...d, options: (e.target as HTMLTextAreaElement).value })} />
        </label>
      )}
      {d.type === "relation" && (
        <div class="filters">
          <Select label={`Target of field ${n}`} value={d.target} onChange={(v) => set({ ...d, target: v })} options={[["", "Choose"], ...props.targets.map((t): [string, string] => [t.key, t.name])]} />
          <Select label={`Relation kind of field ${n}`} value={d.relationKind} onChange={(v) => set({ ...d, relationKind: v })} options={relationKinds.map((k) => [k, relationLabels[k]])} />
        </div>
      )}
      {props.problem && !isKeyProblem(props.problem) && <p class="error">{props.problem}</p>}
      <div class="actions">
        <button type="button" class="secondary" disabled={props.index === 0} onClick={() => props.move(-1)}>
          Move field {n} up
        </button>
        <button type="button" class="secondary" disabled={props.index === props.count - 1} onClick={() => props.move(1)}>
          Move field {n} down
        </button>
        <button type="button" class="danger" onClick={props.remove}>
          Remove field {n}
        </button>
      </div>
    </fieldset>
  );
}

// Creates a type, or edits one given its key. The server refuses a change the
// stored entries do not fit; the refusal is explained, the draft kept.
export function SchemaEditor(props: { typeKey?: string }) {
  const { me } = useSession();
  const grants = grantsOf(me);
  const canEdit = holds(grants, "schema.edit");
  const canDelete = holds(grants, "schema.delete");
  const creating = !props.typeKey;
  const all = useLoad(() => api.get<ContentType[]>("/content-type"));
  const [name, setName] = useState("");
  const [key, setKey] = useState("");
  const [keyFollows, setKeyFollows] = useState(creating);
  // The server's refusal of the key, shown beside it until the key changes.
  const [keyRefused, setKeyRefused] = useState<string | null>(null);
  const [icon, setIcon] = useState("");
  const [single, setSingle] = useState(false);
  const [fields, setFields] = useState<FieldDraft[]>(creating ? [newFieldDraft()] : []);
  const [loaded, setLoaded] = useState(creating);
  const [checked, setChecked] = useState(false);
  const { note, error, busy, run, setError } = useActions();
  const { first, dialog } = useDialogs();
  const [breaks, setBreaks] = useState<ReturnType<typeof incompatibilities> | null>(null);

  useEffect(() => {
    if (creating || !all.data) return;
    const t = all.data.find((x) => x.key === props.typeKey);
    if (!t) {
      setError("That content type no longer exists.");
      return;
    }
    setName(t.name);
    setKey(t.key);
    setIcon(t.icon ?? "");
    setSingle(t.single);
    setFields(t.fields.map(draftOfField));
    setLoaded(true);
  }, [all.data, props.typeKey]);

  const problems = schemaProblems(fields);
  const keyProblem = creating ? checkTypeKey(key) : null;
  const nameProblem = name.trim() === "" ? "Give the type a name." : null;

  async function save(e: Event) {
    e.preventDefault();
    setChecked(true);
    if (problems.some(Boolean) || keyProblem || nameProblem || fields.length === 0) return;
    const body = { key, name: name.trim(), icon: icon.trim() === "" ? null : icon.trim(), single, fields: fields.map(toField) };
    if (creating) {
      const r = await run(
        () => sendForm(() => api.post<ContentType>("/content-type", body), keyRefusals, (_, words) => setKeyRefused(words)),
        (t) => (t ? `${t.name} created.` : null),
      );
      // A refused key gives no type (and `run` a bare true).
      if (r?.key) navigate(`/content-types/${r.key}`, true);
    } else {
      setBreaks(null);
      const saved = await run(
        async () => {
          try {
            return await api.put<ContentType>(`/content-type/${props.typeKey}`, body);
          } catch (e) {
            // Say which stored entries stand in the way (the first hundred).
            if (e instanceof ApiError && e.message === "schema_incompatible") {
              const stored = await api.get<{ items: { data: Record<string, unknown> }[] }>(`/content-type/${props.typeKey}/entry?page=1&size=100`).catch(() => null);
              if (stored) setBreaks(incompatibilities(body.fields, stored.items));
            }
            throw e;
          }
        },
        (t) => `${t.name} saved.`,
      );
      if (saved) setBreaks(null);
    }
  }

  const targets = (all.data ?? []).filter((t) => t.key !== props.typeKey);
  const set = (i: number) => (d: FieldDraft) => setFields(fields.map((x, j) => (j === i ? d : x)));

  return (
    <section aria-labelledby="schema-title">
      <p>
        <a href="/content-types">Content types</a>
      </p>
      <h1 id="schema-title">{creating ? "New content type" : `Schema of ${name || props.typeKey}`}</h1>
      <Outcome note={note} error={error} />
      {dialog}
      {breaks && breaks.length > 0 && (
        <ul class="error" aria-label="Entries in the way">
          {breaks.map((b) => (
            <li key={b.label}>
              {b.label}: {count(b.count, "entry", "entries")} — {b.reason}
            </li>
          ))}
        </ul>
      )}
      {!loaded && !error && <Loaded data={null} error={all.error} what="the schema">{() => null}</Loaded>}
      {loaded && (
        <form aria-label="Schema" noValidate onSubmit={save}>
          <div class="filters">
            <TextInput
              label="Name"
              value={name}
              onInput={(v) => {
                setName(v);
                if (keyFollows) {
                  setKey(keyFromName(v, "-"));
                  setKeyRefused(null);
                }
              }}
              error={checked ? nameProblem : null}
            />
            <TextInput
              label="Key"
              value={key}
              onInput={(v) => {
                setKey(v);
                setKeyFollows(v === "");
                setKeyRefused(null);
              }}
              disabled={!creating}
              hint={creating ? "Made from the name until you change it; it cannot be changed later." : undefined}
              error={keyRefused ?? (checked ? keyProblem : null)}
            />
            <TextInput label="Icon" value={icon} onInput={setIcon} hint="One emoji or short name; optional." />
            <Check label="Single type (holds one entry)" checked={single} onChange={setSingle} />
          </div>
          {fields.map((d, i) => (
            <FieldEditor
              key={i}
              d={d}
              index={i}
              count={fields.length}
              problem={checked ? problems[i] : null}
              targets={targets}
              set={set(i)}
              remove={() => setFields(fields.filter((_, j) => j !== i))}
              move={(by) => {
                const next = [...fields];
                const [f] = next.splice(i, 1);
                next.splice(i + by, 0, f);
                setFields(next);
              }}
            />
          ))}
          {checked && fields.length === 0 && <p class="error">A content type needs at least one field.</p>}
          {canEdit && (
            <div class="actions">
              <button type="button" class="secondary" disabled={fields.length >= 50} onClick={() => setFields([...fields, newFieldDraft()])}>
                Add a field
              </button>
              <button type="submit" disabled={busy}>
                {creating ? "Create content type" : "Save schema"}
              </button>
              {!creating && canDelete && (
                <button
                  type="button"
                  class="danger"
                  disabled={busy}
                  onClick={() =>
                    first({ title: `Delete ${name || props.typeKey}?`, body: <p>The content type {props.typeKey} and its schema of {count(fields.length, "field")} are deleted. A type that still holds entries is kept.</p>, confirm: `Delete ${name || props.typeKey}` }, async () => {
                      if (await run(() => api.del(`/content-type/${props.typeKey}`), () => "Deleted.")) navigate("/content-types", true);
                    })
                  }
                >
                  Delete content type
                </button>
              )}
            </div>
          )}
        </form>
      )}
    </section>
  );
}
