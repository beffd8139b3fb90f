import { useState } from "preact/hooks";
import { api } from "../../api";
import { grantsOf, holds } from "../../permissions";
import { useSession } from "../../session";
import { formatTime, ListTable, Loaded, Outcome, TextInput, useActions, useDialogs, useLoad } from "../kit";

interface ApiKey {
  id: number;
  user_id: number;
  name: string;
  prefix: string;
  status: string;
  created_at: string;
  last_used_at: string | null;
  expires_at: string | null;
  revoked_at: string | null;
  created_by_name?: string;
}

interface CreatedKey {
  id: number;
  name: string;
  prefix: string;
  key: string;
  created_at: string;
  expires_at: string | null;
}

// The end of the chosen day in the browser's time zone, as the server reads
// instants; nothing for a key that never expires.
export function expiryInstant(day: string): string | undefined {
  if (day === "") return undefined;
  const d = new Date(day + "T23:59:59");
  return isNaN(d.getTime()) ? undefined : d.toISOString().replace(/\.\d{3}Z$/, "Z");
}

// The secret is in the creation answer only: it is shown here once and kept
// in no storage, so leaving the view forgets it.
export default function ApiKeys() {
  const { me } = useSession();
  const grants = grantsOf(me);
  const keys = useLoad(() => api.get<ApiKey[]>("/api-key"));
  const { note, error, busy, run } = useActions();
  const { first, dialog } = useDialogs();
  const [name, setName] = useState("");
  const [expires, setExpires] = useState("");
  const [created, setCreated] = useState<CreatedKey | null>(null);
  const [copied, setCopied] = useState(false);

  return (
    <section aria-labelledby="keys-title">
      <h1 id="keys-title">API keys</h1>
      {dialog}
      <div class="box">
        <h2>Integration</h2>
        <p>
          Programs read and write over the API with a key sent as <code>Authorization: Bearer …</code>. The API is described in{" "}
          <a href="/openapi.json" target="_blank" rel="noopener">
            /openapi.json
          </a>{" "}
          and, for language models, in{" "}
          <a href="/llms.txt" target="_blank" rel="noopener">
            /llms.txt
          </a>
          .
        </p>
      </div>
      <Outcome note={note} error={error} />
      {created && (
        <div class="notice" role="region" aria-label="New key">
          <p>
            <strong>{created.name}</strong>: copy the key now. It is not shown again.
          </p>
          <p>
            <code data-testid="new-key">{created.key}</code>
          </p>
          <div class="actions">
            <button
              type="button"
              class="secondary"
              onClick={async () => {
                await navigator.clipboard?.writeText(created.key).catch(() => {});
                setCopied(true);
              }}
            >
              {copied ? "Copied" : "Copy the key"}
            </button>
            <button type="button" class="secondary" onClick={() => setCreated(null)}>
              I have stored it
            </button>
          </div>
        </div>
      )}
      {holds(grants, "apikeys.create") && (
        <form
          class="filters"
          aria-label="New API key"
          onSubmit={async (e) => {
            e.preventDefault();
            const r = await run(() => api.post<CreatedKey>("/api-key", { name: name.trim(), expires_at: expiryInstant(expires) }), (k) => `${k.name} created.`);
            if (r) {
              setCreated(r);
              setCopied(false);
              setName("");
              setExpires("");
              keys.reload();
            }
          }}
        >
          <TextInput label="Key name" value={name} onInput={setName} required />
          <TextInput label="Expires on (optional)" type="date" value={expires} onInput={setExpires} />
          <button type="submit" disabled={busy || name.trim() === ""}>
            Create key
          </button>
        </form>
      )}
      <Loaded data={keys.data} error={keys.error} what="the keys">
        {(list) =>
          list.length === 0 ? (
            <p class="muted">No keys yet.</p>
          ) : (
            <ListTable>
              <thead>
                <tr>
                  <th scope="col">Name</th>
                  <th scope="col">Key</th>
                  <th scope="col">Status</th>
                  <th scope="col">Last used</th>
                  <th scope="col">Expires</th>
                  <th scope="col">Actions</th>
                </tr>
              </thead>
              <tbody>
                {list.map((k) => (
                  <tr key={k.id}>
                    <td>
                      {k.name}
                      {k.created_by_name && <div class="muted">by {k.created_by_name}</div>}
                    </td>
                    <td>
                      <code>{k.prefix}…</code>
                    </td>
                    <td>{k.status}</td>
                    <td>{formatTime(k.last_used_at)}</td>
                    <td>{k.expires_at ? formatTime(k.expires_at) : "Never"}</td>
                    <td class="actions">
                      {k.status === "active" && holds(grants, "apikeys.revoke") && (
                        <button type="button" class="danger" disabled={busy} onClick={() =>
                            first(
                              {
                                title: `Revoke ${k.name}?`,
                                body: <p>Requests signed with the key {k.prefix}… are refused from now on. A revoked key cannot be used again.</p>,
                                confirm: `Revoke ${k.name}`,
                              },
                              async () => (await run(() => api.del(`/api-key/${k.id}`), () => `${k.name} revoked.`)) && keys.reload(),
                            )
                          }>
                          Revoke {k.name}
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
    </section>
  );
}
