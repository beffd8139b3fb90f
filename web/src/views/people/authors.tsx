import { useState } from "preact/hooks";
import { api } from "../../api";
import { grantsOf, holds } from "../../permissions";
import { useSession } from "../../session";
import { type MediaItem, uploadImage } from "../../upload";
import { explainError, ListTable, Loaded, Outcome, Select, sendForm, TextInput, useActions, useLoad } from "../kit";
import type { DirectoryEntry } from "./users";

export interface SocialLink {
  type: string;
  url: string;
}

export interface Author {
  id: number;
  name: string;
  slug: string;
  bio: string;
  avatar_id: number | null;
  website: string | null;
  social_links: SocialLink[];
  user_id: number | null;
  user_email?: string | null;
  is_linked?: boolean;
  article_count: number;
}

export const socialTypes: [string, string][] = [
  ["x", "X"],
  ["github", "GitHub"],
  ["linkedin", "LinkedIn"],
  ["mastodon", "Mastodon"],
  ["custom", "Other"],
];

interface Draft {
  name: string;
  slug: string;
  bio: string;
  website: string;
  avatar_id: number | null;
  user_id: string;
  links: SocialLink[];
}

const empty: Draft = { name: "", slug: "", bio: "", website: "", avatar_id: null, user_id: "", links: [] };

// Checks an author draft; field to sentence, empty when it may be sent.
export function checkAuthor(d: Draft): Record<string, string> {
  const out: Record<string, string> = {};
  if (d.name.trim() === "" || [...d.name].length > 100) out.name = "Give a name of at most 100 characters.";
  if (d.slug !== "" && !/^[a-z0-9]+(-[a-z0-9]+)*$/.test(d.slug)) out.slug = "Lower-case letters and digits joined by single hyphens.";
  const isURL = (u: string) => /^https?:\/\/[^\s/]+/.test(u);
  if (d.website.trim() !== "" && !isURL(d.website.trim())) out.website = "Give an address starting with https://.";
  if (d.links.length > 10) out.links = "At most 10 links.";
  else if (d.links.some((l) => !isURL(l.url.trim()))) out.links = "Every link needs an address starting with https://.";
  return out;
}

export function authorBody(d: Draft) {
  return {
    name: d.name.trim(),
    // An empty slug is made from the name; it is left out rather than sent.
    slug: d.slug === "" ? undefined : d.slug,
    bio: d.bio,
    website: d.website.trim() === "" ? null : d.website.trim(),
    avatar_id: d.avatar_id,
    user_id: d.user_id === "" ? null : Number(d.user_id),
    social_links: d.links.map((l) => ({ type: l.type, url: l.url.trim() })),
  };
}

// The server's refusals that belong to one field of the author form.
const authorFields: Record<string, string> = { author_slug_taken: "slug", invalid_slug: "slug", bio_too_long: "bio", invalid_url: "website" };

function AuthorForm(props: {
  title: string;
  start: Draft;
  users: DirectoryEntry[];
  busy: boolean;
  submit: string;
  onSubmit: (d: Draft, markField: (field: string, words: string) => void) => void;
  onCancel: () => void;
}) {
  const [d, setD] = useState(props.start);
  const [shown, setShown] = useState<Record<string, string>>({});
  const [uploadError, setUploadError] = useState<string | null>(null);
  const err = (k: string) => shown[k] || null;
  const note = (k: string) => shown[k] && <small class="error">{shown[k]}</small>;
  return (
    <form
      class="box"
      aria-label={props.title}
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        const p = checkAuthor(d);
        setShown(p);
        if (Object.keys(p).length === 0) props.onSubmit(d, (field, words) => setShown({ [field]: words }));
      }}
    >
      <h2>{props.title}</h2>
      <TextInput label="Name" value={d.name} onInput={(v) => setD({ ...d, name: v })} error={err("name")} />
      <TextInput label="Slug" value={d.slug} onInput={(v) => setD({ ...d, slug: v })} hint="Empty: made from the name." error={err("slug")} />
      <label class="field">
        Biography
        <textarea rows={3} value={d.bio} onInput={(e) => setD({ ...d, bio: (e.target as HTMLTextAreaElement).value })} />
        {note("bio")}
      </label>
      <TextInput label="Website" value={d.website} onInput={(v) => setD({ ...d, website: v })} error={err("website")} />
      <label class="field">
        Avatar {d.avatar_id !== null && <span class="muted">(image {d.avatar_id})</span>}
        <input
          type="file"
          accept="image/*"
          onChange={async (e) => {
            const f = (e.target as HTMLInputElement).files?.[0];
            if (!f) return;
            setUploadError(null);
            try {
              const m: MediaItem = await uploadImage(f, () => {});
              setD((cur) => ({ ...cur, avatar_id: m.id }));
            } catch (x) {
              setUploadError(explainError(x));
            }
          }}
        />
      </label>
      {d.avatar_id !== null && (
        <button type="button" class="link" onClick={() => setD({ ...d, avatar_id: null })}>
          Remove the avatar
        </button>
      )}
      {uploadError && <small class="error">{uploadError}</small>}
      <Select
        label="Linked user"
        value={d.user_id}
        onChange={(v) => setD({ ...d, user_id: v })}
        options={[["", "No user"], ...props.users.filter((u) => u.kind === "user").map((u): [string, string] => [String(u.id), `${u.display_name || u.username} (${u.email})`])]}
      />
      <fieldset>
        <legend>Links</legend>
        {d.links.map((l, i) => (
          <div class="filters" key={i}>
            <Select label={`Kind of link ${i + 1}`} value={l.type} onChange={(v) => setD({ ...d, links: d.links.map((x, j) => (j === i ? { ...x, type: v } : x)) })} options={socialTypes} />
            <TextInput label={`Address of link ${i + 1}`} value={l.url} onInput={(v) => setD({ ...d, links: d.links.map((x, j) => (j === i ? { ...x, url: v } : x)) })} />
            <button type="button" class="link" onClick={() => setD({ ...d, links: d.links.filter((_, j) => j !== i) })}>
              Remove link {i + 1}
            </button>
          </div>
        ))}
        <button type="button" class="secondary" onClick={() => setD({ ...d, links: [...d.links, { type: "github", url: "" }] })}>
          Add a link
        </button>
        {note("links")}
      </fieldset>
      <div class="actions">
        <button type="submit" disabled={props.busy}>
          {props.submit}
        </button>
        <button type="button" class="secondary" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

export default function Authors() {
  const { me } = useSession();
  const grants = grantsOf(me);
  const authors = useLoad(() => api.get<{ items: Author[]; total: number }>("/author?size=100"));
  const users = useLoad(() => (holds(grants, "users.view") ? api.get<DirectoryEntry[]>("/user") : Promise.resolve([] as DirectoryEntry[])));
  const { note, error, busy, run } = useActions();
  const [form, setForm] = useState<"new" | number | null>(null);
  const [removing, setRemoving] = useState<Author | null>(null);
  const [reassign, setReassign] = useState("");
  const list = authors.data?.items ?? [];
  const ownAuthor = list.some((a) => a.user_id === me?.id);

  return (
    <section aria-labelledby="authors-title">
      <div class="heading-row">
        <h1 id="authors-title">Authors</h1>
        <div class="actions">
          {!ownAuthor && authors.data && (
            <button type="button" class="secondary" disabled={busy} onClick={async () => (await run(() => api.post<Author>("/author/me"), (a) => `${a.name} is your author profile.`)) && authors.reload()}>
              Create my author profile
            </button>
          )}
          {holds(grants, "authors.create") && form === null && (
            <button type="button" onClick={() => setForm("new")}>
              New author
            </button>
          )}
        </div>
      </div>
      <Outcome note={note} error={error} />
      {form === "new" && (
        <AuthorForm
          title="New author"
          start={empty}
          users={users.data ?? []}
          busy={busy}
          submit="Create author"
          onCancel={() => setForm(null)}
          onSubmit={async (d, markField) => {
            if ((await run(() => sendForm(() => api.post<Author>("/author", authorBody(d)), authorFields, markField), (a) => (a ? `${a.name} created.` : null)))?.id) {
              setForm(null);
              authors.reload();
            }
          }}
        />
      )}
      <Loaded data={authors.data} error={authors.error} what="the authors">
        {(page) =>
          page.items.length === 0 ? (
            <p class="muted">No authors yet.</p>
          ) : (
            <ListTable>
              <thead>
                <tr>
                  <th scope="col">Name</th>
                  <th scope="col">Slug</th>
                  <th scope="col">User</th>
                  <th scope="col">Links</th>
                  <th scope="col">Credits</th>
                  <th scope="col">Actions</th>
                </tr>
              </thead>
              <tbody>
                {page.items.map((a) => (
                  <tr key={a.id}>
                    <td>{a.name}</td>
                    <td>{a.slug}</td>
                    <td>{a.user_id ? (a.user_email ?? `user ${a.user_id}`) : "—"}</td>
                    <td>
                      {(a.social_links ?? []).map((l) => (
                        <a key={l.url} class="badge" href={l.url} target="_blank" rel="noopener noreferrer">
                          {socialTypes.find(([k]) => k === l.type)?.[1] ?? l.type}
                        </a>
                      ))}
                    </td>
                    <td>{a.article_count} articles</td>
                    <td class="actions">
                      {holds(grants, "authors.edit") && (
                        <button type="button" class="secondary" onClick={() => setForm(a.id)}>
                          Edit
                        </button>
                      )}
                      {holds(grants, "authors.delete") && (
                        <button type="button" class="danger" onClick={() => (setRemoving(a), setReassign(""))}>
                          Delete
                        </button>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </ListTable>
          )
        }
      </Loaded>
      {typeof form === "number" &&
        list
          .filter((a) => a.id === form)
          .map((a) => (
            <AuthorForm
              key={a.id}
              title={`Edit ${a.name}`}
              start={{ name: a.name, slug: a.slug, bio: a.bio, website: a.website ?? "", avatar_id: a.avatar_id, user_id: a.user_id ? String(a.user_id) : "", links: a.social_links ?? [] }}
              users={users.data ?? []}
              busy={busy}
              submit="Save author"
              onCancel={() => setForm(null)}
              onSubmit={async (d, markField) => {
                if ((await run(() => sendForm(() => api.patch<Author>(`/author/${a.id}`, authorBody(d)), authorFields, markField), (s) => (s ? `${s.name} saved.` : null)))?.id) {
                  setForm(null);
                  authors.reload();
                }
              }}
            />
          ))}
      {removing && (
        <form
          class="box"
          aria-label={`Delete ${removing.name}`}
          onSubmit={async (e) => {
            e.preventDefault();
            if (await run(() => api.del(`/author/${removing.id}${reassign ? `?reassign_to=${reassign}` : ""}`), () => `${removing.name} deleted.`)) {
              setRemoving(null);
              authors.reload();
            }
          }}
        >
          <h2>Delete {removing.name}</h2>
          {removing.article_count > 0 && (
            <Select
              label={`Credit the ${removing.article_count} articles to`}
              value={reassign}
              onChange={setReassign}
              options={[["", "Nobody"], ...list.filter((a) => a.id !== removing.id).map((a): [string, string] => [String(a.id), a.name])]}
            />
          )}
          <div class="actions">
            <button type="submit" class="danger" disabled={busy}>
              Delete author
            </button>
            <button type="button" class="secondary" onClick={() => setRemoving(null)}>
              Cancel
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
