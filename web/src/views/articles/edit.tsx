import { useEffect, useState } from "preact/hooks";
import { api } from "../../api";
import { grantsOf, holds, holdsAll } from "../../permissions";
import { useSession } from "../../session";
import { RichText } from "../../editor/RichText";
import { navigate } from "../../router";
import { ErrorNote, errorMessage, Loading } from "../../ui";
import { type Article, formatTime } from "./types";
import { SchedulePanel, SEOPanel, StoryPanel, VersionsPanel } from "./panels";
import type { Site } from "./zone";

// Bodies travel as the stored HTML both ways.
const asHTML = "?format=html";

export function NewArticle() {
  const { me } = useSession();
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  async function create(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const a = await api.post<Article>("/article" + asHTML, { title, body });
      navigate(`/articles/${a.id}`, true);
    } catch (err) {
      setError(errorMessage(err));
      setBusy(false);
    }
  }

  return (
    <section aria-labelledby="new-title">
      <h1 id="new-title">New article</h1>
      <form onSubmit={create} class="editor-form">
        <div class="field">
          <label for="a-title">Title</label>
          <input id="a-title" value={title} required minLength={3} maxLength={200} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
        </div>
        <div class="field">
          <span id="a-body-label">Body</span>
          <RichText value="" onChange={setBody} label="Body" images={holds(grantsOf(me), "media.upload")} />
        </div>
        <ErrorNote error={error} />
        <button type="submit" disabled={busy}>
          {busy ? "Creating…" : "Create draft"}
        </button>
      </form>
    </section>
  );
}

export function EditArticle(props: { id: string }) {
  const { me } = useSession();
  const [article, setArticle] = useState<Article | null>(null);
  const [form, setForm] = useState({ title: "", slug: "", excerpt: "", seo_title: "", seo_description: "" });
  const [body, setBody] = useState("");
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [translation, setTranslation] = useState({ lang: "", title: "", copy: true });
  const [sites, setSites] = useState<Site[]>([]);

  function take(a: Article) {
    setArticle(a);
    setForm({ title: a.title, slug: a.slug, excerpt: a.excerpt, seo_title: a.seo_title, seo_description: a.seo_description });
    setBody(a.body);
    setTranslation((t) => ({ ...t, lang: a.missing_langs?.[0] ?? "" }));
  }

  const load = () =>
    api
      .get<Article>(`/article/${encodeURIComponent(props.id)}${asHTML}`)
      .then(take)
      .catch((e) => setLoadError(errorMessage(e)));

  useEffect(() => {
    setArticle(null);
    setLoadError(null);
    void load();
  }, [props.id]);

  // Schedules and story changes touch the version's state, not the text
  // being edited: they leave the form as the user has it.
  const refresh = () => api.get<Article>(`/article/${encodeURIComponent(props.id)}${asHTML}`).then(setArticle);
  const [restores, setRestores] = useState(0);
  const restored = (a: Article) => {
    take(a);
    setRestores((n) => n + 1);
  };

  // The sites give the time zone schedules are read in and the places a
  // story can move to; without them the editor still works, in UTC.
  useEffect(() => {
    api
      .get<Site[]>("/site/")
      .then(setSites)
      .catch(() => setSites([]));
  }, []);

  async function act(what: string, run: () => Promise<void>) {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      await run();
      setNote(what);
    } catch (e) {
      setError(errorMessage(e));
    }
    setBusy(false);
  }

  if (loadError)
    return (
      <section>
        <h1>Article</h1>
        <ErrorNote error={loadError} />
        <a href="/articles">Back to articles</a>
      </section>
    );
  if (!article) return <Loading what="the article" />;

  const can = (c: string) => article.capabilities.includes(c);
  const save = () =>
    act("Saved.", async () => {
      take(await api.patch<Article>(`/article/${article.id}${asHTML}`, { ...form, body, if_revision: article.revision }));
    });
  const field = (key: keyof typeof form, label: string, max: number) => (
    <div class="field">
      <label for={"a-" + key}>{label}</label>
      <input
        id={"a-" + key}
        value={form[key]}
        maxLength={max}
        disabled={!can("edit")}
        onInput={(e) => setForm({ ...form, [key]: (e.target as HTMLInputElement).value })}
      />
    </div>
  );

  return (
    <section aria-labelledby="edit-title" class="editor-page">
      <p>
        <a href="/articles">← Articles</a>
      </p>
      <h1 id="edit-title">{article.title}</h1>
      <p class="muted">
        {article.lang} · {article.is_online ? "Online" : "Draft"} · revision {article.revision} · updated {formatTime(article.updated_at)}
      </p>
      <div class="columns">
        <form
          class="editor-form"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          {field("title", "Title", 200)}
          <div class="field">
            <span>Body</span>
            {/* Remounted per article and per restore so the editor starts from the stored body. */}
            <RichText key={`${article.id}:${restores}`} value={article.body} onChange={setBody} label="Body" images={holds(grantsOf(me), "media.upload") && can("edit")} />
          </div>
          {field("slug", "Slug", 200)}
          {field("excerpt", "Excerpt", 300)}
          {field("seo_title", "SEO title", 120)}
          {field("seo_description", "SEO description", 320)}
          <ErrorNote error={error} />
          {note && (
            <p role="status" class="ok">
              {note}
            </p>
          )}
          <div class="actions">
            {can("edit") && (
              <button type="submit" disabled={busy}>
                Save
              </button>
            )}
            {can("publish") &&
              (article.is_online ? (
                <button
                  type="button"
                  class="secondary"
                  disabled={busy}
                  onClick={() => void act("Unpublished.", async () => take(await api.patch<Article>(`/article/${article.id}/unpublish${asHTML}`, {})))}
                >
                  Unpublish
                </button>
              ) : (
                <button
                  type="button"
                  class="secondary"
                  disabled={busy}
                  onClick={() => void act("Published.", async () => take(await api.patch<Article>(`/article/${article.id}/publish${asHTML}`, {})))}
                >
                  Publish
                </button>
              ))}
            {can("delete") && (
              <button
                type="button"
                class="danger"
                disabled={busy}
                onClick={() => {
                  if (!confirm(`Delete the ${article.lang} version "${article.title}"?`)) return;
                  void act("Deleted.", async () => {
                    await api.del(`/article/${article.id}`);
                    navigate("/articles", true);
                  });
                }}
              >
                Delete
              </button>
            )}
          </div>
        </form>
        <div class="side-stack">
        <aside aria-labelledby="tr-title" class="side">
          <h2 id="tr-title">Translations</h2>
          <ul class="plain">
            {article.translations.map((t) => (
              <li key={t.id}>
                {t.id === article.id ? (
                  <strong aria-current="page">
                    {t.lang}: {t.title}
                  </strong>
                ) : (
                  <a href={`/articles/${t.id}`}>
                    {t.lang}: {t.title}
                  </a>
                )}{" "}
                <span class="muted">{t.is_online ? "online" : t.schedule ? "scheduled" : "draft"}</span>
              </li>
            ))}
          </ul>
          {can("create_translation") && (article.missing_langs?.length ?? 0) > 0 && (
            <form
              onSubmit={(e) => {
                e.preventDefault();
                void act("Translation created.", async () => {
                  const t = await api.post<Article>(`/article/${article.id}/translations${asHTML}`, translation);
                  navigate(`/articles/${t.id}`);
                });
              }}
            >
              <h3>Add a translation</h3>
              <div class="field">
                <label for="tr-lang">Language</label>
                <select id="tr-lang" value={translation.lang} onChange={(e) => setTranslation({ ...translation, lang: (e.target as HTMLSelectElement).value })}>
                  {article.missing_langs!.map((l) => (
                    <option key={l}>{l}</option>
                  ))}
                </select>
              </div>
              <div class="field">
                <label for="tr-new-title">Title of the translation</label>
                <input id="tr-new-title" required minLength={3} maxLength={200} value={translation.title} onInput={(e) => setTranslation({ ...translation, title: (e.target as HTMLInputElement).value })} />
              </div>
              <label class="check">
                <input type="checkbox" checked={translation.copy} onChange={(e) => setTranslation({ ...translation, copy: (e.target as HTMLInputElement).checked })} />
                Start from a copy of this version's body
              </label>
              <button type="submit" disabled={busy}>
                Create translation
              </button>
            </form>
          )}
        </aside>
        {(can("schedule") || article.schedule) && (
          <SchedulePanel
            article={article}
            site={sites.find((s) => s.id === article.site_id) ?? null}
            canSchedule={can("schedule")}
            onArticle={setArticle}
            reload={refresh}
          />
        )}
        <SEOPanel
          articleId={article.id}
          draft={{ body, slug: form.slug, excerpt: form.excerpt, seo_title: form.seo_title, seo_description: form.seo_description }}
        />
        <VersionsPanel article={article} canRestore={can("edit")} onArticle={restored} />
        <StoryPanel
          article={article}
          sites={sites}
          canMove={can("edit")}
          canDelete={can("delete") && holdsAll(grantsOf(me), "content.delete", "article")}
          canSchedule={can("schedule")}
          reload={refresh}
        />
        </div>
      </div>
    </section>
  );
}
