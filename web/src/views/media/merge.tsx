import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../api";
import { ErrorNote } from "../../ui";
import { count, explainError } from "../kit";
import { type LibraryItem, keptByDefault, type MergeResult, mergeRefusal, mergeSummary } from "./library-types";

// Folds identical copies into one kept image. The merge removes the other
// copies for good, so it asks once more before it runs.
export function MergePanel(props: { candidates: LibraryItem[]; onMerged: (note: string) => void }) {
  const { candidates } = props;
  const [keepId, setKeepId] = useState<number | null>(keptByDefault(candidates)?.id ?? null);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ids = candidates.map((m) => m.id).join(",");
  const confirmButton = useRef<HTMLButtonElement>(null);
  // The button that asked is gone; the keyboard goes on at the question.
  useEffect(() => {
    if (confirming) confirmButton.current?.focus();
  }, [confirming]);

  // Another set of images starts over: a confirmation is for the set it named.
  useEffect(() => {
    setKeepId(keptByDefault(candidates)?.id ?? null);
    setConfirming(false);
    setError(null);
  }, [ids]);

  const refusal = mergeRefusal(candidates);
  const kept = candidates.find((m) => m.id === keepId) ?? null;
  const others = candidates.filter((m) => m.id !== keepId);

  async function merge() {
    if (!kept) return;
    setBusy(true);
    setError(null);
    try {
      const r = await api.post<MergeResult>("/media/merge", { keep_id: kept.id, merge_ids: others.map((m) => m.id) });
      setConfirming(false);
      props.onMerged(mergeSummary(r, kept.filename));
    } catch (e) {
      setError(explainError(e));
    }
    setBusy(false);
  }

  return (
    <section class="box spaced" aria-labelledby="merge-title">
      <h2 id="merge-title">Merge copies</h2>
      {refusal ? (
        <p class="muted">{refusal}</p>
      ) : (
        <>
          <fieldset class="plain" disabled={busy || confirming}>
            <legend>Image to keep</legend>
            {candidates.map((m) => (
              <label key={m.id} class="choice">
                <input type="radio" name="merge-keep" checked={m.id === keepId} onChange={() => setKeepId(m.id)} />
                {m.filename} ({m.used_in === 0 ? "unused" : `used in ${count(m.used_in, "place")}`})
              </label>
            ))}
          </fieldset>
          <p class="muted">
            The other copies are removed; every article, site, author and entry that uses one of them will use the kept image.
          </p>
          {!confirming ? (
            <button type="button" disabled={busy || !kept} onClick={() => setConfirming(true)}>
              Merge {count(others.length, "copy", "copies")}…
            </button>
          ) : (
            <div role="group" aria-label="Confirm the merge" class="confirm">
              <p>
                Merge {others.map((m) => m.filename).join(", ")} into {kept?.filename}? The merged copies can't be brought back.
              </p>
              <button ref={confirmButton} type="button" disabled={busy} onClick={() => void merge()}>
                Merge into {kept?.filename}
              </button>{" "}
              <button type="button" class="secondary" disabled={busy} onClick={() => setConfirming(false)}>
                Cancel
              </button>
            </div>
          )}
        </>
      )}
      <ErrorNote error={error} />
    </section>
  );
}
