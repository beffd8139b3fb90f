import { useEffect, useState } from "preact/hooks";
import { api } from "../../api";
import { grantsOf, holds } from "../../permissions";
import { useSession } from "../../session";
import { bytes, Check, count, formatTime, Loaded, Outcome, Select, useActions, useDialogs, useLoad } from "../kit";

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

// The values the server accepts, each with its words.
const activityDays: [string, string][] = [["30", "30 days"], ["90", "90 days"], ["365", "A year"], ["0", "For ever"]];
const activityGB: [string, string][] = [["0", "No limit"], ["1", "1 GB"], ["5", "5 GB"], ["10", "10 GB"], ["25", "25 GB"], ["50", "50 GB"]];
const historyDays: [string, string][] = [["7", "7 days"], ["30", "30 days"], ["90", "90 days"], ["365", "A year"], ["0", "For ever"]];
const historyMB: [string, string][] = [["0", "No limit"], ["10", "10 MB"], ["50", "50 MB"], ["100", "100 MB"], ["500", "500 MB"], ["1000", "1000 MB"]];

function ServerBox(props: { canEdit: boolean }) {
  const s = useLoad(() => api.get<ServerSettings>("/settings"));
  const [days, setDays] = useState("");
  const [gb, setGb] = useState("");
  const { note, error, busy, run } = useActions();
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
                  const r = await run(() => api.patch<ServerSettings>("/settings", { activity_retention_days: Number(days), activity_retention_max_gb: Number(gb) }), () => "Retention saved.");
                  if (r) s.setData(r);
                }}
              >
                <div class="filters">
                  <Select label="Keep activity for" value={days} onChange={setDays} options={activityDays} />
                  <Select label="Largest activity log" value={gb} onChange={setGb} options={activityGB} />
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
  const [excluded, setExcluded] = useState<string[]>([]);
  const types = useLoad(() => api.get<{ key: string; name: string }[]>("/content-type"));
  const [purgeType, setPurgeType] = useState("");
  const { note, error, busy, run } = useActions();
  const { first, dialog } = useDialogs();
  useEffect(() => {
    if (!h.data) return;
    setEnabled(h.data.enabled);
    setDays(String(h.data.retention_days));
    setMb(String(h.data.max_mb));
    setExcluded(h.data.excluded_types);
  }, [h.data]);
  return (
    <section class="box" aria-labelledby="history-title">
      <h2 id="history-title">Version history</h2>
      <Loaded data={h.data} error={h.error} what="the history settings">
        {(d) => (
          <>
            <p>
              {count(d.versions, "version")} kept, {bytes(d.size_bytes)}.
            </p>
            {d.by_type.length > 0 && (
              <ul class="plain">
                {d.by_type.map((t) => (
                  <li key={t.content_type}>
                    {t.content_type}: {count(t.versions, "version")}, {bytes(t.size_bytes)}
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
                    const r = await run(
                      () => api.patch<HistorySettings>("/settings/history", { enabled, retention_days: Number(days), max_mb: Number(mb), excluded_types: excluded }),
                      () => "History settings saved.",
                    );
                    if (r) h.setData(r);
                  }}
                >
                  <div class="filters">
                    <label class="check">
                      <input type="checkbox" checked={enabled} onChange={(e) => setEnabled((e.target as HTMLInputElement).checked)} />
                      Keep versions
                    </label>
                    <Select label="Keep versions for" value={days} onChange={setDays} options={historyDays} />
                    <Select label="Largest history" value={mb} onChange={setMb} options={historyMB} />
                    {(types.data ?? []).length > 0 && (
                      <fieldset>
                        <legend>Content types without history</legend>
                        {(types.data ?? []).map((t) => (
                          <Check
                            key={t.key}
                            label={`No history for ${t.name}`}
                            checked={excluded.includes(t.key)}
                            onChange={(on) => setExcluded(on ? [...excluded, t.key] : excluded.filter((k) => k !== t.key))}
                          />
                        ))}
                      </fieldset>
                    )}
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
                    const what = purgeType ? `the saved versions of ${(types.data ?? []).find((t) => t.key === purgeType)?.name ?? purgeType}` : "every saved version of every article and entry";
                    first({ title: "Purge the history?", body: <p>{`All of ${what} ${purgeType ? "are" : "is"} deleted; the current content stays.`}</p>, confirm: "Purge the history" }, async () => {
                      const r = await run(() => api.post<{ removed: number }>("/settings/history/purge", purgeType ? { content_type: purgeType } : {}), (x) => `Purged ${count(x.removed, "version")}.`);
                      if (r) h.reload();
                    });
                  }}
                >
                  <Select
                    label="Purge the history of"
                    value={purgeType}
                    onChange={setPurgeType}
                    options={[["", "Everything"], ...(types.data ?? []).map((t): [string, string] => [t.key, t.name])]}
                  />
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
      {dialog}
    </section>
  );
}

// The release feed is outside input: its page address becomes a link only
// when it is an https address, never a script or a plain-http page.
export function httpsAddress(url: string | null | undefined): string | null {
  if (!url) return null;
  try {
    return new URL(url).protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

export function UpdateBox(props: { canApply: boolean }) {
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
            {httpsAddress(d.release_url) && (
              <p>
                <a href={httpsAddress(d.release_url)!} target="_blank" rel="noopener noreferrer">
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
