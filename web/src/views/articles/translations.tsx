import { useEffect, useState } from "preact/hooks";
import { api } from "../../api";
import { navigate } from "../../router";
import { Panel, usePanel } from "./panels";
import { languageLabel, languageName } from "../kit";
import type { Article } from "./types";
import type { Site } from "./zone";

const asHTML = "?format=html";

interface LanguagesView {
  revision: string;
  default: string | null;
  needs_setup: boolean;
  languages: { lang: string; enabled: boolean; social_locale: string | null }[];
  available: { lang: string; substitute: string | null }[];
}

// The body of a language update that enables `lang` on the site, as a new
// row or by switching an existing one on; everything else stays as it is.
export function withLanguage(v: LanguagesView, lang: string) {
  const rows = v.languages.map((l) => ({ lang: l.lang, enabled: l.enabled || l.lang === lang, social_locale: l.social_locale ?? undefined }));
  if (!rows.some((r) => r.lang === lang)) rows.push({ lang, enabled: true, social_locale: undefined });
  return { revision: v.revision, default: v.default ?? lang, languages: rows };
}

// The story's versions, and a translation into one of the languages the
// site has enabled. The others are listed apart, marked as not enabled:
// whoever manages sites may pick one, which enables it on the site as the
// translation is made, or enable it first in the site's languages.
export function TranslationPanel(props: {
  article: Article;
  site: Site | null;
  canManageSites: boolean;
  // Saves pending edits first; false when they could not be saved.
  prepare: () => Promise<boolean>;
}) {
  const { article, site } = props;
  const missing = article.missing_langs ?? [];
  const [view, setView] = useState<LanguagesView | null>(null);
  const [form, setForm] = useState({ lang: missing[0] ?? "", title: "", copy: true });
  const { busy, act, messages } = usePanel();
  const canTranslate = article.capabilities.includes("create_translation") && article.lang !== "";
  const siteKey = site?.key ?? "";

  // Anyone signed in may read a site's languages.
  useEffect(() => {
    if (!canTranslate || !siteKey) return;
    api
      .get<LanguagesView>(`/site/${encodeURIComponent(siteKey)}/languages`)
      .then(setView)
      .catch(() => setView(null));
  }, [siteKey, canTranslate]);

  const held = new Set(article.translations.map((t) => t.lang));
  const siteName = site?.name ?? "the site";
  // Without the site's view, the versions and the missing languages still
  // say which languages it has enabled.
  const enabled = view
    ? view.languages.filter((l) => l.enabled).map((l) => l.lang)
    : [...article.translations.filter((t) => t.language_enabled).map((t) => t.lang), ...missing];
  const addable = props.canManageSites ? (view?.available ?? []).map((o) => o.lang).filter((l) => !held.has(l) && !enabled.includes(l) && !missing.includes(l)) : [];
  const lang = form.lang || missing[0] || addable[0] || "";
  const languagesLink = siteKey ? `/sites/${encodeURIComponent(siteKey)}/languages` : "/sites";

  return (
    <Panel id="tr-title" title="Translations">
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
            <span class="muted">
              {languageName(t.lang) ? `${languageName(t.lang)} · ` : ""}
              {t.is_online ? "online" : t.schedule ? "scheduled" : "draft"}
              {!t.language_enabled && t.lang ? ` · not enabled on ${siteName}` : ""}
            </span>
          </li>
        ))}
      </ul>
      {canTranslate && enabled.length > 0 && (
        <p class="muted enabled-languages">
          Enabled on {siteName}: {enabled.map(languageLabel).join(", ")}.{" "}
          {props.canManageSites ? <a href={languagesLink}>Languages of {siteName}</a> : "Someone who manages sites can enable others."}
        </p>
      )}
      {messages}
      {canTranslate && missing.length === 0 && addable.length === 0 && <p class="muted">Every language enabled on {siteName} has a version.</p>}
      {canTranslate && (missing.length > 0 || addable.length > 0) && (
        <form
          aria-label="Add a translation"
          onSubmit={(e) => {
            e.preventDefault();
            void act(async () => {
              if (!(await props.prepare())) return null;
              if (!missing.includes(lang)) {
                const fresh = await api.get<LanguagesView>(`/site/${encodeURIComponent(siteKey)}/languages`);
                setView(await api.put<LanguagesView>(`/site/${encodeURIComponent(siteKey)}/languages`, withLanguage(fresh, lang)));
              }
              const t = await api.post<Article>(`/article/${article.id}/translations${asHTML}`, { lang, title: form.title, copy: form.copy });
              navigate(`/articles/${t.id}`);
              return null;
            });
          }}
        >
          <h3>Add a translation</h3>
          <div class="field">
            <label for="tr-lang">Language</label>
            <select id="tr-lang" aria-describedby={lang && !missing.includes(lang) ? "tr-lang-hint" : undefined} value={lang} onChange={(e) => setForm({ ...form, lang: (e.target as HTMLSelectElement).value })}>
              {missing.length > 0 && (
                <optgroup label={`Enabled on ${siteName}`}>
                  {missing.map((l) => (
                    <option key={l} value={l}>
                      {languageLabel(l)}
                    </option>
                  ))}
                </optgroup>
              )}
              {addable.length > 0 && (
                <optgroup label={`Not enabled on ${siteName}`}>
                  {addable.map((l) => (
                    <option key={l} value={l}>
                      {languageLabel(l)} · not enabled
                    </option>
                  ))}
                </optgroup>
              )}
            </select>
            {lang && !missing.includes(lang) && (
              <small class="muted" id="tr-lang-hint">
                Not enabled on {siteName} yet: {languageLabel(lang)} is enabled on {siteName} when the translation is created. To enable it first,
                use <a href={languagesLink}>Languages of {siteName}</a>.
              </small>
            )}
          </div>
          <div class="field">
            <label for="tr-new-title">Title of the translation</label>
            <input id="tr-new-title" required minLength={3} maxLength={200} value={form.title} onInput={(e) => setForm({ ...form, title: (e.target as HTMLInputElement).value })} />
          </div>
          <label class="check">
            <input type="checkbox" checked={form.copy} onChange={(e) => setForm({ ...form, copy: (e.target as HTMLInputElement).checked })} />
            Start from a copy of this version's body
          </label>
          <button type="submit" disabled={busy || !lang}>
            Create translation
          </button>
        </form>
      )}
    </Panel>
  );
}
