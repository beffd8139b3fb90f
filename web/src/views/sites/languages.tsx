import { useEffect, useState } from "preact/hooks";
import { api, ApiError } from "../../api";
import { grantsOf, holds } from "../../permissions";
import { useSession } from "../../session";
import { count, languageLabel, ListTable, Loaded, Outcome, Select, useActions, useLoad } from "../kit";

interface Option {
  lang: string;
  substitute: string | null;
}

interface LanguageRow {
  lang: string;
  enabled: boolean;
  is_default: boolean;
  version_count: number;
  published_count: number;
  social_locale: string | null;
  social_locale_state: string;
}

interface LanguagesView {
  revision: string;
  default: string | null;
  needs_setup: boolean;
  languages: LanguageRow[];
  available: Option[];
}

interface PendingSite {
  key: string;
  name: string;
  locale: string | null;
  article_count: number;
  suggestion: { lang: string; substituted: boolean } | null;
}

const optionLabel = (o: Option) => (o.substitute ? `${languageLabel(o.lang)}, as ${o.substitute}` : languageLabel(o.lang));

interface Draft {
  def: string;
  rows: { lang: string; enabled: boolean; social_locale: string; used: number }[];
}

function draftOf(v: LanguagesView): Draft {
  return {
    def: v.default ?? "",
    rows: v.languages.map((l) => ({ lang: l.lang, enabled: l.enabled, social_locale: l.social_locale ?? "", used: l.version_count })),
  };
}

// A site's languages, saved against the revision they were read at so two
// editors never overwrite each other unseen.
export function SiteLanguages(props: { siteKey: string }) {
  const { me } = useSession();
  const canManage = holds(grantsOf(me), "settings.manage_sites");
  const view = useLoad(() => api.get<LanguagesView>(`/site/${encodeURIComponent(props.siteKey)}/languages`), [props.siteKey]);
  // The heading names the site, not its key; a caller who may not list the
  // sites sees the key.
  const site = useLoad(() => api.get<{ key: string; name: string }[]>("/site").then((l) => l.find((x) => x.key === props.siteKey) ?? null).catch(() => null), [props.siteKey]);
  const siteName = site.data?.name ?? props.siteKey;
  const [draft, setDraft] = useState<Draft | null>(null);
  const [adding, setAdding] = useState("");
  const { note, error, busy, run } = useActions();

  useEffect(() => {
    if (view.data) setDraft(draftOf(view.data));
  }, [view.data]);

  async function save() {
    if (!view.data || !draft) return;
    const body = {
      revision: view.data.revision,
      default: draft.def,
      languages: draft.rows.map((r) => ({ lang: r.lang, enabled: r.enabled, social_locale: r.social_locale === "" ? undefined : r.social_locale })),
    };
    const saved = await run(
        async () => {
          try {
            return await api.put<LanguagesView>(`/site/${encodeURIComponent(props.siteKey)}/languages`, body);
          } catch (e) {
            // Someone saved in between: show their languages, keep the refusal.
            if (e instanceof ApiError && e.message === "languages_changed") view.reload();
            throw e;
          }
        },
        () => "Languages saved.",
      );
    if (saved) view.setData(saved);
  }

  return (
    <section aria-labelledby="langs-title">
      <p>
        <a href="/sites">Sites</a>
      </p>
      <h1 id="langs-title">Languages of {siteName}</h1>
      <Outcome note={note} error={error} />
      <Loaded data={view.data} error={view.error} what="the languages">
        {(v) =>
          v.needs_setup ? (
            <p class="notice">
              This site has no confirmed default language yet. <a href="/sites/setup">Open the language setup</a>.
            </p>
          ) : (
            draft && (
              <form
                aria-label="Site languages"
                onSubmit={(e) => {
                  e.preventDefault();
                  void save();
                }}
              >
                <ListTable>
                  <thead>
                    <tr>
                      <th scope="col">Language</th>
                      <th scope="col">Default</th>
                      <th scope="col">Enabled</th>
                      <th scope="col">Social locale</th>
                      <th scope="col">Versions</th>
                      <th scope="col"><span class="visually-hidden">Actions</span></th>
                    </tr>
                  </thead>
                  <tbody>
                    {draft.rows.map((r, i) => {
                      const stored = v.languages.find((l) => l.lang === r.lang);
                      const upd = (c: Partial<Draft["rows"][0]>) =>
                        setDraft({ ...draft, rows: draft.rows.map((x, j) => (j === i ? { ...x, ...c } : x)) });
                      return (
                        <tr key={r.lang}>
                          <td>{languageLabel(r.lang)}</td>
                          <td>
                            <input
                              type="radio"
                              name="default"
                              aria-label={`${r.lang} is the default`}
                              checked={draft.def === r.lang}
                              disabled={!canManage}
                              onChange={() => setDraft({ ...draft, def: r.lang })}
                            />
                          </td>
                          <td>
                            <input type="checkbox" aria-label={`${r.lang} enabled`} checked={r.enabled} disabled={!canManage} onChange={(e) => upd({ enabled: (e.target as HTMLInputElement).checked })} />
                          </td>
                          <td>
                            <input
                              aria-label={`${r.lang} social locale`}
                              value={r.social_locale}
                              placeholder={stored?.social_locale_state === "derived" ? "derived" : ""}
                              disabled={!canManage}
                              onInput={(e) => upd({ social_locale: (e.target as HTMLInputElement).value })}
                            />
                          </td>
                          <td>
                            {stored ? `${stored.version_count} (${stored.published_count} online)` : "new"}
                          </td>
                          <td class="actions">
                            {canManage && r.used === 0 && draft.def !== r.lang && (
                              <button type="button" class="link" onClick={() => setDraft({ ...draft, rows: draft.rows.filter((_, j) => j !== i) })}>
                                Remove {r.lang}
                              </button>
                            )}
                          </td>
                        </tr>
                      );
                    })}
                  </tbody>
                </ListTable>
                {canManage && (
                  <div class="filters">
                    <Select
                      label="Add a language"
                      value={adding}
                      onChange={setAdding}
                      options={[["", "Choose"], ...v.available.filter((o) => !draft.rows.some((r) => r.lang === o.lang)).map((o): [string, string] => [o.lang, optionLabel(o)])]}
                    />
                    <button
                      type="button"
                      class="secondary"
                      disabled={!adding}
                      onClick={() => {
                        setDraft({ ...draft, rows: [...draft.rows, { lang: adding, enabled: true, social_locale: "", used: 0 }] });
                        setAdding("");
                      }}
                    >
                      Add
                    </button>
                    <button type="submit" disabled={busy}>
                      Save languages
                    </button>
                  </div>
                )}
              </form>
            )
          )
        }
      </Loaded>
    </section>
  );
}

// The first choice of a default language for every site that has none yet;
// versions without a language receive it.
export function LanguageSetup() {
  const setup = useLoad(() => api.get<{ sites: PendingSite[]; available: Option[] }>("/language/setup"));
  const [choice, setChoice] = useState<Record<string, string>>({});
  const { note, error, busy, run } = useActions();

  // The editor's picks; a site not picked yet takes its suggestion.
  const chosen = (p: PendingSite) => choice[p.key] ?? p.suggestion?.lang ?? "";

  return (
    <section aria-labelledby="setup-title">
      <p>
        <a href="/sites">Sites</a>
      </p>
      <h1 id="setup-title">Language setup</h1>
      <Outcome note={note} error={error} />
      <Loaded data={setup.data} error={setup.error} what="the language setup">
        {(s) =>
          s.sites.length === 0 ? (
            <p class="muted">Every site has its default language.</p>
          ) : (
            <form
              aria-label="Language setup"
              onSubmit={async (e) => {
                e.preventDefault();
                const body = { sites: s.sites.map((p) => ({ key: p.key, lang: chosen(p) })) };
                const r = await run(
                  () => api.post<{ assigned: number; skipped: string[] }>("/language/setup", body),
                  (res) => `Languages set up; ${count(res.assigned, "version")} received ${res.assigned === 1 ? "its" : "their"} language.`,
                );
                if (r) setup.reload();
              }}
            >
              {s.sites.map((p) => (
                <div key={p.key} class="box">
                  <h2>{p.name}</h2>
                  <p class="muted">
                    {count(p.article_count, "article version")}{p.locale ? `, locale ${p.locale}` : ""}
                    {p.suggestion?.substituted ? ` — ${p.locale} is not supported; its base language is suggested.` : ""}
                  </p>
                  <Select
                    label={`Default language of ${p.name}`}
                    value={chosen(p)}
                    onChange={(v) => setChoice({ ...choice, [p.key]: v })}
                    options={[["", "Choose"], ...s.available.map((o): [string, string] => [o.lang, optionLabel(o)])]}
                  />
                </div>
              ))}
              <button type="submit" disabled={busy || s.sites.some((p) => !chosen(p))}>
                Apply the setup
              </button>
            </form>
          )
        }
      </Loaded>
    </section>
  );
}
