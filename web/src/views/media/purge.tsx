import { useEffect, useState } from "preact/hooks";
import { api } from "../../api";
import { ErrorNote, Loading } from "../../ui";
import { formatTime } from "../articles/types";
import { count, explainError } from "../kit";
import { type PurgePreview, type PurgeRun, type PurgeSettings, previewSummary, purgeSummary } from "./library-types";

// The duplicate purge merges every used image's identical copies at once.
// The settings and the purge itself need different rights, so each part is
// shown on its own.
export function PurgePanel(props: { canView: boolean; canEdit: boolean; canRun: boolean; onPurged: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <section aria-labelledby="purge-title">
      <div class="heading-row">
        <h2 id="purge-title">Duplicate purge</h2>
        <button type="button" class="secondary" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? "Hide the duplicate purge" : "Show the duplicate purge"}
        </button>
      </div>
      {open && props.canView && <PurgeSettingsForm canEdit={props.canEdit} />}
      {open && props.canRun && <PurgeRunner onPurged={props.onPurged} />}
    </section>
  );
}

function PurgeSettingsForm(props: { canEdit: boolean }) {
  const [settings, setSettings] = useState<PurgeSettings | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [days, setDays] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  function take(s: PurgeSettings) {
    setSettings(s);
    setEnabled(s.auto_purge_enabled);
    setDays(String(s.auto_purge_interval_days));
  }

  useEffect(() => {
    api
      .get<PurgeSettings>("/media/purge-settings")
      .then(take)
      .catch((e) => setError(explainError(e)));
  }, []);

  async function save() {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      // What isn't a whole number goes as 0, which the server refuses with
      // the message that says what it wants.
      const n = days.trim() === "" ? 0 : Number(days);
      take(
        await api.patch<PurgeSettings>("/media/purge-settings", {
          auto_purge_enabled: enabled,
          auto_purge_interval_days: Number.isInteger(n) ? n : 0,
        }),
      );
      setNote("Purge settings saved.");
    } catch (e) {
      setError(explainError(e));
    }
    setBusy(false);
  }

  if (!settings) return error ? <ErrorNote error={error} /> : <Loading what="the purge settings" />;
  return (
    <form
      class="box spaced"
      aria-label="Automatic purge"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <h3>Automatic purge</h3>
      <fieldset class="plain" disabled={!props.canEdit || busy}>
        <label class="choice">
          <input type="checkbox" checked={enabled} onChange={(e) => setEnabled((e.target as HTMLInputElement).checked)} />
          Purge duplicates automatically
        </label>
        <div class="field">
          <label for="purge-days">Every how many days (1 to 365)</label>
          <input id="purge-days" type="number" min={1} max={365} step={1} value={days} onInput={(e) => setDays((e.target as HTMLInputElement).value)} />
        </div>
      </fieldset>
      <dl class="facts">
        <dt>Last purge</dt>
        <dd>
          {settings.last_purge_at
            ? `${formatTime(settings.last_purge_at)}: ${settings.last_purge_merged} merged, ${settings.last_purge_articles_updated} articles updated`
            : "Never"}
        </dd>
        <dt>Next automatic purge</dt>
        <dd>{settings.next_purge_at ? formatTime(settings.next_purge_at) : "None: the automatic purge is off"}</dd>
      </dl>
      {props.canEdit && (
        <button type="submit" disabled={busy}>
          Save purge settings
        </button>
      )}
      <ErrorNote error={error} />
      {note && (
        <p role="status" class="ok toast">
          {note}
        </p>
      )}
    </form>
  );
}

function PurgeRunner(props: { onPurged: () => void }) {
  const [preview, setPreview] = useState<PurgePreview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  async function act(run: () => Promise<void>) {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      await run();
    } catch (e) {
      setError(explainError(e));
    }
    setBusy(false);
  }

  const look = () =>
    act(async () => {
      setPreview(await api.get<PurgePreview>("/media/purge-preview"));
    });

  return (
    <div class="box spaced" role="region" aria-label="Purge now">
      <h3>Purge now</h3>
      <p class="muted">Images that nothing uses are left alone; of each used image one copy is kept, the most used.</p>
      <button type="button" class="secondary" disabled={busy} onClick={() => void look()}>
        {preview ? "Preview again" : "Preview the purge"}
      </button>
      {preview && (
        <div>
          <p>{previewSummary(preview)}</p>
          {preview.list.length > 0 && (
            <ul>
              {preview.list.map((g) => (
                <li key={g.keep_id}>
                  <a href={`/media/${g.keep_id}`}>{g.filename}</a> keeps its place and takes over {count(g.merged, "copy", "copies")} (used in {count(g.used_in, "place")})
                </li>
              ))}
            </ul>
          )}
          {preview.more > 0 && <p class="muted">And {preview.more} more.</p>}
          {preview.groups > 0 && (
            <button
              type="button"
              disabled={busy}
              onClick={() =>
                void act(async () => {
                  // The preview's fingerprint: when the library changed since,
                  // the server purges nothing and says so.
                  const r = await api.post<PurgeRun>("/media/purge", { fingerprint: preview.fingerprint });
                  setPreview(null);
                  setNote(purgeSummary(r));
                  props.onPurged();
                })
              }
            >
              Purge {count(preview.copies, "copy", "copies")}
            </button>
          )}
        </div>
      )}
      <ErrorNote error={error} />
      {note && (
        <p role="status" class="ok toast">
          {note}
        </p>
      )}
    </div>
  );
}
