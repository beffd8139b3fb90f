import { useState } from "preact/hooks";
import { api } from "../../api";
import { grantsOf, holds } from "../../permissions";
import { navigate, useLocation } from "../../router";
import { useSession } from "../../session";
import { count, FilterSelect, formatTime, ListTable, Loaded, useLoad } from "../kit";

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

// The log's action codes ("object.verb") as words. The phrases below are
// the ones the general rule says badly; every other code is its object's
// name and its verb in the past tense, so a code added later still reads.
const actionPhrases: Record<string, string> = {
  "article.schedule_cancel": "Article's schedule cancelled",
  "auth.login": "Signed in",
  "auth.login_failed": "Sign-in refused",
  "auth.logout": "Signed out",
  "auth.passkey_added": "Passkey added",
  "auth.passkey_removed": "Passkey removed",
  "auth.passkey_renamed": "Passkey renamed",
  "auth.password_reset_requested": "Password reset asked for",
  "auth.password_reset_completed": "Password reset",
  "invite.accept": "Invitation accepted",
  "media.variant_generate_all": "Missing variants generated",
  "media.variant_purge_all": "Whole variant cache purged",
  "media.variant_purge_unused": "Unused variants purged",
  "media.variant_purge_image": "Image's variants purged",
  "site.language_setup": "Languages set up",
  "site.languages_edit": "Site languages edited",
  "site.set_default": "Default site chosen",
  "system.activity_cleanup": "Activity log cleaned up",
  "system.activity_retention_changed": "Activity retention changed",
  "system.history_cleanup": "Version history cleaned up",
  "system.history_purge": "Version history purged",
  "system.history_settings_changed": "Version history settings changed",
  "system.media_purge": "Duplicate images purged",
  "system.restart_requested": "Restart asked for",
  "system.update_checked": "Updates checked for",
  "system.update_downloaded": "Update downloaded",
  "system.apply_updates": "Update applied",
  "system.transfer_ownership": "Ownership transferred",
  "user.register": "Registered",
  "user.verify": "Account verified",
  "user.change_role": "User's role changed",
  "user.delete_account": "Account deleted",
  "user.export_data": "Personal data exported",
  "user.update_profile": "Profile updated",
  "user.request_email_change": "Change of address asked for",
  "user.confirm_email_change": "Change of address confirmed",
  "user.cancel_email_change": "Change of address cancelled",
  "user.resend_email_change": "Change of address sent again",
  "user.transfer_ownership": "Ownership transferred",
  "webhook.secret_rotate": "Webhook secret renewed",
};
const objectNames: Record<string, string> = {
  api_key: "API key",
  content_type: "Content type",
  invite: "Invitation",
  media: "Image",
};
const pastTense: Record<string, string> = {
  cancel: "cancelled",
  create: "created",
  delete: "deleted",
  disable: "disabled",
  edit: "edited",
  enable: "enabled",
  merge: "merged",
  publish: "published",
  purge: "purged",
  reassign: "reassigned",
  remove: "removed",
  rename: "renamed",
  renew: "renewed",
  reschedule: "rescheduled",
  restore: "restored",
  revoke: "revoked",
  schedule: "scheduled",
  unpublish: "unpublished",
  update: "updated",
  upload: "uploaded",
};

export function actionWords(action: string): string {
  const phrase = actionPhrases[action];
  if (phrase) return phrase;
  const dot = action.indexOf(".");
  if (dot < 0) return action.replaceAll("_", " ");
  const object = action.slice(0, dot);
  const words = action.slice(dot + 1).split("_");
  const last = words.length - 1;
  words[last] = pastTense[words[last]] ?? words[last];
  const name = objectNames[object] ?? object.charAt(0).toUpperCase() + object.slice(1).replaceAll("_", " ");
  return `${name} ${words.join(" ")}`;
}

// Where the log's target is seen in the application, for the kinds of target
// that have a view; null for the others and for targets that are gone.
export function targetPath(target: ActivityEvent["target"]): string | null {
  if (!target || !target.exists) return null;
  const id = encodeURIComponent(String(target.id));
  switch (target.type) {
    case "article":
      return `/articles/${id}`;
    case "media":
    case "image":
      return `/media/${id}`;
    case "content_type":
      return `/content-types/${id}`;
    case "site":
      return "/sites";
    case "author":
      return "/authors";
    case "user":
    case "invite":
      return "/users";
    case "role":
      return "/roles";
    case "api_key":
      return "/api-keys";
    case "webhook":
      return "/webhooks";
    case "image_variant":
      return "/media/variants";
    case "passkey":
      return "/profile";
    case "release":
      return "/settings";
    default:
      return null;
  }
}

// Seven counts over the period, oldest first, as a bar chart drawn in SVG
// with its two axes named.
function Series(props: { title: string; values: number[] }) {
  const max = Math.max(1, ...props.values);
  const [left, top, plotW, plotH] = [34, 8, 182, 60];
  const bottom = top + plotH;
  return (
    <figure class="chart">
      <figcaption>{props.title}</figcaption>
      <svg role="img" aria-label={`${props.title}, over the period in seven equal parts, oldest first: ${props.values.join(", ")}`} viewBox="0 0 224 112" width="100%">
        <line class="chart-axis" x1={left} y1={top} x2={left} y2={bottom} />
        <line class="chart-axis" x1={left} y1={bottom} x2={left + plotW} y2={bottom} />
        <text class="chart-tick" x={left - 4} y={top + 8} text-anchor="end">
          {max}
        </text>
        <text class="chart-tick" x={left - 4} y={bottom} text-anchor="end">
          0
        </text>
        {props.values.map((v, i) => (
          <rect key={i} class="chart-bar" x={left + 4 + i * 25} width="20" y={bottom - (v / max) * plotH} height={Math.max(1, (v / max) * plotH)}>
            <title>{String(v)}</title>
          </rect>
        ))}
        <text class="chart-tick" x={left} y={bottom + 14}>
          oldest
        </text>
        <text class="chart-tick" x={left + plotW} y={bottom + 14} text-anchor="end">
          newest
        </text>
        <text class="chart-axis-title" x={left + plotW / 2} y={bottom + 36} text-anchor="middle">
          Period, in 7 equal parts
        </text>
        <text class="chart-axis-title" transform={`translate(10 ${top + plotH / 2}) rotate(-90)`} text-anchor="middle">
          Events
        </text>
      </svg>
    </figure>
  );
}

function Target(props: { target: NonNullable<ActivityEvent["target"]> }) {
  const t = props.target;
  const name = t.name || t.type.replaceAll("_", " ");
  const to = targetPath(t);
  if (!t.exists) return <>{name} <span class="muted">(gone)</span></>;
  return to ? <a href={to}>{name}</a> : <>{name}</>;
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
        <div class="home-grid" role="group" aria-label="Summary">
          <section class="box">
            <h2>Events</h2>
            <p>
              {count(summary.data.total, "event")} <span class="muted">(the period before: {summary.data.previous_total})</span>
            </p>
            <p class="muted">
              {count(summary.data.active_people.users, "person", "people")} and {count(summary.data.active_people.api_keys, "key")} active; {summary.data.failed} failed;{" "}
              {count(summary.data.security, "security event")}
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
        <FilterSelect
          label="Category"
          value={q.get("category") ?? ""}
          onChange={(v) => set({ category: v })}
          options={[["", "All"], ...categories.map((c): [string, string] => [c, c.replace("_", " ")])]}
        />
        <FilterSelect
          label="Outcome"
          value={q.get("outcome") ?? ""}
          onChange={(v) => set({ outcome: v })}
          options={[
            ["", "All"],
            ["success", "Succeeded"],
            ["failed", "Failed"],
          ]}
        />
        <FilterSelect label="Period" value={q.get("range") ?? "7d"} onChange={(v) => set({ range: v })} options={ranges} />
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
            <ListTable>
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
                      <span title={e.action}>{actionWords(e.action)}</span> {e.security && <span class="badge">security</span>}
                    </td>
                    <td>{e.target ? <Target target={e.target} /> : "—"}</td>
                    <td>{e.outcome === "failed" ? `Failed${e.failure_reason ? `: ${e.failure_reason}` : ""}` : "Succeeded"}</td>
                    <td>
                      {e.source}
                      {e.ip && <div class="muted">{e.ip}</div>}
                    </td>
                  </tr>
                ))}
              </tbody>
            </ListTable>
          )
        }
      </Loaded>
      {list.data && list.data.total > list.data.size && (
        <nav aria-label="Pages" class="pager">
          <button type="button" disabled={page <= 1} onClick={() => set({ page: String(page - 1) })}>
            Previous
          </button>
          <span>
            Page {page} of {pages} ({count(list.data.total, "event")})
          </span>
          <button type="button" disabled={page >= pages} onClick={() => set({ page: String(page + 1) })}>
            Next
          </button>
        </nav>
      )}
    </section>
  );
}
