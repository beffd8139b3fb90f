import { useEffect, useState } from "preact/hooks";
import { api } from "../../api";
import { grantsOf, holds } from "../../permissions";
import { useSession } from "../../session";
import { bytes, formatTime, Loaded, Outcome, TextInput, useActions, useLoad } from "../kit";

interface ServerSettings {
  version: string;
  activity_retention_days: number;
  activity_retention_max_gb: number;
  activity_log_size_bytes: number;
  activity_last_cleanup_at: string | null;
  activity_last_cleanup_removed: number;
  activity_next_cleanup_at: string | null;
}

interface HistorySettings {
  enabled: boolean;
  retention_days: number;
  max_mb: number;
  excluded_types: string[];
  versions: number;
  size_bytes: number;
  by_type: { content_type: string; versions: number; size_bytes: number }[];
}

interface UpdateStatus {
  current: string;
  latest: string | null;
  available: boolean;
  release_url: string | null;
  notes: { version: string; released_at: string; [k: string]: unknown } | null;
  checked_at: string | null;
  can_apply: boolean;
  state: string;
  progress: { percent: number; downloaded_bytes: number; total_bytes: number } | null;
  [k: string]: unknown;
}

// A whole number within bounds typed into a settings form, or the sentence
// saying why not.
export function wholeIn(raw: string, lo: number, hi: number, what: string): number | string {
  if (!/^\d+$/.test(raw.trim())) return `${what} must be a whole number.`;
  const n = Number(raw);
  if (n < lo || n > hi) return `${what} must be between ${lo} and ${hi}.`;
  return n;
}

function ServerBox(props: { canEdit: boolean }) {
  const s = useLoad(() => api.get<ServerSettings>("/settings"));
  const [days, setDays] = useState("");
  const [gb, setGb] = useState("");
  const { note, error, busy, run, setError } = useActions();
  useEffect(() => {
    if (!s.data) return;
    setDays(String(s.data.activity_retention_days));
    setGb(String(s.data.activity_retention_max_gb));
  }, [s.data]);
  return (
    <section class="box" aria-labelledby="server-title">
      <h2 id="server-title">Server and activity retention</h2>
      <Loaded data={s.data} error={s.error} what="the settings">
        {(d) => (
          <>
            <dl class="facts">
              <dt>Version</dt>
              <dd>{d.version}</dd>
              <dt>Activity log</dt>
              <dd>{bytes(d.activity_log_size_bytes)}</dd>
              <dt>Last cleanup</dt>
              <dd>
                {formatTime(d.activity_last_cleanup_at)} ({d.activity_last_cleanup_removed} removed)
              </dd>
              <dt>Next cleanup</dt>
              <dd>{formatTime(d.activity_next_cleanup_at)}</dd>
            </dl>
            {props.canEdit && (
              <form
                aria-label="Activity retention"
                onSubmit={async (e) => {
                  e.preventDefault();
                  const a = wholeIn(days, 1, 3650, "The days kept");
                  const b = wholeIn(gb, 0, 1000, "The largest size");
                  if (typeof a === "string" || typeof b === "string") return setError(typeof a === "string" ? a : (b as string));
                  const r = await run(() => api.patch<ServerSettings>("/settings", { activity_retention_days: a, activity_retention_max_gb: b }), () => "Retention saved.");
                  if (r) s.setData(r);
                }}
              >
                <div class="filters">
                  <TextInput label="Keep activity for (days)" value={days} onInput={setDays} />
                  <TextInput label="Largest activity log (GB, 0 for no limit)" value={gb} onInput={setGb} />
                  <button type="submit" disabled={busy}>
                    Save retention
                  </button>
                </div>
              </form>
            )}
          </>
        )}
      </Loaded>
      <Outcome note={note} error={error} />
    </section>
  );
}

function HistoryBox(props: { canEdit: boolean }) {
  const h = useLoad(() => api.get<HistorySettings>("/settings/history"));
  const [enabled, setEnabled] = useState(true);
  const [days, setDays] = useState("");
  const [mb, setMb] = useState("");
  const [excluded, setExcluded] = useState("");
  const [purgeType, setPurgeType] = useState("");
  const { note, error, busy, run, setError } = useActions();
  useEffect(() => {
    if (!h.data) return;
    setEnabled(h.data.enabled);
    setDays(String(h.data.retention_days));
    setMb(String(h.data.max_mb));
    setExcluded(h.data.excluded_types.join(", "));
  }, [h.data]);
  return (
    <section class="box" aria-labelledby="history-title">
      <h2 id="history-title">Version history</h2>
      <Loaded data={h.data} error={h.error} what="the history settings">
        {(d) => (
          <>
            <p>
              {d.versions} versions kept, {bytes(d.size_bytes)}.
            </p>
            {d.by_type.length > 0 && (
              <ul class="plain">
                {d.by_type.map((t) => (
                  <li key={t.content_type}>
                    {t.content_type}: {t.versions} versions, {bytes(t.size_bytes)}
                  </li>
                ))}
              </ul>
            )}
            {props.canEdit && (
              <>
                <form
                  aria-label="History settings"
                  onSubmit={async (e) => {
                    e.preventDefault();
                    const a = wholeIn(days, 0, 3650, "The days kept");
                    const b = wholeIn(mb, 0, 1000000, "The largest size");
                    if (typeof a === "string" || typeof b === "string") return setError(typeof a === "string" ? a : (b as string));
                    const types = excluded
                      .split(",")
                      .map((x) => x.trim())
                      .filter(Boolean);
                    const r = await run(() => api.patch<HistorySettings>("/settings/history", { enabled, retention_days: a, max_mb: b, excluded_types: types }), () => "History settings saved.");
                    if (r) h.setData(r);
                  }}
                >
                  <div class="filters">
                    <label class="check">
                      <input type="checkbox" checked={enabled} onChange={(e) => setEnabled((e.target as HTMLInputElement).checked)} />
                      Keep versions
                    </label>
                    <TextInput label="Keep versions for (days, 0 for ever)" value={days} onInput={setDays} />
                    <TextInput label="Largest history (MB, 0 for no limit)" value={mb} onInput={setMb} />
                    <TextInput label="Content types without history (keys, comma separated)" value={excluded} onInput={setExcluded} />
                    <button type="submit" disabled={busy}>
                      Save history settings
                    </button>
                  </div>
                </form>
                <form
                  class="filters"
                  aria-label="Purge history"
                  onSubmit={async (e) => {
                    e.preventDefault();
                    const r = await run(() => api.post<{ removed: number }>("/settings/history/purge", purgeType ? { content_type: purgeType } : {}), (x) => `Purged ${x.removed} versions.`);
                    if (r) h.reload();
                  }}
                >
                  <TextInput label="Purge the history of (content type key, empty for all)" value={purgeType} onInput={setPurgeType} />
                  <button type="submit" class="danger" disabled={busy}>
                    Purge history
                  </button>
                </form>
              </>
            )}
          </>
        )}
      </Loaded>
      <Outcome note={note} error={error} />
    </section>
  );
}

function UpdateBox(props: { canApply: boolean }) {
  const st = useLoad(() => api.get<UpdateStatus>("/system/update"));
  const { note, error, busy, run } = useActions();
  const downloading = st.data?.state === "downloading";
  // While a download runs the status is read again each second for its
  // progress; nothing is read once it ends.
  useEffect(() => {
    if (!downloading) return;
    const t = setInterval(st.reload, 1000);
    return () => clearInterval(t);
  }, [downloading]);
  return (
    <section class="box" aria-labelledby="update-title">
      <h2 id="update-title">System updates</h2>
      <Loaded data={st.data} error={st.error} what="the update status">
        {(d) => (
          <>
            <dl class="facts">
              <dt>Running</dt>
              <dd>{d.current}</dd>
              <dt>Latest</dt>
              <dd>{d.latest ?? "Not checked yet"}</dd>
              <dt>Checked</dt>
              <dd>{formatTime(d.checked_at)}</dd>
              <dt>State</dt>
              <dd>{d.state}</dd>
            </dl>
            {d.progress && (
              <p>
                <progress aria-label="Download progress" value={d.progress.percent} max={100} /> {d.progress.percent}% ({bytes(d.progress.downloaded_bytes)} of {bytes(d.progress.total_bytes)})
              </p>
            )}
            {d.release_url && (
              <p>
                <a href={d.release_url} target="_blank" rel="noopener noreferrer">
                  Release notes
                </a>
              </p>
            )}
            {props.canApply && (
              <div class="actions">
                <button type="button" class="secondary" disabled={busy} onClick={async () => {
                  const r = await run(() => api.post<UpdateStatus>("/system/update/check"), (x) => (x.available ? `Version ${x.latest} is available.` : "This is the latest version."));
                  if (r) st.setData(r);
                }}>
                  Check for updates
                </button>
                {d.available && d.can_apply && (
                  <button type="button" disabled={busy || downloading} onClick={async () => (await run(() => api.post("/system/update/download"), () => "Download started.")) && st.reload()}>
                    Download {d.latest}
                  </button>
                )}
                {d.state === "ready" && (
                  <button type="button" class="danger" disabled={busy} onClick={async () => (await run(() => api.post("/system/update/restart", { kind: "update" }), () => "Restart requested: the server comes back with the new version.")) && st.reload()}>
                    Restart with {d.latest}
                  </button>
                )}
              </div>
            )}
          </>
        )}
      </Loaded>
      <Outcome note={note} error={error} />
    </section>
  );
}

export default function Settings() {
  const { me } = useSession();
  const grants = grantsOf(me);
  return (
    <section aria-labelledby="settings-title">
      <h1 id="settings-title">Settings</h1>
      <div class="home-grid">
        <ServerBox canEdit={holds(grants, "system.edit_retention")} />
        <HistoryBox canEdit={holds(grants, "system.edit_retention")} />
        <UpdateBox canApply={holds(grants, "system.apply_updates")} />
      </div>
    </section>
  );
}
