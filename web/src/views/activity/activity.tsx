import { useState } from "preact/hooks";
import { api } from "../../api";
import { grantsOf, holds } from "../../permissions";
import { navigate, useLocation } from "../../router";
import { useSession } from "../../session";
import { formatTime, Loaded, useLoad } from "../kit";

interface ActivityEvent {
  id: number;
  created_at: string;
  action: string;
  category: string;
  actor: { type?: string; id?: number; name?: string } | null;
  target: { type: string; id: string | number; name: string; exists: boolean } | null;
  outcome: string;
  failure_reason: string | null;
  security: boolean;
  source: string;
  ip: string;
}

interface Summary {
  total: number;
  previous_total: number;
  active_people: { users: number; api_keys: number };
  failed: number;
  security: number;
  series: { total: number[]; active: number[]; failed: number[]; security: number[] };
}

export const categories = ["articles", "media", "users", "api_keys", "auth", "system", "sites", "authors", "roles", "content", "webhooks"];
const ranges: [string, string][] = [
  ["today", "Today"],
  ["7d", "Last 7 days"],
  ["30d", "Last 30 days"],
  ["all", "Everything"],
  ["custom", "Between dates"],
];
const filterKeys = ["q", "category", "outcome", "security", "range", "from", "to"];

// The filters of the address as the API's query; page and size kept apart so
// the export and the summary take the same filters.
export function filterQuery(search: string): string {
  const q = new URLSearchParams(search);
  const out = new URLSearchParams();
  for (const k of filterKeys) {
    const v = q.get(k);
    if (v) out.set(k, v);
  }
  if (out.get("range") !== "custom") {
    out.delete("from");
    out.delete("to");
  }
  return out.toString();
}

// Seven counts as a bar chart drawn in SVG.
function Series(props: { title: string; values: number[] }) {
  const max = Math.max(1, ...props.values);
  return (
    <figure class="chart">
      <figcaption>{props.title}</figcaption>
      <svg role="img" aria-label={`${props.title}: ${props.values.join(", ")}`} viewBox="0 0 140 60" width="100%">
        {props.values.map((v, i) => (
          <rect key={i} class="chart-bar" x={i * 20 + 2} width="16" y={58 - (v / max) * 56} height={Math.max(1, (v / max) * 56)}>
            <title>{String(v)}</title>
          </rect>
        ))}
      </svg>
    </figure>
  );
}

export default function Activity() {
  const { me } = useSession();
  const canExport = holds(grantsOf(me), "activity.export");
  const { search } = useLocation();
  const q = new URLSearchParams(search);
  const filters = filterQuery(search);
  const page = Number(q.get("page") ?? "1");
  const list = useLoad(() => api.get<{ items: ActivityEvent[]; total: number; page: number; size: number }>(`/activity?${filters}${filters ? "&" : ""}page=${page}`), [search]);
  const summary = useLoad(() => api.get<Summary>(`/activity/summary${filters ? "?" + filters : ""}`), [filters]);
  const [text, setText] = useState(q.get("q") ?? "");

  function set(changes: Record<string, string | null>) {
    const next = new URLSearchParams(search);
    for (const [k, v] of Object.entries(changes)) {
      if (v === null || v === "") next.delete(k);
      else next.set(k, v);
    }
    if (!("page" in changes)) next.delete("page");
    const s = next.toString();
    navigate("/activity" + (s ? "?" + s : ""));
  }
  const pages = list.data ? Math.max(1, Math.ceil(list.data.total / list.data.size)) : 1;

  return (
    <section aria-labelledby="activity-title">
      <div class="heading-row">
        <h1 id="activity-title">Activity</h1>
        {canExport && (
          <a class="button" href={`/v1/activity/export${filters ? "?" + filters : ""}`} download="activity.csv">
            Export CSV
          </a>
        )}
      </div>
      {summary.data && (
        <div class="home-grid" aria-label="Summary">
          <section class="box">
            <h2>Events</h2>
            <p>
              {summary.data.total} <span class="muted">(before: {summary.data.previous_total})</span>
            </p>
            <p class="muted">
              {summary.data.active_people.users} people and {summary.data.active_people.api_keys} keys active; {summary.data.failed} failed;{" "}
              {summary.data.security} security events
            </p>
          </section>
          <Series title="All events" values={summary.data.series.total} />
          <Series title="Failed" values={summary.data.series.failed} />
          <Series title="Security" values={summary.data.series.security} />
        </div>
      )}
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
          <input type="search" value={text} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          Category
          <select value={q.get("category") ?? ""} onChange={(e) => set({ category: (e.target as HTMLSelectElement).value })}>
            <option value="">All</option>
            {categories.map((c) => (
              <option key={c} value={c}>
                {c.replace("_", " ")}
              </option>
            ))}
          </select>
        </label>
        <label>
          Outcome
          <select value={q.get("outcome") ?? ""} onChange={(e) => set({ outcome: (e.target as HTMLSelectElement).value })}>
            <option value="">All</option>
            <option value="success">Succeeded</option>
            <option value="failed">Failed</option>
          </select>
        </label>
        <label>
          Period
          <select value={q.get("range") ?? "7d"} onChange={(e) => set({ range: (e.target as HTMLSelectElement).value })}>
            {ranges.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </label>
        {q.get("range") === "custom" && (
          <>
            <label>
              From
              <input type="date" value={q.get("from") ?? ""} onChange={(e) => set({ from: (e.target as HTMLInputElement).value, range: "custom" })} />
            </label>
            <label>
              To
              <input type="date" value={q.get("to") ?? ""} onChange={(e) => set({ to: (e.target as HTMLInputElement).value, range: "custom" })} />
            </label>
          </>
        )}
        <label class="check">
          <input type="checkbox" checked={q.get("security") === "true"} onChange={(e) => set({ security: (e.target as HTMLInputElement).checked ? "true" : null })} />
          Security events only
        </label>
        <button type="submit">Search</button>
      </form>
      <Loaded data={list.data} error={list.error} what="the activity">
        {(l) =>
          l.items.length === 0 ? (
            <p class="muted">No activity matches.</p>
          ) : (
            <div class="table-scroll"><table class="list">
              <thead>
                <tr>
                  <th scope="col">When</th>
                  <th scope="col">Who</th>
                  <th scope="col">Action</th>
                  <th scope="col">Target</th>
                  <th scope="col">Outcome</th>
                  <th scope="col">Source</th>
                </tr>
              </thead>
              <tbody>
                {l.items.map((e) => (
                  <tr key={e.id}>
                    <td>{formatTime(e.created_at)}</td>
                    <td>{e.actor?.name ?? "—"}</td>
                    <td>
                      {e.action}
                      {e.security && <span class="badge">security</span>}
                    </td>
                    <td>{e.target ? `${e.target.name || e.target.type}${e.target.exists ? "" : " (gone)"}` : "—"}</td>
                    <td>{e.outcome === "failed" ? `Failed${e.failure_reason ? `: ${e.failure_reason}` : ""}` : "Succeeded"}</td>
                    <td>
                      {e.source}
                      {e.ip && <div class="muted">{e.ip}</div>}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table></div>
          )
        }
      </Loaded>
      {list.data && list.data.total > list.data.size && (
        <nav aria-label="Pages" class="pager">
          <button type="button" disabled={page <= 1} onClick={() => set({ page: String(page - 1) })}>
            Previous
          </button>
          <span>
            Page {page} of {pages} ({list.data.total} events)
          </span>
          <button type="button" disabled={page >= pages} onClick={() => set({ page: String(page + 1) })}>
            Next
          </button>
        </nav>
      )}
    </section>
  );
}
