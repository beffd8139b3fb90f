import { useEffect, useState } from "preact/hooks";
import { api, sessionHint } from "../api";
import { grantsOf, holds } from "../permissions";
import { explainError, useDialogs } from "./kit";
import type { ArticleItem, ArticlePage } from "./articles/types";
import { formatTime } from "./articles/types";
import { failureText } from "./articles/texts";
import { formatInZone, knownZone, type Site } from "./articles/zone";
import { navigate } from "../router";
import { SetupNotice, usePendingSites } from "./articles/setup";
import { useSession } from "../session";
import { ErrorNote } from "../ui";

export default function Home() {
  const { me, reload } = useSession();
  const [error, setError] = useState<string | null>(null);
  const { ask, dialog } = useDialogs();
  if (!me) return null;

  async function cancelRegistration() {
    const yes = await ask({
      title: "Cancel the registration?",
      body: <p>The account {me!.username} ({me!.email}) is deleted, and the first registration starts over.</p>,
      confirm: `Delete ${me!.username}`,
    });
    if (!yes) return;
    try {
      await api.del("/auth/register");
      sessionHint.set(false);
      navigate("/", true);
      await reload();
    } catch (e) {
      setError(explainError(e));
    }
  }

  return (
    <section aria-labelledby="home-title">
      <h1 id="home-title">Welcome, {me.display_name || me.username}</h1>
      {dialog}
      {!me.is_verified ? (
        <div class="notice" role="status">
          <p>
            We sent a verification link to <strong>{me.email}</strong>. Open it in this browser to finish setting up
            your account; it expires in 2 hours.
          </p>
          <button type="button" class="secondary" onClick={() => void cancelRegistration()}>
            Cancel registration
          </button>
        </div>
      ) : (
        <>
          <FirstLanguage />
          {holds(grantsOf(me), "content.read") && (
            <ArticleBoxes />
          )}
        <dl class="facts">
          <dt>Account</dt>
          <dd>
            {me.username} ({me.email})
          </dd>
          <dt>Role</dt>
          <dd>{me.access?.role.name ?? "No role"}</dd>
        </dl>
        </>
      )}
      <ErrorNote error={error} />
    </section>
  );
}

// A fresh install has a site without a language; nothing else works well
// until it has one, so the home view says so first.
function FirstLanguage() {
  const { me } = useSession();
  const canManage = holds(grantsOf(me), "settings.manage_sites");
  const pending = usePendingSites(canManage);
  return pending ? <SetupNotice sites={pending} canManage={canManage} /> : null;
}

// What a box says of each article's time: a schedule's own time in its
// site's zone, not the time the article was last edited.
type When = (a: ArticleItem, zone: string) => preact.JSX.Element | string;

const scheduledWhen: When = (a, zone) => (a.schedule ? `publishes ${formatInZone(a.schedule.publish_at, zone)}` : `updated ${formatTime(a.updated_at)}`);

const failedWhen: When = (a, zone) => {
  const f = a.schedule?.failure;
  if (!f) return `updated ${formatTime(a.updated_at)}`;
  return (
    <>
      was due {formatInZone(a.schedule!.publish_at, zone)} · <span class="error">failed: {failureText(f.reason)}</span>
    </>
  );
};

const updatedWhen: When = (a) => `updated ${formatTime(a.updated_at)}`;

// The sites give each article's time zone; without them times are shown in
// UTC, as the server reads them then.
export function ArticleBoxes() {
  const [sites, setSites] = useState<Site[]>([]);
  useEffect(() => {
    api
      .get<Site[]>("/site/")
      .then(setSites)
      .catch(() => setSites([]));
  }, []);
  return (
    <div class="home-grid">
      <ArticleBox title="Needs attention: failed publications" query="status=schedule_failed&sort=updated_at:desc&size=5" empty="No scheduled publication failed." when={failedWhen} sites={sites} />
      {/* The server lists pending schedules soonest first, whatever the sort. */}
      <ArticleBox title="Scheduled publications" query="status=scheduled&size=5" empty="Nothing is scheduled." when={scheduledWhen} sites={sites} />
      <ArticleBox title="Recently updated articles" query="sort=updated_at:desc&size=5" empty="No articles yet." when={updatedWhen} sites={sites} />
    </div>
  );
}

function ArticleBox(props: { title: string; query: string; empty: string; when: When; sites: Site[] }) {
  const [page, setPage] = useState<ArticlePage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const sites = props.sites;
  useEffect(() => {
    api
      .get<ArticlePage>("/article?" + props.query)
      .then(setPage)
      .catch((e) => setError(explainError(e)));
  }, [props.query]);
  const zone = (a: ArticleItem) => knownZone(sites.find((s) => s.id === a.site_id)?.time_zone ?? "");
  return (
    <section class="box" aria-label={props.title}>
      <h2>{props.title}</h2>
      <ErrorNote error={error} />
      {!page && !error && <p class="muted">Loading…</p>}
      {page && page.items.length === 0 && <p class="muted">{props.empty}</p>}
      {page && page.items.length > 0 && (
        <ul class="plain">
          {page.items.map((a) => (
            <li key={a.id}>
              <a href={`/articles/${a.id}`}>{a.title}</a>{" "}
              <span class="muted">
                {a.lang ? `${a.lang} · ` : ""}
                {props.when(a, zone(a))}
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
