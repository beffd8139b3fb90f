import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../api";
import { grantsOf, holds } from "../../permissions";
import { navigate, useLocation } from "../../router";
import { useSession } from "../../session";
import { ErrorNote, Loading } from "../../ui";
import { maxUploadMB, uploadImage } from "../../upload";
import { formatTime } from "../articles/types";
import { count, explainError, FilterFold, FilterSelect, ListTable } from "../kit";
import { bytes } from "./variants";
import { type LibraryPage, libraryFilters, libraryQuery, librarySizes, librarySorts, mayRemoveMedia } from "./library-types";
import { MergePanel } from "./merge";
import { PurgePanel } from "./purge";

// The library's filters live in the address, like the article list's, so a
// filtered view can be linked and reloaded.
export default function MediaLibrary() {
  const { me } = useSession();
  const grants = grantsOf(me);
  const canUpload = holds(grants, "media.upload");
  const canRemove = mayRemoveMedia(grants);
  const canSeePurge = holds(grants, "settings.view");
  const { search } = useLocation();
  const q = new URLSearchParams(search);
  const [page, setPage] = useState<LibraryPage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState(q.get("q") ?? "");
  const [progress, setProgress] = useState<number | null>(null);
  const [note, setNote] = useState<string | null>(null);
  // Apart from the list's error, which the reload after an upload clears.
  const [refused, setRefused] = useState<string[]>([]);
  const [reloads, setReloads] = useState(0);
  const [selected, setSelected] = useState<number[]>([]);
  const fileInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    setError(null);
    setSelected([]);
    api
      .get<LibraryPage>("/media/" + libraryQuery(search))
      .then(setPage)
      .catch((e) => {
        setPage(null);
        setError(explainError(e));
      });
  }, [search, reloads]);

  function set(changes: Record<string, string | null>) {
    const next = new URLSearchParams(search);
    for (const [k, v] of Object.entries(changes)) {
      if (v === null || v === "") next.delete(k);
      else next.set(k, v);
    }
    if (!("page" in changes)) next.delete("page");
    const s = next.toString();
    navigate("/media" + (s ? "?" + s : ""));
  }

  async function upload(files: FileList | null) {
    if (!files || files.length === 0) return;
    setRefused([]);
    setNote(null);
    const done: string[] = [];
    const failed: string[] = [];
    // One refused file does not hold back the others; each refusal names
    // its file.
    for (const file of Array.from(files)) {
      setProgress(0);
      try {
        const item = await uploadImage(file, setProgress);
        done.push(item.duplicate ? `${item.filename} (the same image is already in the library)` : item.filename);
      } catch (e) {
        failed.push(`${file.name}: ${explainError(e)}`);
      }
    }
    setNote(done.length ? `Uploaded ${done.join(", ")}.` : null);
    setRefused(failed);
    setProgress(null);
    if (fileInput.current) fileInput.current.value = "";
    setReloads((n) => n + 1);
  }

  const current = Number(q.get("page") ?? "1");
  const pages = page ? Math.max(1, Math.ceil(page.total / page.size)) : 1;
  const filter = q.get("filter") ?? "all";
  const hash = q.get("hash");
  // The copies of one image are the merge's set unless images are ticked.
  const candidates = page
    ? selected.length > 0
      ? page.items.filter((m) => selected.includes(m.id))
      : hash && page.items.length > 1
        ? page.items
        : []
    : [];
  // What the folded filters hold besides their defaults, the tab included.
  const filtersSet = [q.get("q"), q.get("sort") && q.get("sort") !== "newest", q.get("variants"), q.get("size") && q.get("size") !== "25", filter !== "all", hash].filter(Boolean).length;
  const toggle = (id: number, on: boolean) => setSelected(on ? [...selected, id] : selected.filter((x) => x !== id));
  const countOf = (f: string) => (page ? (f === "all" ? page.counts.all : f === "unused" ? page.counts.unused : page.counts.duplicates) : null);

  return (
    <section aria-labelledby="media-title">
      <div class="heading-row">
        <h1 id="media-title">Media library</h1>
        <a href="/media/variants">Variant cache</a>
      </div>
      {canUpload && (
        <div class="box upload-box">
          <label for="media-upload">Upload images</label>
          <input
            id="media-upload"
            ref={fileInput}
            type="file"
            multiple
            accept="image/png,image/jpeg,image/webp,image/svg+xml"
            disabled={progress !== null}
            aria-describedby={"media-upload-limit" + (refused.length ? " media-upload-refused" : "")}
            onChange={(e) => void upload((e.target as HTMLInputElement).files)}
          />
          <small id="media-upload-limit" class="muted">
            JPEG, PNG, WebP or SVG, at most {maxUploadMB} MB each.
          </small>
          {refused.length > 0 && (
            <ul id="media-upload-refused" class="error plain" role="alert">
              {refused.map((r) => (
                <li key={r}>{r}</li>
              ))}
            </ul>
          )}
          {progress !== null && (
            <progress class="upload" max={1} value={progress} aria-label="Upload progress">
              {Math.round(progress * 100)}%
            </progress>
          )}
        </div>
      )}
      <FilterFold label="Search and sort" set={filtersSet}>
        <form
          class="filters"
          role="search"
          onSubmit={(e) => {
            e.preventDefault();
            set({ q: text });
          }}
        >
          <label>
            Search file names
            <input type="search" name="q" value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
          </label>
          <FilterSelect label="Sort" value={q.get("sort") ?? "newest"} onChange={(v) => set({ sort: v })} options={librarySorts} />
          <FilterSelect
            label="Variants"
            value={q.get("variants") ?? ""}
            onChange={(v) => set({ variants: v })}
            options={[
              ["", "With or without"],
              ["with", "With cached variants"],
              ["without", "Without cached variants"],
            ]}
          />
          <FilterSelect label="Per page" value={q.get("size") ?? "25"} onChange={(v) => set({ size: v })} options={librarySizes.map((s) => [s, s])} />
          <button type="submit">Search</button>
          {hash && (
            <button type="button" class="secondary" onClick={() => set({ hash: null })}>
              Show all, not only copies of one image
            </button>
          )}
        </form>
        <nav aria-label="Library filter" class="tabs">
          {libraryFilters.map(([value, label]) => (
            <button key={value} type="button" class="tab" aria-pressed={filter === value} onClick={() => set({ filter: value === "all" ? null : value })}>
              {label}
              {countOf(value) !== null ? ` (${countOf(value)})` : ""}
            </button>
          ))}
        </nav>
      </FilterFold>
      <ErrorNote error={error} />
      {note && (
        <p role="status" class="ok toast">
          {note}
        </p>
      )}
      {canRemove && candidates.length > 0 && (
        <MergePanel
          candidates={candidates}
          onMerged={(done) => {
            setNote(done);
            setReloads((n) => n + 1);
          }}
        />
      )}
      {!page && !error && <Loading what="the library" />}
      {page && page.items.length === 0 && <p class="muted">No images match.</p>}
      {page && page.items.length > 0 && (
        <ListTable>
          <thead>
            <tr>
              {canRemove && (
                <th scope="col">Select</th>
              )}
              <th scope="col">Image</th>
              <th scope="col">File name</th>
              <th scope="col">Size</th>
              <th scope="col">Used in</th>
              <th scope="col">Variants</th>
              <th scope="col">Uploaded</th>
            </tr>
          </thead>
          <tbody>
            {page.items.map((m) => (
              <tr key={m.id}>
                {canRemove && (
                  <td class="actions">
                    <input
                      type="checkbox"
                      aria-label={`Select ${m.filename}`}
                      checked={selected.includes(m.id)}
                      onChange={(e) => toggle(m.id, (e.target as HTMLInputElement).checked)}
                    />
                  </td>
                )}
                <td>
                  <img class="thumb" src={m.url} alt="" loading="lazy" width={64} height={48} />
                </td>
                <td class="card-title">
                  <a href={`/media/${m.id}`}>{m.filename}</a>{" "}
                  {m.duplicate && (
                    <a class="badge" href={`/media?filter=duplicates&hash=${m.sha256}`} title="Show the identical copies">
                      duplicate
                    </a>
                  )}
                  <div class="muted">
                    {m.width && m.height ? `${m.width} × ${m.height} · ` : ""}
                    {m.content_type}
                  </div>
                </td>
                <td>{bytes(m.size)}</td>
                <td>{m.used_in === 0 ? <span class="muted">unused</span> : count(m.used_in, "place")}</td>
                <td>{m.variant_count === 0 ? "—" : `${m.variant_count} (${bytes(m.variant_size)})`}</td>
                <td>
                  {formatTime(m.created_at)}
                  {m.uploaded_by && <div class="muted">by {m.uploaded_by}</div>}
                </td>
              </tr>
            ))}
          </tbody>
        </ListTable>
      )}
      {page && page.total > page.size && (
        <nav aria-label="Pages" class="pager">
          <button type="button" disabled={current <= 1} onClick={() => set({ page: String(current - 1) })}>
            Previous
          </button>
          <span>
            Page {current} of {pages} ({count(page.total, "image")})
          </span>
          <button type="button" disabled={current >= pages} onClick={() => set({ page: String(current + 1) })}>
            Next
          </button>
        </nav>
      )}
      {(canSeePurge || canRemove) && (
        <PurgePanel
          canView={canSeePurge}
          canEdit={holds(grants, "settings.edit_general")}
          canRun={canRemove}
          onPurged={() => setReloads((n) => n + 1)}
        />
      )}
    </section>
  );
}
