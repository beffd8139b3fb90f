import { useEffect, useState } from "preact/hooks";
import { api } from "../../api";
import { holds, grantsOf } from "../../permissions";
import { navigate, useLocation } from "../../router";
import { useSession } from "../../session";
import { ErrorNote, errorMessage, Loading } from "../../ui";
import { count, FilterSelect, languageLabel, ListTable } from "../kit";
import { type ArticlePage, formatTime } from "./types";

const statuses: [string, string, keyof ArticlePage["counts"]][] = [
  ["", "All", "all"],
  ["online", "Online", "online"],
  ["draft", "Drafts", "draft"],
  ["scheduled", "Scheduled", "scheduled"],
  ["schedule_failed", "Schedule failed", "schedule_failed"],
];
const sorts: [string, string][] = [
  ["updated_at:desc", "Last updated"],
  ["created_at:desc", "Newest"],
  ["created_at:asc", "Oldest"],
  ["published_at:desc", "Last published"],
  ["title:asc", "Title A–Z"],
  ["title:desc", "Title Z–A"],
  ["status:asc", "Status"],
];
const sizes = ["25", "50", "100"];

// The list's filters live in the address, so a filtered list can be linked,
// reloaded and walked back with the browser.
export default function ArticleList() {
  const { me } = useSession();
  const { search } = useLocation();
  const q = new URLSearchParams(search);
  const [page, setPage] = useState<ArticlePage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState(q.get("q") ?? "");
  const grouped = q.get("group") === "story";

  useEffect(() => {
    setError(null);
    api
      .get<ArticlePage>("/article" + (search ? search : ""))
      .then(setPage)
      .catch((e) => {
        setPage(null);
        setError(errorMessage(e));
      });
  }, [search]);

  function set(changes: Record<string, string | null>) {
    const next = new URLSearchParams(search);
    for (const [k, v] of Object.entries(changes)) {
      if (v === null || v === "") next.delete(k);
      else next.set(k, v);
    }
    if (!("page" in changes)) next.delete("page");
    const s = next.toString();
    navigate("/articles" + (s ? "?" + s : ""));
  }

  const current = Number(q.get("page") ?? "1");
  const pages = page ? Math.max(1, Math.ceil(page.total / page.size)) : 1;

  return (
    <section aria-labelledby="articles-title">
      <div class="heading-row">
        <h1 id="articles-title">Articles</h1>
        {holds(grantsOf(me), "content.create") && (
          <a class="button" href="/articles/new">
            New article
          </a>
        )}
      </div>
      <form
        class="filters"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          set({ q: text });
        }}
      >
        <label>
          Search
          <input type="search" name="q" value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
        </label>
        <FilterSelect label="Sort" value={q.get("sort") ?? "updated_at:desc"} onChange={(v) => set({ sort: v })} options={sorts} />
        <FilterSelect label="Per page" value={q.get("size") ?? "25"} onChange={(v) => set({ size: v })} options={sizes.map((s) => [s, s])} />
        <label class="check">
          <input
            type="checkbox"
            checked={grouped}
            onChange={(e) => set({ group: (e.target as HTMLInputElement).checked ? "story" : null, tab: null })}
          />
          Group translations by story
        </label>
        <button type="submit">Search</button>
      </form>
      <nav aria-label="Status" class="tabs">
        {statuses.map(([value, label, key]) => (
          <button
            key={value}
            type="button"
            class="tab"
            aria-pressed={(q.get("status") ?? "") === value}
            onClick={() => set({ status: value })}
          >
            {label}
            {page ? ` (${page.counts[key] ?? 0})` : ""}
          </button>
        ))}
        {grouped && (
          <button type="button" class="tab" aria-pressed={q.get("tab") === "missing"} onClick={() => set({ tab: q.get("tab") === "missing" ? null : "missing" })}>
            Missing translations{page?.counts.missing !== undefined ? ` (${page.counts.missing})` : ""}
          </button>
        )}
      </nav>
      <ErrorNote error={error} />
      {!page && !error && <Loading what="articles" />}
      {page && page.items.length === 0 && <p class="muted">No articles match.</p>}
      {page && page.items.length > 0 && (
        <ListTable>
          <thead>
            <tr>
              <th scope="col">Title</th>
              <th scope="col">Language</th>
              <th scope="col">Status</th>
              <th scope="col">SEO</th>
              <th scope="col">Updated</th>
              {grouped && <th scope="col">Translations</th>}
            </tr>
          </thead>
          <tbody>
            {page.items.map((a) => (
              <tr key={a.id}>
                <td>
                  <a href={`/articles/${a.id}`}>{a.title}</a>
                </td>
                <td>{a.lang ? languageLabel(a.lang) : <span class="muted">none yet</span>}</td>
                <td>{a.schedule ? "Scheduled" : a.is_online ? "Online" : "Draft"}</td>
                <td>{a.seo_status === "ready" ? "Ready" : a.seo_suggestions ? count(a.seo_suggestions, "suggestion") : a.seo_status}</td>
                <td>{formatTime(a.updated_at)}</td>
                {grouped && (
                  <td>
                    {(a.coverage ?? []).map((c) => (
                      <a key={c.id} class={"badge" + (c.is_online ? " on" : "")} href={`/articles/${c.id}`} title={c.title}>
                        {c.lang}
                      </a>
                    ))}
                    {(a.missing_langs ?? []).map((l) => (
                      <span key={l} class="badge missing" title="No translation yet">
                        {l}
                      </span>
                    ))}
                  </td>
                )}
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
            Page {current} of {pages} ({count(page.total, "article")})
          </span>
          <button type="button" disabled={current >= pages} onClick={() => set({ page: String(current + 1) })}>
            Next
          </button>
        </nav>
      )}
    </section>
  );
}
