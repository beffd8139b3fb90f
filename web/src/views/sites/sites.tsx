import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../api";
import { grantsOf, holds } from "../../permissions";
import { navigate, useLocation } from "../../router";
import { useSession } from "../../session";
import { count, ListTable, Loaded, Outcome, Select, sendForm, TextInput, useActions, useLoad } from "../kit";
import { keyFromName } from "../content/schema";
import { checkSite, createBody, draftOf, emptySite, patchBody, patternLink, previewAddress, type Site, type SiteDraft } from "./form";

function isOwner(me: ReturnType<typeof useSession>["me"]) {
  return !!me?.access?.role.built_in && me.access.role.name === "Owner";
}

function zones(): string[] {
  const intl = Intl as unknown as { supportedValuesOf?: (k: string) => string[] };
  const list = intl.supportedValuesOf?.("timeZone") ?? [];
  return list.includes("UTC") ? list : ["UTC", ...list];
}

// The server's refusals that belong to one field of the site form.
const siteFields: Record<string, string> = {
  site_key_taken: "key",
  invalid_site_url: "base_url",
  invalid_title_template: "title_template",
  invalid_locale: "locale",
  invalid_time_zone: "time_zone",
  invalid_pattern: "public_url_pattern",
  invalid_scheme: "public_url_pattern",
  invalid_host: "public_url_pattern",
  unknown_placeholder: "public_url_pattern",
  not_encoded: "public_url_pattern",
  missing_slug: "public_url_pattern",
};

type MarkField = (field: string, words: string) => void;

function SiteForm(props: {
  title: string;
  draft: SiteDraft;
  creating: boolean;
  owner: boolean;
  busy: boolean;
  submit: string;
  onSubmit: (d: SiteDraft, markField: MarkField) => void;
  onCancel?: () => void;
  // Opened from a link to the pattern: the field takes the focus.
  focusPattern?: boolean;
}) {
  const [d, setD] = useState(props.draft);
  const pattern = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!props.focusPattern) return;
    const input = pattern.current?.querySelector("input");
    input?.focus();
    input?.scrollIntoView?.({ block: "center" });
  }, [props.focusPattern]);
  const [shown, setShown] = useState<Record<string, string>>({});
  // A new site's key is made from its name until the key is typed into.
  const [keyFollows, setKeyFollows] = useState(props.creating && props.draft.key === "");
  const set = (k: keyof SiteDraft) => (v: string) => {
    const next = { ...d, [k]: v };
    if (k === "name" && keyFollows) next.key = keyFromName(v, "-").slice(0, 32).replace(/-+$/, "");
    if (k === "key") setKeyFollows(v === "");
    setD(next);
    // A field's refusal goes once the field changes.
    const kept = { ...shown, [k]: "" };
    if (k === "name" && keyFollows) kept.key = "";
    setShown(kept);
  };
  const err = (k: string) => shown[k] || null;
  return (
    <form
      class="box"
      aria-label={props.title}
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        const problems = checkSite(d);
        setShown(problems);
        if (Object.keys(problems).length === 0) props.onSubmit(d, (field, words) => setShown({ [field]: words }));
      }}
    >
      <h2>{props.title}</h2>
      <TextInput label="Name" value={d.name} onInput={set("name")} required error={err("name")} />
      <TextInput label="Key" value={d.key} onInput={set("key")} disabled={!props.creating} hint="Used in public routes; it never changes." error={err("key")} />
      <TextInput label="Base address" value={d.base_url} onInput={set("base_url")} placeholder="https://example.com" error={err("base_url")} />
      <TextInput label="Site name in titles" value={d.site_name} onInput={set("site_name")} error={err("site_name")} />
      <TextInput label="Title template" value={d.title_template} onInput={set("title_template")} placeholder="%title% | %site%" error={err("title_template")} />
      <TextInput label="Default description" value={d.default_description} onInput={set("default_description")} error={err("default_description")} />
      <Select label="Robots" value={d.default_robots} onChange={set("default_robots")} options={[["index", "Index"], ["noindex", "No index"]]} />
      <TextInput label="Locale" value={d.locale} onInput={set("locale")} placeholder="en-GB" error={err("locale")} />
      {!props.creating && (
        <>
          <div ref={pattern}>
            <TextInput
              label="Public address pattern"
              value={d.public_url_pattern}
              onInput={set("public_url_pattern")}
              placeholder="https://example.com/{lang}/{slug}"
              hint={
                d.public_url_pattern
                  ? "For example " + previewAddress(d.public_url_pattern, "en", "my-article")
                  : "Needed for the public addresses of articles: where the site's front end shows an article, with {lang} and {slug}. Empty, an article's address is only the base address and its slug."
              }
              error={err("public_url_pattern")}
            />
          </div>
          {props.owner ? (
            <>
              <Select label="Time zone" value={d.time_zone} onChange={set("time_zone")} options={zones().map((z) => [z, z])} />
              {err("time_zone") && <small class="error">{err("time_zone")}</small>}
            </>
          ) : (
            <p class="muted">Time zone: {d.time_zone} (only the Owner changes it)</p>
          )}
        </>
      )}
      <div class="actions">
        <button type="submit" disabled={props.busy}>
          {props.submit}
        </button>
        {props.onCancel && (
          <button type="button" class="secondary" onClick={props.onCancel}>
            Cancel
          </button>
        )}
      </div>
    </form>
  );
}

export default function Sites() {
  const { me } = useSession();
  const grants = grantsOf(me);
  const canManage = holds(grants, "settings.manage_sites");
  const canDelete = holds(grants, "settings.delete_site");
  const owner = isOwner(me);
  const sites = useLoad(() => api.get<Site[]>("/site"));
  const { note, error, busy, run } = useActions();
  const [editing, setEditing] = useState<number | null>(null);
  const [creating, setCreating] = useState(false);
  const [deleting, setDeleting] = useState<Site | null>(null);
  const [reassign, setReassign] = useState("");
  // "?edit=<id>" opens that site's form at its public address pattern.
  const { search } = useLocation();
  const asked = new URLSearchParams(search).get("edit");
  useEffect(() => {
    if (asked && canManage && sites.data?.some((s) => String(s.id) === asked)) setEditing(Number(asked));
  }, [asked, sites.data]);
  const closeEdit = () => {
    setEditing(null);
    if (asked) navigate("/sites", true);
  };

  return (
    <section aria-labelledby="sites-title">
      <div class="heading-row">
        <h1 id="sites-title">Sites</h1>
        <div class="actions">
          {canManage && (
            <a class="button" href="/sites/setup">
              Language setup
            </a>
          )}
          {canManage && !creating && (
            <button type="button" onClick={() => setCreating(true)}>
              New site
            </button>
          )}
        </div>
      </div>
      <Outcome note={note} error={error} />
      {creating && (
        <SiteForm
          title="New site"
          draft={emptySite}
          creating
          owner={owner}
          busy={busy}
          submit="Create site"
          onCancel={() => setCreating(false)}
          onSubmit={async (d, markField) => {
            const r = await run(() => sendForm(() => api.post<Site>("/site", createBody(d)), siteFields, markField), (s) => (s ? `${s.name} created.` : null));
            if (r?.id) {
              setCreating(false);
              sites.reload();
            }
          }}
        />
      )}
      <Loaded data={sites.data} error={sites.error} what="the sites">
        {(list) => (
          <>
            <ListTable>
              <thead>
                <tr>
                  <th scope="col">Name</th>
                  <th scope="col">Key</th>
                  <th scope="col">Base address</th>
                  <th scope="col">Time zone</th>
                  <th scope="col">Articles</th>
                  <th scope="col">Actions</th>
                </tr>
              </thead>
              <tbody>
                {list.map((s) => (
                  <tr key={s.id}>
                    <td>
                      {s.name} {s.is_default && <span class="badge on">Default</span>}
                      {!s.public_url_pattern && (
                        <div class="pattern-missing">
                          <small class="muted">No public address pattern: the public addresses of its articles need one.</small>{" "}
                          {canManage && (
                            <a href={patternLink(s)}>
                              Set the pattern<span class="visually-hidden"> of {s.name}</span>
                            </a>
                          )}
                        </div>
                      )}
                    </td>
                    <td>{s.key}</td>
                    <td>{s.base_url}</td>
                    <td>{s.time_zone}</td>
                    <td>{s.article_count}</td>
                    <td class="actions">
                      <a href={`/sites/${encodeURIComponent(s.key)}/languages`}>Languages</a>
                      {canManage && (
                        <button type="button" class="secondary" onClick={() => setEditing(s.id)}>
                          Edit
                        </button>
                      )}
                      {canManage && !s.is_default && (
                        <button
                          type="button"
                          class="secondary"
                          disabled={busy}
                          onClick={async () => {
                            if (await run(() => api.patch<Site>(`/site/${s.id}/default`, {}), () => `${s.name} is now the default site.`))
                              sites.reload();
                          }}
                        >
                          Make default
                        </button>
                      )}
                      {canDelete && !s.is_default && (
                        <button type="button" class="danger" onClick={() => (setDeleting(s), setReassign(""))}>
                          Delete
                        </button>
                      )}
                    </td>
                  </tr>
                ))}
              </tbody>
            </ListTable>
            {editing !== null &&
              list
                .filter((s) => s.id === editing)
                .map((s) => (
                  <SiteForm
                    key={s.id}
                    title={`Edit ${s.name}`}
                    draft={draftOf(s)}
                    creating={false}
                    owner={owner}
                    busy={busy}
                    submit="Save site"
                    focusPattern={asked === String(s.id)}
                    onCancel={closeEdit}
                    onSubmit={async (d, markField) => {
                      const body = patchBody(s, d);
                      const r = await run(() => sendForm(() => api.patch<Site>(`/site/${s.id}`, body), siteFields, markField), (saved) => (saved ? `${saved.name} saved.` : null));
                      if (r?.id) {
                        closeEdit();
                        sites.reload();
                      }
                    }}
                  />
                ))}
            {deleting && (
              <form
                class="box"
                aria-label={`Delete ${deleting.name}`}
                onSubmit={async (e) => {
                  e.preventDefault();
                  const q = reassign ? `?reassign_to=${reassign}` : "";
                  if (await run(() => api.del(`/site/${deleting.id}${q}`), () => `${deleting.name} deleted.`)) {
                    setDeleting(null);
                    sites.reload();
                  }
                }}
              >
                <h2>Delete {deleting.name}</h2>
                {deleting.article_count > 0 ? (
                  <Select
                    label={`Move its ${count(deleting.article_count, "article version")} to`}
                    value={reassign}
                    onChange={setReassign}
                    options={[["", "Choose a site"], ...list.filter((s) => s.id !== deleting.id).map((s): [string, string] => [String(s.id), s.name])]}
                  />
                ) : (
                  <p>The site has no articles.</p>
                )}
                <div class="actions">
                  <button type="submit" class="danger" disabled={busy || (deleting.article_count > 0 && !reassign)}>
                    Delete site
                  </button>
                  <button type="button" class="secondary" onClick={() => setDeleting(null)}>
                    Cancel
                  </button>
                </div>
              </form>
            )}
          </>
        )}
      </Loaded>
    </section>
  );
}
