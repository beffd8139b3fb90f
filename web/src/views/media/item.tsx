import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../api";
import { grantsOf, holds } from "../../permissions";
import { useSession } from "../../session";
import { ErrorNote, Loading } from "../../ui";
import { formatTime } from "../articles/types";
import { count, explainError, ListTable, useDialogs } from "../kit";
import { bytes } from "./variants";
import {
  type GenerateAllResult,
  generationSummary,
  type ImageVariant,
  type ImageVariantList,
  type LibraryItem,
  type MediaUsage,
  mayRemoveMedia,
  usageLabel,
} from "./library-types";

// The display name's stem is what a rename changes; the extension stays.
export function splitName(filename: string): [string, string] {
  const dot = filename.lastIndexOf(".");
  return dot > 0 ? [filename.slice(0, dot), filename.slice(dot)] : [filename, ""];
}

export default function MediaItemView(props: { id: string }) {
  const { me } = useSession();
  const grants = grantsOf(me);
  const canRename = holds(grants, "media.upload");
  const canGenerate = holds(grants, "settings.edit_general");
  const canDelete = mayRemoveMedia(grants);
  const [item, setItem] = useState<LibraryItem | null>(null);
  const [usage, setUsage] = useState<MediaUsage[] | null>(null);
  const [variants, setVariants] = useState<ImageVariantList | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [stem, setStem] = useState("");
  const [busy, setBusy] = useState(false);
  const { first, dialog } = useDialogs();
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleted, setDeleted] = useState<string | null>(null);
  const confirmButton = useRef<HTMLButtonElement>(null);
  // The button that asked is gone; the keyboard goes on at the question.
  useEffect(() => {
    if (confirmDelete) confirmButton.current?.focus();
  }, [confirmDelete]);

  function take(m: LibraryItem) {
    setItem(m);
    setStem(splitName(m.filename)[0]);
  }

  useEffect(() => {
    setItem(null);
    setLoadError(null);
    setDeleted(null);
    setConfirmDelete(false);
    const id = encodeURIComponent(props.id);
    Promise.all([
      api.get<LibraryItem>(`/media/${id}`),
      api.get<MediaUsage[]>(`/media/${id}/usage`),
      api.get<ImageVariantList>(`/media/${id}/variants`),
    ])
      .then(([m, u, v]) => {
        take(m);
        setUsage(u);
        setVariants(v);
      })
      .catch((e) => setLoadError(explainError(e)));
  }, [props.id]);

  async function act(run: () => Promise<string>) {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      setNote(await run());
    } catch (e) {
      setError(explainError(e));
    }
    setBusy(false);
  }

  if (deleted)
    return (
      <section>
        <h1>Image deleted</h1>
        <p role="status" class="ok">
          {deleted} was deleted.
        </p>
        <a href="/media">Back to the library</a>
      </section>
    );
  if (loadError)
    return (
      <section>
        <h1>Image</h1>
        <ErrorNote error={loadError} />
        <a href="/media">Back to the library</a>
      </section>
    );
  if (!item || !usage || !variants) return <Loading what="the image" />;

  const base = `/media/${item.id}`;
  const replaceVariant = (v: ImageVariant) =>
    setVariants({ ...variants, items: variants.items.map((x) => (x.name === v.name ? v : x)) });
  const refreshItem = async () => take(await api.get<LibraryItem>(base));

  return (
    <section aria-labelledby="media-item-title" class="editor-page">
      <p>
        <a href="/media">← Media library</a>
      </p>
      <h1 id="media-item-title">{item.filename}</h1>
      {dialog}
      <ErrorNote error={error} />
      {note && (
        <p role="status" class="ok toast">
          {note}
        </p>
      )}
      <div class="columns">
        <div>
          <img class="preview" src={item.url} alt={item.filename} />
          <dl class="facts">
            <dt>Address</dt>
            <dd>
              <a href={item.url} target="_blank" rel="noopener">
                {item.url}
              </a>
            </dd>
            <dt>Type</dt>
            <dd>{item.content_type}</dd>
            <dt>Dimensions</dt>
            <dd>{item.width && item.height ? `${item.width} × ${item.height}` : "—"}</dd>
            <dt>Size</dt>
            <dd>{bytes(item.size)}</dd>
            <dt>Uploaded</dt>
            <dd>
              {formatTime(item.created_at)}
              {item.uploaded_by ? ` by ${item.uploaded_by}` : ""}
            </dd>
            <dt>Cached variants</dt>
            <dd>
              {item.variant_count} ({bytes(item.variant_size)})
            </dd>
            <dt>Identical copies</dt>
            <dd>{item.duplicate ? <a href={`/media?filter=duplicates&hash=${item.sha256}`}>Show the copies</a> : "None"}</dd>
          </dl>
        </div>
        <aside class="side" aria-labelledby="rename-title">
          <h2 id="rename-title">File name</h2>
          {canRename ? (
            <form
              onSubmit={(e) => {
                e.preventDefault();
                void act(async () => {
                  take(await api.patch<LibraryItem>(base, { filename: stem }));
                  return "Renamed.";
                });
              }}
            >
              <div class="field">
                <label for="m-stem">Name (the extension stays {splitName(item.filename)[1] || "as it is"})</label>
                <input id="m-stem" value={stem} required maxLength={100} onInput={(e) => setStem((e.target as HTMLInputElement).value)} />
              </div>
              <p class="muted">The address of the image does not change.</p>
              <button type="submit" disabled={busy}>
                Rename
              </button>
            </form>
          ) : (
            <p>{item.filename}</p>
          )}
        </aside>
      </div>
      <section aria-labelledby="usage-title">
        <h2 id="usage-title">Used in</h2>
        {usage.length === 0 ? (
          <p class="muted">This image is not used anywhere.</p>
        ) : (
          <ul>
            {usage.map((u) => {
              const { text, href } = usageLabel(u);
              return <li key={`${u.type}-${u.id}`}>{href ? <a href={href}>{text}</a> : text}</li>;
            })}
          </ul>
        )}
      </section>
      <section aria-labelledby="item-variants-title">
        <div class="heading-row">
          <h2 id="item-variants-title">Variants</h2>
          {canGenerate && variants.items.length > 0 && (
            <button
              type="button"
              disabled={busy}
              onClick={() =>
                void act(async () => {
                  const r = await api.post<GenerateAllResult>(`${base}/variants`);
                  setVariants({ ...variants, items: r.items });
                  await refreshItem();
                  return generationSummary(r);
                })
              }
            >
              Generate missing
            </button>
          )}
        </div>
        {variants.unsupported === "svg" ? (
          <p class="muted">Variants aren't generated for SVG images: they are served as uploaded.</p>
        ) : variants.items.length === 0 ? (
          <p class="muted">
            No preset is enabled. <a href="/media/variants">Set up the variant presets</a>.
          </p>
        ) : (
          <ListTable>
            <thead>
              <tr>
                <th scope="col">Preset</th>
                <th scope="col">Output</th>
                <th scope="col">Cached file</th>
                {canGenerate && <th scope="col">Actions</th>}
              </tr>
            </thead>
            <tbody>
              {variants.items.map((v) => (
                <tr key={v.name}>
                  <td>
                    <a href={v.url} target="_blank" rel="noopener">
                      {v.name}
                    </a>
                    <div class="muted">
                      {v.width ?? "auto"} × {v.height ?? "auto"}, {v.fit}
                    </div>
                  </td>
                  <td>
                    {v.output_width} × {v.output_height} {v.output_format}
                  </td>
                  <td>{v.generated ? bytes(v.size ?? 0) : <span class="muted">not generated</span>}</td>
                  {canGenerate && (
                    <td class="actions">
                      {!v.generated && (
                        <button
                          type="button"
                          class="secondary"
                          aria-label={`Generate ${v.name}`}
                          disabled={busy}
                          onClick={() =>
                            void act(async () => {
                              replaceVariant(await api.post<ImageVariant>(`${base}/variants/${encodeURIComponent(v.name)}`));
                              await refreshItem();
                              return `${v.name} generated.`;
                            })
                          }
                        >
                          Generate
                        </button>
                      )}
                      {v.generated && (
                        <button
                          type="button"
                          class="secondary"
                          aria-label={`Remove the cached ${v.name} file`}
                          disabled={busy}
                          onClick={() =>
                            first({ title: `Remove the cached ${v.name} file?`, body: <p>The {v.name} variant of {item.filename} ({bytes(v.size ?? 0)}) is deleted; it is made again when next asked for.</p>, confirm: `Remove the ${v.name} file` }, () => act(async () => {
                              const r = await api.del<{ purged_files: number; purged_bytes: number }>(
                                `${base}/variants/${encodeURIComponent(v.name)}`,
                              );
                              replaceVariant({ ...v, generated: false, size: null });
                              await refreshItem();
                              return `Removed ${count(r.purged_files, "file")} (${bytes(r.purged_bytes)}).`;
                            }))
                          }
                        >
                          Remove file
                        </button>
                      )}
                    </td>
                  )}
                </tr>
              ))}
            </tbody>
          </ListTable>
        )}
      </section>
      {canDelete && (
        <section aria-labelledby="delete-title">
          <h2 id="delete-title">Delete the image</h2>
          {!confirmDelete ? (
            <button type="button" class="secondary" disabled={busy} onClick={() => setConfirmDelete(true)}>
              Delete this image…
            </button>
          ) : (
            <div role="group" aria-label="Confirm the deletion" class="confirm">
              <p>{deleteWarning(usage)}</p>
              {usage.length > 0 && (
                <ul>
                  {usage.map((u) => (
                    <li key={`${u.type}-${u.id}`}>{usageLabel(u).text}</li>
                  ))}
                </ul>
              )}
              <button
                ref={confirmButton}
                type="button"
                disabled={busy}
                onClick={() =>
                  void act(async () => {
                    await api.del(base);
                    setDeleted(item.filename);
                    return "";
                  })
                }
              >
                Delete {item.filename}
              </button>{" "}
              <button type="button" class="secondary" disabled={busy} onClick={() => setConfirmDelete(false)}>
                Cancel
              </button>
            </div>
          )}
        </section>
      )}
    </section>
  );
}

// What a deletion does to the places that use the image: the server clears
// the image fields that name it and leaves texts as they are.
export function deleteWarning(usage: MediaUsage[]): string {
  if (usage.length === 0) return "This image is not used anywhere. Deleting it can't be undone.";
  const n = usage.length;
  return `This image is used in ${count(n, "place")}. Covers, social images and avatars that show it are cleared; article bodies and entry fields keep a link that will no longer show. Deleting it can't be undone.`;
}
