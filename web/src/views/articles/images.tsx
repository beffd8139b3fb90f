import { useEffect, useId, useState } from "preact/hooks";
import { api } from "../../api";
import { type MediaItem, uploadImage } from "../../upload";
import { errorMessage } from "../../ui";
import { Dialog } from "../kit";

interface Found {
  items: MediaItem[];
  total: number;
}

// An image of the article (the cover, the social image): the chosen one
// shown small, a library to choose from in a dialog, an upload beside it.
export function ImageField(props: {
  label: string;
  value: number | null;
  onChange: (id: number | null) => void;
  disabled?: boolean;
  canUpload?: boolean;
  error?: string;
}) {
  const id = useId();
  const [chosen, setChosen] = useState<MediaItem | null>(null);
  const [picking, setPicking] = useState(false);
  useEffect(() => {
    if (props.value === null) return setChosen(null);
    if (chosen?.id === props.value) return;
    api
      .get<MediaItem>(`/media/${props.value}`)
      .then(setChosen)
      .catch(() => setChosen(null));
  }, [props.value]);
  return (
    <div class="field image-field" role="group" aria-labelledby={id} aria-describedby={props.error ? id + "-error" : undefined}>
      <span id={id} class="label">
        {props.label}
      </span>
      <div class="image-choice">
        {props.value !== null && chosen ? <img class="thumb" src={chosen.url} alt="" /> : <span class="thumb empty" aria-hidden="true" />}
        <span class="image-name">{props.value === null ? "No image" : (chosen?.filename ?? `Image ${props.value}`)}</span>
        {!props.disabled && (
          <span class="actions">
            <button type="button" class="secondary" onClick={() => setPicking(true)}>
              {props.value === null ? "Choose an image" : "Change"}
              <span class="visually-hidden"> ({props.label})</span>
            </button>
            {props.value !== null && (
              <button type="button" class="secondary" onClick={() => props.onChange(null)}>
                Remove<span class="visually-hidden"> the {props.label.toLowerCase()}</span>
              </button>
            )}
          </span>
        )}
      </div>
      {props.error && (
        <small id={id + "-error"} class="error">
          {props.error}
        </small>
      )}
      {picking && (
        <MediaPicker
          title={`Choose the ${props.label.toLowerCase()}`}
          canUpload={props.canUpload ?? false}
          onPick={(m) => {
            setPicking(false);
            if (m) {
              setChosen(m);
              props.onChange(m.id);
            }
          }}
        />
      )}
    </div>
  );
}

// The library in a dialog: search by name, pick one, or upload a new image,
// which is picked at once.
export function MediaPicker(props: { title: string; canUpload: boolean; onPick: (m: MediaItem | null) => void }) {
  const [q, setQ] = useState("");
  const [asked, setAsked] = useState("");
  const [found, setFound] = useState<Found | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  useEffect(() => {
    setError(null);
    api
      .get<Found>(`/media?size=25${asked ? "&q=" + encodeURIComponent(asked) : ""}`)
      .then(setFound)
      .catch((e) => setError(errorMessage(e)));
  }, [asked]);

  async function upload(file: File) {
    setError(null);
    setProgress(0);
    try {
      props.onPick(await uploadImage(file, setProgress));
    } catch (e) {
      setError(errorMessage(e));
    }
    setProgress(null);
  }

  return (
    <Dialog title={props.title} class="picker" onClose={() => props.onPick(null)}>
      <form
        role="search"
        class="filters"
        onSubmit={(e) => {
          e.preventDefault();
          setAsked(q.trim());
        }}
      >
        <label>
          Find by name
          <input type="search" value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
        </label>
        <button type="submit" class="secondary">
          Find
        </button>
      </form>
      {props.canUpload && (
        <label class="upload-pick">
          Upload a new image
          <input
            type="file"
            accept="image/*"
            disabled={progress !== null}
            onChange={(e) => {
              const input = e.target as HTMLInputElement;
              const file = input.files?.[0];
              input.value = "";
              if (file) void upload(file);
            }}
          />
        </label>
      )}
      {progress !== null && <progress class="upload" max={1} value={progress} aria-label="Uploading the image" />}
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      {!found && !error && <p class="muted">Loading the library…</p>}
      {found && found.items.length === 0 && <p class="muted">{asked ? "No image has that name." : "The library has no images yet."}</p>}
      {found && found.items.length > 0 && (
        <ul class="picker-grid" aria-label="Images">
          {found.items.map((m) => (
            <li key={m.id}>
              <button type="button" class="pick" onClick={() => props.onPick(m)}>
                <img src={m.url} alt="" />
                <span>{m.filename}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      <div class="actions dialog-actions">
        <button type="button" class="secondary" onClick={() => props.onPick(null)}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}
