import { useEffect, useRef, useState } from "preact/hooks";
import { api, ApiError, exchange } from "../../api";
import { ErrorNote, errorMessage, Loading } from "../../ui";
import { count, useDialogs } from "../kit";
import { type Draft, draftOf } from "./draft";
import { Panel, usePanel } from "./panels";
import { refusalText } from "./texts";
import { type Article, formatTime } from "./types";

const asHTML = "?format=html";
const ready = async () => true;

interface VersionItem {
  number: number;
  action: "create" | "edit" | "restore" | string;
  restored_from: number | null;
  created_at: string;
  actor: { type: string; id: number | null; name: string };
  size_bytes: number;
}

interface VersionPage {
  items: VersionItem[];
  total: number;
  page: number;
  size: number;
  recording: "on" | "off" | "excluded" | string;
}

interface VersionData extends VersionItem {
  data: Record<string, unknown>;
}

// What a version holds of an article, and so what a restore sets: every
// field below, an empty one included. The slug, the language and the
// publication state are not part of a version and stay as they are.
export type VersionContent = Pick<
  Draft,
  | "title"
  | "body"
  | "excerpt"
  | "seo_title"
  | "seo_description"
  | "cover_image_id"
  | "cover_image_alt"
  | "social_title"
  | "social_description"
  | "social_image_id"
  | "canonical_url"
  | "noindex"
  | "author_ids"
>;

type Kind = "text" | "body" | "image" | "flag" | "authors";

// In the order the editor shows them.
export const versionFields: { key: keyof VersionContent; label: string; kind: Kind }[] = [
  { key: "title", label: "Title", kind: "text" },
  { key: "body", label: "Body", kind: "body" },
  { key: "excerpt", label: "Excerpt", kind: "text" },
  { key: "cover_image_id", label: "Cover image", kind: "image" },
  { key: "cover_image_alt", label: "Cover image text", kind: "text" },
  { key: "author_ids", label: "Authors", kind: "authors" },
  { key: "seo_title", label: "SEO title", kind: "text" },
  { key: "seo_description", label: "SEO description", kind: "text" },
  { key: "canonical_url", label: "Canonical address", kind: "text" },
  { key: "noindex", label: "Hide from search engines", kind: "flag" },
  { key: "social_title", label: "Social title", kind: "text" },
  { key: "social_description", label: "Social description", kind: "text" },
  { key: "social_image_id", label: "Social image", kind: "image" },
];

const text = (v: unknown) => (typeof v === "string" ? v : "");
const imageId = (v: unknown) => (typeof v === "number" && v > 0 ? v : null);

// A version's data as the restore reads it: a field the version lacks (one
// saved before the field existed) is restored as empty.
export function contentOf(data: Record<string, unknown>): VersionContent {
  return {
    title: text(data.title),
    body: text(data.body),
    excerpt: text(data.excerpt),
    seo_title: text(data.seo_title),
    seo_description: text(data.seo_description),
    cover_image_id: imageId(data.cover_image_id),
    cover_image_alt: text(data.cover_image_alt),
    social_title: text(data.social_title),
    social_description: text(data.social_description),
    social_image_id: imageId(data.social_image_id),
    canonical_url: text(data.canonical_url),
    noindex: data.noindex === true,
    author_ids: Array.isArray(data.author_ids) ? data.author_ids.filter((x): x is number => typeof x === "number") : [],
  };
}

function same(a: unknown, b: unknown): boolean {
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => x === b[i]);
  return a === b;
}

const blank = (v: unknown) => v === "" || v === null || v === false || (Array.isArray(v) && v.length === 0);

export interface FieldChange {
  key: keyof VersionContent;
  label: string;
  // The version has nothing there while the article has something: the
  // restore empties the field.
  empties: boolean;
}

// The fields a restore of the version would change in what the article
// holds now, in the editor's order.
export function restoreChanges(version: VersionContent, now: VersionContent): FieldChange[] {
  return versionFields
    .filter((f) => !same(version[f.key], now[f.key]))
    .map((f) => ({ key: f.key, label: f.label, empties: blank(version[f.key]) && !blank(now[f.key]) }));
}

// "SEO title (emptied)": a field named in the question before a restore.
export function changeName(c: FieldChange): string {
  return c.empties ? `${c.label} (emptied)` : c.label;
}

const actionText: Record<string, string> = { create: "Created", edit: "Edited", restore: "Restored" };

export function versionLabel(v: VersionItem): string {
  const what = actionText[v.action] ?? v.action;
  return `${v.number}. ${what}${v.restored_from !== null ? ` from version ${v.restored_from}` : ""} by ${v.actor.name || "—"}`;
}

// The server names the version a restore saved; without the name the
// article already held that content and nothing new was saved.
export function restoredText(from: number, saved: string | null): string {
  if (saved === null || saved.trim() === "") return `Version ${from} already matches the article; nothing new was saved.`;
  return `Version ${from} restored and saved as version ${saved.trim()}.`;
}

// The text of a stored HTML body, read by an inert document that loads and
// runs nothing.
export function plainText(html: string): string {
  const doc = new DOMParser().parseFromString(html, "text/html");
  return (doc.body.textContent ?? "").replace(/\s+/g, " ").trim();
}

// The file names of the images a comparison shows, asked for once each.
function useImageNames(ids: (number | null)[]) {
  const [names, setNames] = useState<Record<number, string>>({});
  const asked = useRef(new Set<number>());
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const wanted = [...new Set(ids.filter((x): x is number => x !== null))].filter((id) => !asked.current.has(id));
  useEffect(() => {
    for (const id of wanted) {
      asked.current.add(id);
      const name = (n: string) => mounted.current && setNames((all) => ({ ...all, [id]: n }));
      api
        .get<{ filename: string }>(`/media/${id}`)
        .then((m) => name(m.filename))
        // A deleted image keeps its number in the version.
        .catch((e) => name(e instanceof ApiError && e.status === 404 ? `image ${id}, no longer in the library` : `image ${id}`));
    }
  }, [wanted.join(",")]);
  return (id: number) => names[id] ?? `image ${id}`;
}

function Value(props: { kind: Kind; value: unknown; image: (id: number) => string; author: (id: number) => string }) {
  const { kind, value } = props;
  if (blank(value) && kind !== "flag") return <span class="muted empty-value">empty</span>;
  if (kind === "flag") return <span class="value">{value ? "Yes (noindex)" : "No"}</span>;
  if (kind === "image") return <span class="value">{props.image(value as number)}</span>;
  if (kind === "authors") return <span class="value">{(value as number[]).map(props.author).join(", ")}</span>;
  if (kind === "body")
    // Shown as text: a saved body is not trusted to run in this page. It
    // scrolls, so it takes the focus for the keyboard to scroll it.
    return (
      <span class="value version-body" tabIndex={0}>
        {plainText(value as string) || "(no text, only markup)"}
      </span>
    );
  return <span class="value">{value as string}</span>;
}

export function VersionsPanel(props: {
  article: Article;
  canRestore: boolean;
  onArticle: (a: Article) => void;
  prepare?: () => Promise<boolean>;
  // What the editor holds now, unsaved edits included: a restore saves them
  // first and then replaces them, so a version is compared with them.
  current?: Draft;
  unsaved?: boolean;
  // Names of the credited authors the editor knows.
  authorName?: (id: number) => string;
}) {
  const { article } = props;
  const prepare = props.prepare ?? ready;
  // Read when asked for: most edits never look at the history.
  const [open, setOpen] = useState(false);
  const [page, setPage] = useState(1);
  const [list, setList] = useState<VersionPage | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [shown, setShown] = useState<VersionData | null>(null);
  const { busy, act, messages } = usePanel();
  const dialogs = useDialogs();
  const base = `/article/${article.id}/versions`;

  useEffect(() => {
    if (!open) return;
    setLoadError(null);
    api
      .get<VersionPage>(`${base}?page=${page}&size=5`)
      .then(setList)
      .catch((e) => setLoadError(refusalText(errorMessage(e))));
  }, [open, article.id, article.revision, page]);

  const now = props.current ?? draftOf(article);
  const version = shown ? contentOf(shown.data) : null;
  const image = useImageNames(version ? [version.cover_image_id, version.social_image_id, now.cover_image_id, now.social_image_id] : []);
  const author = (id: number) => props.authorName?.(id) ?? article.authors?.find((a) => a.id === id)?.name ?? `author ${id}`;
  const changed = version ? restoreChanges(version, now) : [];

  async function restore(number: number) {
    const yes = await dialogs.ask({
      title: `Restore version ${number}?`,
      body: (
        <>
          {changed.length > 0 ? (
            <>
              <p>These fields take the values of version {number}:</p>
              <ul class="restore-changes">
                {changed.map((c) => (
                  <li key={c.key}>{changeName(c)}</li>
                ))}
              </ul>
            </>
          ) : (
            <p>Version {number} holds what the article holds now: nothing changes.</p>
          )}
          <p class="muted">The slug (“{article.slug}”), the language and the publication state stay as they are.</p>
          {props.unsaved && <p>Your unsaved changes are saved first, as a version of their own.</p>}
          {article.is_online && <p class="live-note">The article is live: readers see the restored version at once.</p>}
        </>
      ),
      confirm: `Restore version ${number}`,
      danger: false,
    });
    if (!yes) return null;
    // Unsaved edits are saved first, so the restore can be undone by
    // restoring the version they became.
    if (!(await prepare())) return null;
    const r = await exchange<Article>("POST", `${base}/${number}/restore${asHTML}`, {});
    props.onArticle(r.body);
    setShown(null);
    setPage(1);
    return restoredText(number, r.headers.get("X-Kestrune-Version"));
  }

  const pages = list ? Math.max(1, Math.ceil(list.total / list.size)) : 1;
  return (
    <Panel id="versions-title" title="Versions">
      <button type="button" class="secondary" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? "Hide saved versions" : "Show saved versions"}
      </button>
      {open && (
        <>
          {list?.recording === "off" && <p class="muted">Saving versions is switched off.</p>}
          {list?.recording === "excluded" && <p class="muted">Versions of articles are not saved.</p>}
          <ErrorNote error={loadError} />
          {messages}
          {!list && !loadError && <Loading what="the versions" />}
          {list && list.items.length === 0 && <p class="muted">No saved versions.</p>}
          {list && list.items.length > 0 && (
            <ol class="plain">
              {list.items.map((v) => (
                <li key={v.number}>
                  <button
                    type="button"
                    class="link"
                    aria-expanded={shown?.number === v.number}
                    onClick={() =>
                      void act(async () => {
                        setShown(shown?.number === v.number ? null : await api.get<VersionData>(`${base}/${v.number}`));
                        return null;
                      })
                    }
                  >
                    {versionLabel(v)}
                  </button>{" "}
                  <span class="muted">{formatTime(v.created_at)}</span>
                </li>
              ))}
            </ol>
          )}
          {list && list.total > list.size && (
            <nav aria-label="Version pages" class="pager">
              <button type="button" disabled={page <= 1} onClick={() => setPage(page - 1)}>
                Newer
              </button>
              <button type="button" disabled={page >= pages} onClick={() => setPage(page + 1)}>
                Older
              </button>
            </nav>
          )}
        </>
      )}
      {open && shown && version && (
        <div role="region" aria-label={`Version ${shown.number}`} class="box version-view">
          <h3>Version {shown.number}</h3>
          <p class="version-summary">
            {changed.length === 0
              ? "Holds what the article holds now."
              : `A restore changes ${count(changed.length, "field")} of what the article holds now.`}
          </p>
          <dl class="compare">
            {versionFields.map((f) => {
              const differs = changed.some((c) => c.key === f.key);
              const value = <Value kind={f.kind} value={version[f.key]} image={image} author={author} />;
              return (
                <div key={f.key} class={"compare-row" + (differs ? " differs" : "")}>
                  <dt>
                    {f.label}
                    {differs && <span class="badge change-mark">changes</span>}
                  </dt>
                  {differs ? (
                    <>
                      <dd>
                        <span class="compare-side">Version {shown.number}:</span> {value}
                      </dd>
                      <dd>
                        <span class="compare-side">Now:</span> <Value kind={f.kind} value={now[f.key]} image={image} author={author} />
                      </dd>
                    </>
                  ) : (
                    <dd>
                      {value} <span class="muted">(same as now)</span>
                    </dd>
                  )}
                </div>
              );
            })}
          </dl>
          <p class="muted">
            A restore keeps the slug (“{article.slug}”), the language and the publication state: versions do not hold them.
          </p>
          {props.canRestore && (
            <button type="button" disabled={busy} onClick={() => void act(() => restore(shown.number))}>
              Restore version {shown.number}
            </button>
          )}
        </div>
      )}
      {dialogs.dialog}
    </Panel>
  );
}
