import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { api } from "../../api";
import { navigate } from "../../router";
import { ErrorNote, errorMessage } from "../../ui";
import { count, useDialogs } from "../kit";
import { patternLink } from "../sites/form";
import { type Article, formatTime } from "./types";
import { failureText, refusalText, type SEOSuggestion, suggestionName, suggestionText } from "./texts";
import { formatInZone, knownZone, type Site, wallClockIn } from "./zone";

const asHTML = "?format=html";
const ready = async () => true;

// One side box of the editor with its own busy state and messages, so a
// refusal in one of them does not hide what another one says.
export function usePanel() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  async function act(run: () => Promise<string | null>) {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      setNote(await run());
    } catch (e) {
      setError(refusalText(errorMessage(e)));
    }
    setBusy(false);
  }
  const messages = (
    <>
      <ErrorNote error={error} />
      {note && (
        <p role="status" class="ok">
          {note}
        </p>
      )}
    </>
  );
  return { busy, act, messages, setError };
}

export function Panel(props: { id: string; title: string; children: ComponentChildren }) {
  return (
    <section class="side" aria-labelledby={props.id}>
      <h2 id={props.id}>{props.title}</h2>
      {props.children}
    </section>
  );
}

export function SchedulePanel(props: {
  article: Article;
  site: Site | null;
  canSchedule: boolean;
  onArticle: (a: Article) => void;
  reload: () => Promise<void>;
  // Saves the editor's pending edits before an action that publishes the
  // saved version; false when they could not be saved.
  prepare?: () => Promise<boolean>;
}) {
  const { article, site } = props;
  const prepare = props.prepare ?? ready;
  const zone = knownZone(site?.time_zone ?? "");
  const s = article.schedule;
  const pending = s && !s.ran_at && !s.failure;
  const [when, setWhen] = useState(s ? wallClockIn(s.publish_at, zone) : "");
  const { busy, act, messages } = usePanel();
  useEffect(() => setWhen(s ? wallClockIn(s.publish_at, zone) : ""), [s?.publish_at, zone]);

  const base = `/article/${article.id}/schedule`;
  // A conflict means the schedule was changed elsewhere since this page read
  // it: show the current one instead of overwriting it.
  const guarded = (run: () => Promise<string | null>) =>
    act(async () => {
      try {
        return await run();
      } catch (e) {
        if (errorMessage(e) === "schedule_changed") await props.reload();
        throw e;
      }
    });

  return (
    <Panel id="schedule-title" title="Schedule">
      {s && (
        <dl class="facts">
          <dt>{s.ran_at ? "Published" : "Publishes"}</dt>
          <dd>{formatInZone(s.ran_at ?? s.publish_at, zone)}</dd>
          <dt>Scheduled by</dt>
          <dd>
            {s.scheduled_by.name || "—"}, {formatTime(s.scheduled_at)}
          </dd>
          {s.failure && (
            <>
              <dt>Failed</dt>
              <dd class="error">
                {formatInZone(s.failure.failed_at, zone)}: {failureText(s.failure.reason)}
              </dd>
            </>
          )}
        </dl>
      )}
      {!s && article.is_online && <p class="muted">This version is online.</p>}
      {!s && !article.is_online && <p class="muted">No publication is scheduled.</p>}
      {messages}
      {props.canSchedule && !article.is_online && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void guarded(async () => {
              if (!(await prepare())) return null;
              props.onArticle(await api.patch<Article>(base + asHTML, { publish_at: when, if_publish_at: s ? s.publish_at : null }));
              return "Scheduled.";
            });
          }}
        >
          <div class="field">
            <label for="sch-at">Publish at, {zone} time</label>
            <input id="sch-at" type="datetime-local" required value={when} onInput={(e) => setWhen((e.target as HTMLInputElement).value)} />
          </div>
          <div class="actions">
            <button type="submit" disabled={busy}>
              {pending ? "Move the schedule" : "Schedule"}
            </button>
            {s && (
              <button
                type="button"
                class="secondary"
                disabled={busy}
                onClick={() =>
                  void guarded(async () => {
                    await api.del(base);
                    await props.reload();
                    return "Schedule cancelled.";
                  })
                }
              >
                Cancel the schedule
              </button>
            )}
            {s?.failure && (
              <button
                type="button"
                class="secondary"
                disabled={busy}
                onClick={() =>
                  void guarded(async () => {
                    if (!(await prepare())) return null;
                    props.onArticle(await api.post<Article>(`${base}/retry${asHTML}`));
                    return "Published.";
                  })
                }
              >
                Publish now
              </button>
            )}
          </div>
        </form>
      )}
    </Panel>
  );
}

interface SEOCheck {
  status: "hidden" | "suggestions" | "ready" | string;
  suggestions: SEOSuggestion[];
  slug: { available: boolean; suggestion: string | null };
}

interface ResolvedSEO {
  title: string;
  description: string;
  canonical_url: string;
  robots: string;
  image: { url: string; alt: string; source: string };
  fallbacks: { title: string; description: string; image: string; canonical: string; site_text_skipped: boolean };
  og: { locale: string; locale_alternates: string[] };
  alternates: { lang: string; url: string }[];
}

const statusText: Record<string, string> = {
  ready: "Ready",
  suggestions: "Has suggestions",
  hidden: "Hidden from search engines",
};

export interface SEODraft {
  body: string;
  slug: string;
  excerpt: string;
  seo_title: string;
  seo_description: string;
  seo_dismissed?: string[];
  [override: string]: unknown;
}

// The check runs on what the editor holds now, saved or not; the resolved
// metadata is what readers get from the saved version.
// A suggestion dismissed is left out of the check from then on; the list of
// dismissed checks is part of the edit, saved with the other fields.
// Said beside an address made without the site's public address pattern,
// which is only the base address and the slug: a guess, not the article.
function NoPatternNote(props: { siteId: number | null }) {
  return (
    <p class="notice pattern-missing">
      The site has no public address pattern, so this address (and the sitemap's) is only its base address and the slug, and may lead nowhere. Public addresses need a pattern:{" "}
      <a href={props.siteId === null ? "/sites" : patternLink({ id: props.siteId })}>set the site's public address pattern</a>.
    </p>
  );
}

export function SEOPanel(props: { articleId: number; draft: SEODraft; onDismissed?: (codes: string[]) => void }) {
  const [check, setCheck] = useState<SEOCheck | null>(null);
  const [resolved, setResolved] = useState<ResolvedSEO | null>(null);
  // The article's site, asked for only when its address lacks a pattern.
  const [patternSite, setPatternSite] = useState<number | null>(null);
  const { busy, act, messages } = usePanel();
  const base = `/article/${props.articleId}/seo`;
  const dismissed = props.draft.seo_dismissed ?? [];
  const runCheck = (draft: SEODraft) =>
    act(async () => {
      setCheck(await api.post<SEOCheck>(base + "/check", draft));
      return null;
    });
  const dismiss = (codes: string[]) => {
    props.onDismissed!(codes);
    if (check) void runCheck({ ...props.draft, seo_dismissed: codes });
  };
  return (
    <Panel id="seo-title" title="SEO">
      <div class="actions">
        <button
          type="button"
          class="secondary"
          disabled={busy}
          onClick={() => void runCheck(props.draft)}
        >
          Check SEO
        </button>
        <button
          type="button"
          class="secondary"
          disabled={busy}
          onClick={() =>
            void act(async () => {
              const r = await api.get<ResolvedSEO>(base);
              setResolved(r);
              if (r.fallbacks.canonical === "site")
                setPatternSite(
                  await api
                    .get<{ site_id: number }>(`/article/${props.articleId}`)
                    .then((a) => a.site_id)
                    .catch(() => null),
                );
              return null;
            })
          }
        >
          Show resolved metadata
        </button>
      </div>
      {messages}
      {check && (
        <div aria-label="SEO check" role="region">
          <p>
            <strong>{statusText[check.status] ?? check.status}</strong>
          </p>
          {check.suggestions.length > 0 && (
            <ul>
              {check.suggestions.map((s) => (
                <li key={s.code}>
                  {suggestionText(s)}
                  {props.onDismissed && (
                    <>
                      {" "}
                      <button type="button" class="link" disabled={busy} onClick={() => dismiss([...dismissed, s.code])}>
                        Dismiss<span class="visually-hidden"> “{suggestionName(s.code)}”</span>
                      </button>
                    </>
                  )}
                </li>
              ))}
            </ul>
          )}
          {!check.slug.available && (
            <p class="error">
              The slug is taken{check.slug.suggestion ? `; “${check.slug.suggestion}” is free` : ""}.
            </p>
          )}
        </div>
      )}
      {dismissed.length > 0 && (
        <div class="dismissed">
          <h3>Dismissed checks</h3>
          <ul class="plain">
            {dismissed.map((code) => (
              <li key={code}>
                {suggestionName(code)}{" "}
                {props.onDismissed && (
                  <button type="button" class="link" disabled={busy} onClick={() => dismiss(dismissed.filter((c) => c !== code))}>
                    Check again<span class="visually-hidden"> “{suggestionName(code)}”</span>
                  </button>
                )}
              </li>
            ))}
          </ul>
        </div>
      )}
      {resolved && (
        <dl class="facts" aria-label="Resolved metadata">
          <dt>Title</dt>
          <dd>
            {resolved.title} <span class="muted">from {resolved.fallbacks.title}</span>
          </dd>
          <dt>Description</dt>
          <dd>
            {resolved.description || "—"} <span class="muted">from {resolved.fallbacks.description}</span>
          </dd>
          <dt>Canonical</dt>
          <dd>
            {resolved.canonical_url} <span class="muted">from {resolved.fallbacks.canonical}</span>
            {resolved.fallbacks.canonical === "site" && <NoPatternNote siteId={patternSite} />}
          </dd>
          <dt>Robots</dt>
          <dd>{resolved.robots}</dd>
          <dt>Image</dt>
          <dd>{resolved.image.url ? `${resolved.image.url} (${resolved.image.source})` : "none"}</dd>
          {resolved.alternates.length > 0 && (
            <>
              <dt>Alternates</dt>
              <dd>{resolved.alternates.map((a) => a.lang).join(", ")}</dd>
            </>
          )}
        </dl>
      )}
    </Panel>
  );
}

interface StoryScheduleResult {
  story_id: number;
  publish_at: string;
  results: { article_id: number; lang: string; status: "scheduled" | "failed"; error: string | null }[];
}

export function StoryPanel(props: {
  article: Article;
  sites: Site[];
  canMove: boolean;
  canDelete: boolean;
  canSchedule: boolean;
  reload: () => Promise<void>;
  prepare?: () => Promise<boolean>;
  // Called once the whole story is gone, before the editor is left.
  onDeleted?: () => void;
}) {
  const { article } = props;
  const prepare = props.prepare ?? ready;
  const dialogs = useDialogs();
  const others = props.sites.filter((s) => s.id !== article.site_id);
  const site = props.sites.find((s) => s.id === article.site_id) ?? null;
  const zone = knownZone(site?.time_zone ?? "");
  const offline = article.translations.filter((t) => !t.is_online);
  const [picked, setDest] = useState("");
  // The sites may arrive after the editor: the first other site is the default.
  const dest = picked || (others[0]?.key ?? "");
  const [when, setWhen] = useState("");
  const [chosen, setChosen] = useState<number[]>(offline.map((t) => t.id));
  const { busy, act, messages } = usePanel();
  const base = `/story/${article.story_id}`;
  if (!article.story_id) return null;

  return (
    <Panel id="story-title" title="Story">
      <p class="muted">
        {count(article.translations.length, "language version")}
        {site ? ` on ${site.name}` : ""}.
      </p>
      {messages}
      {props.canSchedule && offline.length > 0 && (
        <form
          aria-label="Schedule the story"
          onSubmit={(e) => {
            e.preventDefault();
            void act(async () => {
              if (!(await prepare())) return null;
              const r = await api.post<StoryScheduleResult>(`${base}/schedule`, { publish_at: when, versions: chosen });
              await props.reload();
              const failed = r.results.filter((x) => x.status === "failed");
              const ok = r.results.length - failed.length;
              return (
                `Scheduled ${ok} of ${r.results.length} for ${formatInZone(r.publish_at, zone)}.` +
                (failed.length ? " Not scheduled: " + failed.map((x) => `${x.lang} (${refusalText(x.error ?? "unknown")})`).join(", ") : "")
              );
            });
          }}
        >
          <h3>Schedule several languages</h3>
          <fieldset class="plain">
            <legend>Versions</legend>
            {offline.map((t) => (
              <label key={t.id} class="check">
                <input
                  type="checkbox"
                  checked={chosen.includes(t.id)}
                  onChange={(e) =>
                    setChosen((e.target as HTMLInputElement).checked ? [...chosen, t.id] : chosen.filter((id) => id !== t.id))
                  }
                />
                {t.lang}: {t.title}
              </label>
            ))}
          </fieldset>
          <div class="field">
            <label for="story-at">Publish at, {zone} time</label>
            <input id="story-at" type="datetime-local" required value={when} onInput={(e) => setWhen((e.target as HTMLInputElement).value)} />
          </div>
          <button type="submit" disabled={busy || chosen.length === 0}>
            Schedule the selected versions
          </button>
        </form>
      )}
      {props.canMove && others.length > 0 && (
        <form
          aria-label="Move the story"
          onSubmit={(e) => {
            e.preventDefault();
            const to = others.find((s) => s.key === dest);
            if (!to) return;
            void act(async () => {
              const n = article.translations.length;
              const yes = await dialogs.ask({
                title: "Move the story?",
                body: <p>{n === 1 ? "Its one language version moves" : `All ${n} language versions move`} from {site?.name ?? "this site"} to {to.name}, with their addresses.</p>,
                confirm: `Move to ${to.name}`,
                danger: false,
              });
              if (!yes) return null;
              await api.post(`${base}/move`, { site: dest });
              await props.reload();
              return `Moved to ${to.name}.`;
            });
          }}
        >
          <h3>Move to another site</h3>
          <div class="field">
            <label for="story-site">Site</label>
            <select id="story-site" value={dest} onChange={(e) => setDest((e.target as HTMLSelectElement).value)}>
              {others.map((s) => (
                <option key={s.key} value={s.key}>
                  {s.name}
                </option>
              ))}
            </select>
          </div>
          <button type="submit" class="secondary" disabled={busy}>
            Move the story
          </button>
        </form>
      )}
      {props.canDelete && (
        <button
          type="button"
          class="danger"
          disabled={busy}
          onClick={() =>
            void act(async () => {
              const yes = await dialogs.ask({
                title: "Delete the whole story?",
                body: (
                  <>
                    <p>These language versions are deleted:</p>
                    <ul>
                      {article.translations.map((t) => (
                        <li key={t.id}>
                          {t.lang}: “{t.title}”{t.is_online ? " (online)" : ""}
                        </li>
                      ))}
                    </ul>
                  </>
                ),
                confirm: "Delete the story",
              });
              if (!yes) return null;
              await api.del(base);
              props.onDeleted?.();
              navigate("/articles", true);
              return null;
            })
          }
        >
          Delete the story
        </button>
      )}
      {dialogs.dialog}
    </Panel>
  );
}
