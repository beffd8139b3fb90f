import { useEffect, useState } from "preact/hooks";
import { api, sessionHint } from "../api";
import { grantsOf, holds } from "../permissions";
import { explainError, useDialogs } from "./kit";
import type { ArticlePage } from "./articles/types";
import { formatTime } from "./articles/types";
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
            <div class="home-grid">
              <ArticleBox title="Needs attention: failed publications" query="status=schedule_failed&sort=updated_at:desc&size=5" empty="No scheduled publication failed." />
              <ArticleBox title="Scheduled publications" query="status=scheduled&sort=updated_at:desc&size=5" empty="Nothing is scheduled." />
              <ArticleBox title="Recently updated articles" query="sort=updated_at:desc&size=5" empty="No articles yet." />
            </div>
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

function ArticleBox(props: { title: string; query: string; empty: string }) {
  const [page, setPage] = useState<ArticlePage | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api
      .get<ArticlePage>("/article?" + props.query)
      .then(setPage)
      .catch((e) => setError(explainError(e)));
  }, [props.query]);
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
              <a href={`/articles/${a.id}`}>{a.title}</a> <span class="muted">{a.lang} · {formatTime(a.updated_at)}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
