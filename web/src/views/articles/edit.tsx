import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { api, ApiError } from "../../api";
import { grantsOf, holds, holdsAll } from "../../permissions";
import { useSession } from "../../session";
import { RichText } from "../../editor/RichText";
import { navigate } from "../../router";
import { ErrorNote, errorMessage, Loading } from "../../ui";
import { languageLabel, useDialogs, useLeaveGuard, useLoad } from "../kit";
import { type Article, formatTime } from "./types";
import { type ActionKind, beforeAction, cannotSaveText, changes, type Draft, type DraftField, draftOf, fieldLimits, isDirty, refusalOf, type Refusal, sameValue, checkOverrides } from "./draft";
import { ImageField } from "./images";
import { SchedulePanel, SEOPanel, StoryPanel } from "./panels";
import { SetupNotice, usePendingSites } from "./setup";
import { TranslationPanel } from "./translations";
import { VersionsPanel } from "./versions";
import { knownZone, type Site, stateText } from "./zone";

// Bodies travel as the stored HTML both ways.
const asHTML = "?format=html";

export function NewArticle() {
  const { me } = useSession();
  const canManage = holds(grantsOf(me), "settings.manage_sites");
  const pending = usePendingSites(canManage);
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const typed = useRef(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const guard = useLeaveGuard(() => typed.current, "This draft has not been created yet.");

  async function create(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const a = await api.post<Article>("/article" + asHTML, { title, body });
      typed.current = false;
      navigate(`/articles/${a.id}`, true);
    } catch (err) {
      const r = refusalOf(errorMessage(err), null);
      setError(r.fields.title ?? r.general);
      setBusy(false);
    }
  }

  return (
    <section aria-labelledby="new-title" class="editor-page">
      <p>
        <a href="/articles">← Articles</a>
      </p>
      <h1 id="new-title">New article</h1>
      {pending && <SetupNotice sites={pending} canManage={canManage} />}
      <form onSubmit={create} class="editor-form">
        <div class="field">
          <label for="a-title">Title</label>
          <input
            id="a-title"
            value={title}
            required
            minLength={3}
            maxLength={200}
            onInput={(e) => {
              typed.current = true;
              setTitle((e.target as HTMLInputElement).value);
            }}
          />
        </div>
        <div class="field">
          <span id="a-body-label">Body</span>
          <RichText
            value=""
            onChange={(html) => {
              typed.current = true;
              setBody(html);
            }}
            label="Body"
            images={holds(grantsOf(me), "media.upload")}
          />
        </div>
        <ErrorNote error={error} />
        <button type="submit" disabled={busy}>
          {busy ? "Creating…" : "Create draft"}
        </button>
      </form>
      {guard}
    </section>
  );
}

interface AuthorOption {
  id: number;
  name: string;
}

// One labelled input of the edit form with its refusal beside it.
function EditField(props: {
  name: DraftField;
  label: string;
  value: string;
  onInput: (v: string) => void;
  error?: string;
  disabled?: boolean;
  hint?: string;
  multiline?: boolean;
  type?: string;
  children?: ComponentChildren;
}) {
  const id = "a-" + props.name;
  const described = [props.hint ? id + "-hint" : "", props.error ? id + "-error" : ""].filter(Boolean).join(" ") || undefined;
  const common = {
    id,
    value: props.value,
    maxLength: fieldLimits[props.name],
    disabled: props.disabled,
    "aria-invalid": props.error ? true : undefined,
    "aria-describedby": described,
    onInput: (e: Event) => props.onInput((e.target as HTMLInputElement).value),
  };
  return (
    <div class={"field" + (props.error ? " invalid" : "")}>
      <label for={id}>{props.label}</label>
      {props.multiline ? <textarea rows={3} {...common} /> : <input type={props.type ?? "text"} {...common} />}
      {props.hint && (
        <small id={id + "-hint"} class="muted">
          {props.hint}
        </small>
      )}
      {props.error && (
        <small id={id + "-error"} class="error">
          {props.error}
        </small>
      )}
      {props.children}
    </div>
  );
}

function Section(props: { title: string; children: ComponentChildren }) {
  const id = useId();
  return (
    <fieldset class="edit-group" aria-labelledby={id}>
      <legend id={id}>{props.title}</legend>
      {props.children}
    </fieldset>
  );
}

const noRefusal: Refusal = { fields: {}, general: null, suggestion: null };

// Saving a published version changes what readers see at once, whoever
// saves it: an editor who may not publish can still save a live article
// but cannot take it offline again, and is told so before saving.
function LiveNotice(props: { canPublish: boolean }) {
  return (
    <div class="notice live-notice" role="note" aria-label="Live article">
      <p>
        <strong>Published · changes you save are live at once.</strong> Readers see them as soon as you press “Update live article”.
      </p>
      {!props.canPublish && <p>You may not unpublish articles, so you cannot take it offline again yourself.</p>}
    </div>
  );
}

export function EditArticle(props: { id: string }) {
  const { me } = useSession();
  const grants = grantsOf(me);
  const canManageSites = holds(grants, "settings.manage_sites");
  const [article, setArticle] = useState<Article | null>(null);
  const [draft, setDraftState] = useState<Draft | null>(null);
  // What the saved version holds and what the form holds, read the moment a
  // guard or an action asks, whatever render is current.
  const saved = useRef<Draft | null>(null);
  const current = useRef<Draft | null>(null);
  const live = useRef<Article | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<Refusal>(noRefusal);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [sites, setSites] = useState<Site[]>([]);
  const [restores, setRestores] = useState(0);
  // The action a refusal interrupted, run again when its remedy is applied.
  const retry = useRef<(() => Promise<void>) | null>(null);
  const dialogs = useDialogs();
  const dirty = () => !!saved.current && !!current.current && isDirty(saved.current, current.current);
  const guard = useLeaveGuard(dirty);
  const authors = useLoad(
    () => (holds(grants, "authors.view") ? api.get<{ items: AuthorOption[] }>("/author?size=100").then((r) => r.items) : Promise.resolve([] as AuthorOption[])),
    [],
  );

  function setDraft(d: Draft) {
    current.current = d;
    setDraftState(d);
  }

  function take(a: Article) {
    const d = draftOf(a);
    saved.current = d;
    live.current = a;
    setArticle(a);
    setDraft(d);
  }

  // An answer that changed the version's state, not its text: the form
  // keeps what the user has typed.
  function takeState(a: Article) {
    const d = draftOf(a);
    saved.current = { ...d, body: saved.current?.body ?? d.body };
    live.current = a;
    setArticle(a);
  }

  useEffect(() => {
    setArticle(null);
    setLoadError(null);
    setRefusal(noRefusal);
    setNote(null);
    saved.current = current.current = null;
    api
      .get<Article>(`/article/${encodeURIComponent(props.id)}${asHTML}`)
      .then(take)
      .catch((e) => setLoadError(refusalOf(errorMessage(e), null).general ?? errorMessage(e)));
  }, [props.id]);

  const refresh = () => api.get<Article>(`/article/${encodeURIComponent(props.id)}${asHTML}`).then(takeState);

  // The sites give the time zone schedules are read in, the places a story
  // can move to and the site whose languages a translation may add to;
  // without them the editor still works, in UTC.
  useEffect(() => {
    api
      .get<Site[]>("/site/")
      .then(setSites)
      .catch(() => setSites([]));
  }, []);

  const site = article ? (sites.find((s) => s.id === article.site_id) ?? null) : null;
  const zone = knownZone(site?.time_zone ?? "");
  // Asked only for a version without a language: the first run's case.
  const pending = usePendingSites(canManageSites, article !== null && article.lang === "");

  if (loadError)
    return (
      <section>
        <h1>Article</h1>
        <ErrorNote error={loadError} />
        <a href="/articles">Back to articles</a>
      </section>
    );
  if (!article || !draft) return <Loading what="the article" />;

  const can = (c: string) => article.capabilities.includes(c);

  // Saves what differs from the saved version; true when nothing is left
  // unsaved. A refusal is shown beside its field and the edits stay.
  async function save(): Promise<boolean> {
    const base = saved.current!;
    const sent = current.current!;
    const diff = changes(base, sent);
    if (Object.keys(diff).length === 0) return true;
    try {
      const a = await api.patch<Article>(`/article/${live.current!.id}${asHTML}`, { ...diff, if_revision: live.current!.revision });
      const stored = draftOf(a);
      // The editor's own HTML of a body it sent stands for the stored one,
      // which the server may have written differently.
      if ("body" in diff) stored.body = sent.body;
      saved.current = stored;
      live.current = a;
      setArticle(a);
      // What was typed while the save ran stays; the rest shows the server's.
      const now = current.current!;
      const next = { ...stored };
      for (const k of Object.keys(now) as DraftField[]) {
        if (!sameValue(sent[k], now[k])) (next as Record<string, unknown>)[k] = now[k];
      }
      setDraft(next);
      return true;
    } catch (e) {
      setRefusal(refusalOf(errorMessage(e), e instanceof ApiError ? (e.headers?.get("X-Slug-Suggestion") ?? null) : null, diff));
      return false;
    }
  }

  // Every action runs through here: unsaved edits are saved first where the
  // action acts on the saved version, and a refused save stops it.
  async function perform(kind: ActionKind, done: string | null, run: () => Promise<void>) {
    setBusy(true);
    setRefusal(noRefusal);
    setNote(null);
    const again = () => perform(kind, done, run);
    retry.current = again;
    const decision = beforeAction(kind, dirty(), can("edit"));
    try {
      if (decision === "refuse") {
        setRefusal({ ...noRefusal, general: cannotSaveText });
        return;
      }
      if (decision === "save-first" && !(await save())) return;
      await run();
      retry.current = null;
      setNote(done);
    } catch (e) {
      setRefusal(refusalOf(errorMessage(e), e instanceof ApiError ? (e.headers?.get("X-Slug-Suggestion") ?? null) : null));
    } finally {
      setBusy(false);
    }
  }

  // For the side panels: save pending edits, say why not when refused.
  async function prepare(): Promise<boolean> {
    setRefusal(noRefusal);
    retry.current = () => perform("saved-version", "Saved.", async () => {});
    if (beforeAction("saved-version", dirty(), can("edit")) === "refuse") {
      setRefusal({ ...noRefusal, general: cannotSaveText });
      return false;
    }
    const ok = await save();
    if (!ok) setNote(null);
    return ok;
  }

  const set = <K extends DraftField>(k: K, v: Draft[K]) => {
    setDraft({ ...current.current!, [k]: v });
    if (refusal.fields[k]) setRefusal({ ...refusal, fields: { ...refusal.fields, [k]: undefined } });
  };
  const editable = can("edit");
  const text = (k: DraftField, label: string, more: Partial<Parameters<typeof EditField>[0]> = {}) => (
    <EditField name={k} label={label} value={String(draft[k])} onInput={(v) => set(k, v as never)} error={refusal.fields[k]} disabled={!editable} {...more} />
  );
  const unsaved = isDirty(saved.current!, draft);
  const authorList = [...(authors.data ?? [])];
  for (const b of article.authors ?? []) if (!authorList.some((x) => x.id === b.id)) authorList.push({ id: b.id, name: b.name });
  const publishLabel = unsaved ? "Save and publish" : "Publish";

  return (
    <section aria-labelledby="edit-title" class="editor-page">
      <p>
        <a href="/articles">← Articles</a>
      </p>
      <h1 id="edit-title">{article.title}</h1>
      <p class="muted">
        {article.lang ? languageLabel(article.lang) : "No language"} · {stateText(article, zone)} · revision {article.revision} · updated{" "}
        {formatTime(article.updated_at)}
      </p>
      {article.is_online && editable && <LiveNotice canPublish={can("publish")} />}
      {article.lang === "" && <SetupNotice sites={pending?.length ? pending : [{ key: site?.key ?? "", name: site?.name ?? "" }]} canManage={canManageSites} where="article" />}
      <div class="columns editor-columns">
        <form
          class="editor-form"
          aria-label="Edit the article"
          onSubmit={(e) => {
            e.preventDefault();
            // Read before the save: afterwards nothing is left unsaved.
            const liveEdit = live.current!.is_online ? (dirty() ? "Live article updated: readers see the change now." : "Nothing to update: the live article is as saved.") : "Saved.";
            void perform("saved-version", liveEdit, async () => {});
          }}
        >
          {text("title", "Title")}
          <div class="field">
            <span>Body</span>
            {/* Remounted per article and per restore so the editor starts from the stored body. */}
            <RichText
              key={`${article.id}:${restores}`}
              value={article.body}
              onChange={(html) => set("body", html)}
              label="Body"
              editable={editable}
              images={holds(grants, "media.upload") && editable}
            />
          </div>
          {text("excerpt", "Excerpt", { multiline: true })}
          <Section title="Cover image">
            <ImageField
              label="Cover image"
              value={draft.cover_image_id}
              onChange={(v) => set("cover_image_id", v)}
              disabled={!editable}
              canUpload={holds(grants, "media.upload")}
              error={refusal.fields.cover_image_id}
            />
            {text("cover_image_alt", "Cover image text", { hint: "Says what the image shows, for readers who cannot see it." })}
          </Section>
          <Section title="Authors">
            {authors.error && <p class="muted">The list of authors could not be read: {authors.error}</p>}
            {authorList.length === 0 && !authors.error && (
              <p class="muted">
                No authors yet. <a href="/authors">Add an author</a>.
              </p>
            )}
            <div class="author-list" role="group" aria-label="Authors" aria-describedby={refusal.fields.author_ids ? "a-authors-error" : undefined}>
              {authorList.map((a) => (
                <label key={a.id} class="check">
                  <input
                    type="checkbox"
                    disabled={!editable}
                    checked={draft.author_ids.includes(a.id)}
                    onChange={(e) =>
                      set(
                        "author_ids",
                        (e.target as HTMLInputElement).checked ? [...draft.author_ids, a.id] : draft.author_ids.filter((x) => x !== a.id),
                      )
                    }
                  />
                  {a.name}
                </label>
              ))}
            </div>
            {refusal.fields.author_ids && (
              <small id="a-authors-error" class="error">
                {refusal.fields.author_ids}
              </small>
            )}
          </Section>
          <Section title="Address and search engines">
            {text("slug", "Slug", { hint: "The last part of the public address; empty makes one from the title." })}
            {refusal.suggestion && (
              <p class="suggestion">
                <button
                  type="button"
                  class="secondary"
                  disabled={busy}
                  onClick={() => {
                    set("slug", refusal.suggestion!);
                    const again = retry.current;
                    setRefusal(noRefusal);
                    if (again) void again();
                  }}
                >
                  Use “{refusal.suggestion}”
                </button>
              </p>
            )}
            {text("seo_title", "SEO title")}
            {text("seo_description", "SEO description", { multiline: true })}
            {text("canonical_url", "Canonical address", { type: "url", hint: "Only when the article first appeared elsewhere: that https:// address." })}
            <label class="check">
              <input type="checkbox" disabled={!editable} checked={draft.noindex} onChange={(e) => set("noindex", (e.target as HTMLInputElement).checked)} />
              Hide from search engines (noindex)
            </label>
          </Section>
          <Section title="Sharing on social networks">
            {text("social_title", "Social title", { hint: "Empty uses the SEO title." })}
            {text("social_description", "Social description", { multiline: true, hint: "Empty uses the SEO description." })}
            <ImageField
              label="Social image"
              value={draft.social_image_id}
              onChange={(v) => set("social_image_id", v)}
              disabled={!editable}
              canUpload={holds(grants, "media.upload")}
              error={refusal.fields.social_image_id}
            />
          </Section>
          <div class="action-bar">
            <div class="action-messages" aria-live="polite">
              <ErrorNote error={refusal.general ?? (Object.values(refusal.fields).some(Boolean) ? "Not saved: see the marked fields." : null)} />
              {note && (
                <p role="status" class="ok">
                  {note}
                </p>
              )}
              {!note && !refusal.general && unsaved && (
                <p class="muted unsaved">{article.is_online ? "Unsaved changes · readers still see the saved version" : "Unsaved changes"}</p>
              )}
            </div>
            <div class="actions">
              {editable && (
                <button type="submit" disabled={busy}>
                  {article.is_online ? "Update live article" : "Save"}
                </button>
              )}
              {can("publish") &&
                (article.is_online ? (
                  <button
                    type="button"
                    class="secondary"
                    disabled={busy}
                    onClick={() => void perform("state", "Unpublished.", async () => takeState(await api.patch<Article>(`/article/${article.id}/unpublish${asHTML}`, {})))}
                  >
                    Unpublish
                  </button>
                ) : (
                  <button
                    type="button"
                    class="secondary"
                    disabled={busy}
                    onClick={() =>
                      void perform("saved-version", unsaved ? "Saved and published." : "Published.", async () =>
                        takeState(await api.patch<Article>(`/article/${article.id}/publish${asHTML}`, {})),
                      )
                    }
                  >
                    {publishLabel}
                  </button>
                ))}
              {can("delete") && (
                <button
                  type="button"
                  class="danger"
                  disabled={busy}
                  onClick={() =>
                    void perform("delete", null, async () => {
                      const yes = await dialogs.ask({
                        title: "Delete this version?",
                        body: (
                          <p>
                            The {article.lang ? languageLabel(article.lang) : "unassigned"} version “{article.title}” is deleted
                            {article.is_online ? " and taken offline" : ""}
                            {article.translations.length > 1 ? "; the other languages of the story stay" : ""}.
                            {unsaved ? " Your unsaved changes go with it." : ""}
                          </p>
                        ),
                        confirm: "Delete this version",
                      });
                      if (!yes) return;
                      await api.del(`/article/${article.id}`);
                      saved.current = current.current;
                      navigate("/articles", true);
                    })
                  }
                >
                  Delete
                </button>
              )}
            </div>
          </div>
        </form>
        <div class="side-stack">
          <TranslationPanel article={article} site={site} canManageSites={canManageSites} prepare={prepare} />
          {(can("schedule") || article.schedule) && (
            <SchedulePanel article={article} site={site} canSchedule={can("schedule")} onArticle={takeState} reload={refresh} prepare={prepare} />
          )}
          <SEOPanel articleId={article.id} draft={checkOverrides(draft)} onDismissed={editable ? (codes) => set("seo_dismissed", codes) : undefined} />
          <VersionsPanel
            article={article}
            canRestore={editable}
            prepare={prepare}
            current={{ ...draft, body: sameValue(saved.current!.body, draft.body) ? article.body : draft.body }}
            unsaved={unsaved}
            authorName={(id) => authorList.find((a) => a.id === id)?.name ?? `author ${id}`}
            onArticle={(a) => {
              take(a);
              setRestores((n) => n + 1);
            }}
          />
          <StoryPanel
            article={article}
            sites={sites}
            canMove={editable}
            canDelete={can("delete") && holdsAll(grants, "content.delete", "article")}
            canSchedule={can("schedule")}
            reload={refresh}
            prepare={prepare}
            onDeleted={() => (saved.current = current.current)}
          />
        </div>
      </div>
      {guard}
      {dialogs.dialog}
    </section>
  );
}
