import { useEffect, useState } from "preact/hooks";
import { api } from "../../api";
import { grantsOf, holds } from "../../permissions";
import { useSession } from "../../session";
import { ErrorNote, Loading } from "../../ui";
import { count, explainError, ListTable, useDialogs } from "../kit";

interface Preset {
  name: string;
  width: number | null;
  height: number | null;
  fit: string;
  format: string;
  quality: number | null;
  generate_on_upload: boolean;
  enabled: boolean;
  generated_files: number;
  cache_size: number;
}

interface CacheStats {
  generated_files: number;
  disk_used: number;
  variants_defined: number;
  variants_enabled: number;
  variants_disabled: number;
  rejected_requests: number;
  rejected_window_days: number;
  unused: { files: number; bytes: number; days: number };
  by_variant: { name: string; enabled: boolean; files: number; bytes: number }[];
  top_images: { id: number; filename: string; url: string; files: number; bytes: number }[];
}

export function bytes(n: number): string {
  if (n < 1024) return `${n} B`;
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = n;
  let i = -1;
  do {
    v /= 1024;
    i++;
  } while (v >= 1024 && i < units.length - 1);
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

// A horizontal bar chart drawn as SVG: the policy allows no outside script,
// and a few bars need no chart library.
function Bars(props: { title: string; rows: { label: string; value: number }[]; format: (n: number) => string }) {
  const max = Math.max(1, ...props.rows.map((r) => r.value));
  const rowHeight = 26;
  return (
    <figure class="chart">
      <figcaption>{props.title}</figcaption>
      {props.rows.length === 0 ? (
        <p class="muted">Nothing yet.</p>
      ) : (
        <svg role="img" aria-label={props.title} viewBox={`0 0 400 ${props.rows.length * rowHeight}`} width="100%">
          {props.rows.map((r, i) => (
            <g key={r.label} transform={`translate(0 ${i * rowHeight})`}>
              <title>{`${r.label}: ${props.format(r.value)}`}</title>
              <text x="0" y="17" class="chart-label">
                {r.label}
              </text>
              <rect x="120" y="4" height="18" width={Math.max(1, (r.value / max) * 200)} class="chart-bar" />
              <text x={126 + (r.value / max) * 200} y="17" class="chart-value">
                {props.format(r.value)}
              </text>
            </g>
          ))}
        </svg>
      )}
    </figure>
  );
}

const emptyPreset = { name: "", width: "", height: "", fit: "cover", format: "webp", quality: "80", generate_on_upload: false };

export default function VariantCache() {
  const { me } = useSession();
  const grants = grantsOf(me);
  const canEdit = holds(grants, "settings.edit_general");
  const canStats = holds(grants, "settings.view");
  const [presets, setPresets] = useState<Preset[] | null>(null);
  const [stats, setStats] = useState<CacheStats | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [draft, setDraft] = useState(emptyPreset);
  const [busy, setBusy] = useState(false);
  const { first, dialog } = useDialogs();
  // Purges and deletions remove files that cost work to make again: each asks
  // first, naming what goes.
  const askFirst = (title: string, body: string, confirm: string, then: () => void) => first({ title, body: <p>{body}</p>, confirm }, then);

  async function load() {
    try {
      setPresets((await api.get<{ items: Preset[] }>("/image-variants/")).items);
      if (canStats) setStats(await api.get<CacheStats>("/image-variants/cache"));
    } catch (e) {
      setError(explainError(e));
    }
  }
  useEffect(() => {
    void load();
  }, []);

  async function act(done: (r: any) => string, run: () => Promise<unknown>) {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      setNote(done(await run()));
      await load();
    } catch (e) {
      setError(explainError(e));
    }
    setBusy(false);
  }
  const purged = (r: { purged_files: number; purged_bytes?: number }) =>
    `Purged ${count(r.purged_files, "file")}${r.purged_bytes !== undefined ? ` (${bytes(r.purged_bytes)})` : ""}.`;
  const num = (s: string) => (s.trim() === "" ? undefined : Number(s));

  return (
    <section aria-labelledby="variants-title">
      <h1 id="variants-title">Variant cache</h1>
      {dialog}
      <ErrorNote error={error} />
      {note && (
        <p role="status" class="ok toast">
          {note}
        </p>
      )}
      {!presets && !error && <Loading what="the presets" />}
      {stats && (
        <div class="home-grid">
          <section class="box" aria-label="Cache totals">
            <h2>Cache</h2>
            <dl class="facts">
              <dt>Generated files</dt>
              <dd>{stats.generated_files}</dd>
              <dt>Disk used</dt>
              <dd>{bytes(stats.disk_used)}</dd>
              <dt>Presets</dt>
              <dd>
                {stats.variants_enabled} enabled, {stats.variants_disabled} disabled
              </dd>
              <dt>Unused for {stats.unused.days} days</dt>
              <dd>
                {count(stats.unused.files, "file")} ({bytes(stats.unused.bytes)})
              </dd>
              <dt>Refused requests</dt>
              <dd>
                {stats.rejected_requests} in {stats.rejected_window_days} days
              </dd>
            </dl>
            {canEdit && (
              <div class="actions">
                <button type="button" class="secondary" disabled={busy} onClick={() => askFirst("Purge the unused variants?", "Every cached variant file of an image that no article, entry or author uses is deleted. They are made again when next asked for.", "Purge unused variants", () => void act(purged, () => api.post("/image-variants/cache/purge", { scope: "unused" })))}>
                  Purge unused
                </button>
                <button
                  type="button"
                  class="danger"
                  disabled={busy}
                  onClick={() => askFirst("Purge the whole variant cache?", `Every generated variant file${stats ? `, ${count(stats.generated_files, "file")} in all` : ""}, is deleted. They are made again when next asked for.`, "Purge all variants", () => void act(purged, () => api.post("/image-variants/cache/purge", { scope: "all" })))}
                >
                  Purge all
                </button>
              </div>
            )}
          </section>
          <Bars title="Disk used per preset" rows={stats.by_variant.map((v) => ({ label: v.name, value: v.bytes }))} format={bytes} />
          <Bars title="Images with the most cached bytes" rows={stats.top_images.map((i) => ({ label: i.filename, value: i.bytes }))} format={bytes} />
        </div>
      )}
      {presets && presets.length === 0 && <p class="muted">No presets yet.</p>}
      {presets && presets.length > 0 && (
        <ListTable>
          <thead>
            <tr>
              <th scope="col">Preset</th>
              <th scope="col">Size</th>
              <th scope="col">Fit</th>
              <th scope="col">Format</th>
              <th scope="col">Files</th>
              <th scope="col">Enabled</th>
              {canEdit && <th scope="col">Actions</th>}
            </tr>
          </thead>
          <tbody>
            {presets.map((p) => (
              <tr key={p.name}>
                <td>{p.name}</td>
                <td>
                  {p.width ?? "auto"} × {p.height ?? "auto"}
                </td>
                <td>{p.fit}</td>
                <td>
                  {p.format}
                  {p.quality ? ` (${p.quality})` : ""}
                </td>
                <td>
                  {p.generated_files} ({bytes(p.cache_size)})
                </td>
                <td>
                  <button
                    type="button"
                    role="switch"
                    class="switch"
                    aria-label={`${p.name} enabled`}
                    aria-checked={p.enabled}
                    disabled={!canEdit || busy}
                    onClick={() => {
                      const enabled = !p.enabled;
                      void act(() => `${p.name} ${enabled ? "enabled" : "disabled"}.`, () => api.patch(`/image-variants/${encodeURIComponent(p.name)}`, { enabled }));
                    }}
                  >
                    {p.enabled ? "On" : "Off"}
                  </button>
                </td>
                {canEdit && (
                  <td class="actions">
                    <button type="button" class="secondary" disabled={busy} onClick={() => askFirst(`Purge ${p.name}?`, `The ${count(p.generated_files, "cached file")} of the preset ${p.name} (${bytes(p.cache_size)}) are deleted; the preset stays.`, `Purge ${p.name}`, () => void act(purged, () => api.post(`/image-variants/${encodeURIComponent(p.name)}/purge`)))}>
                      Purge {p.name}
                    </button>
                    <button
                      type="button"
                      class="danger"
                      disabled={busy}
                      onClick={() => askFirst(`Delete the preset ${p.name}?`, `The preset ${p.name} and its ${count(p.generated_files, "cached file")} (${bytes(p.cache_size)}) are deleted.`, `Delete ${p.name}`, () => void act(() => `${p.name} deleted.`, () => api.del(`/image-variants/${encodeURIComponent(p.name)}`)))}
                    >
                      Delete {p.name}
                    </button>
                  </td>
                )}
              </tr>
            ))}
          </tbody>
        </ListTable>
      )}
      {canEdit && (
        <form
          class="filters"
          aria-labelledby="new-preset"
          onSubmit={(e) => {
            e.preventDefault();
            void act(
              () => `${draft.name} created.`,
              async () => {
                await api.post("/image-variants/", {
                  name: draft.name,
                  width: num(draft.width),
                  height: num(draft.height),
                  fit: draft.fit,
                  format: draft.format,
                  quality: num(draft.quality),
                  generate_on_upload: draft.generate_on_upload,
                });
                setDraft(emptyPreset);
              },
            );
          }}
        >
          <h2 id="new-preset" class="full">
            New preset
          </h2>
          <label>
            Name
            <input required value={draft.name} onInput={(e) => setDraft({ ...draft, name: (e.target as HTMLInputElement).value })} />
          </label>
          <label>
            Width
            <input type="number" min={1} max={8000} value={draft.width} onInput={(e) => setDraft({ ...draft, width: (e.target as HTMLInputElement).value })} />
          </label>
          <label>
            Height
            <input type="number" min={1} max={8000} value={draft.height} onInput={(e) => setDraft({ ...draft, height: (e.target as HTMLInputElement).value })} />
          </label>
          <label>
            Fit
            <select value={draft.fit} onChange={(e) => setDraft({ ...draft, fit: (e.target as HTMLSelectElement).value })}>
              <option>cover</option>
              <option>contain</option>
              <option>inside</option>
            </select>
          </label>
          <label>
            Format
            <select value={draft.format} onChange={(e) => setDraft({ ...draft, format: (e.target as HTMLSelectElement).value })}>
              <option>original</option>
              <option>jpeg</option>
              <option>png</option>
              <option>webp</option>
            </select>
          </label>
          <label>
            Quality
            <input type="number" min={1} max={100} value={draft.quality} onInput={(e) => setDraft({ ...draft, quality: (e.target as HTMLInputElement).value })} />
          </label>
          <label class="check">
            <input type="checkbox" checked={draft.generate_on_upload} onChange={(e) => setDraft({ ...draft, generate_on_upload: (e.target as HTMLInputElement).checked })} />
            Generate on upload
          </label>
          <button type="submit" disabled={busy}>
            Create preset
          </button>
        </form>
      )}
    </section>
  );
}
