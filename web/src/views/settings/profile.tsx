import { useState } from "preact/hooks";
import { api, request, sessionHint } from "../../api";
import { navigate } from "../../router";
import { useSession } from "../../session";
import { passkeysSupported } from "../../webauthn";
import { explainError, formatTime, ListTable, Loaded, Outcome, TextInput, useActions, useDialogs, useLoad } from "../kit";

interface Passkey {
  id: number | string;
  name: string;
  created_at: string;
  last_used_at?: string | null;
}

const reason = (e: unknown) => explainError(e);

// A passkey is made by the browser: the server's options go in, the new
// credential comes out in the JSON the server reads.
async function createPasskey(options: unknown): Promise<unknown> {
  const PKC = window.PublicKeyCredential as unknown as {
    parseCreationOptionsFromJSON?: (o: unknown) => PublicKeyCredentialCreationOptions;
  };
  if (!PKC.parseCreationOptionsFromJSON) throw new Error("This browser cannot create passkeys.");
  const cred = (await navigator.credentials.create({ publicKey: PKC.parseCreationOptionsFromJSON(options) })) as PublicKeyCredential | null;
  if (!cred) throw new Error("No passkey was created.");
  return (cred as unknown as { toJSON: () => unknown }).toJSON();
}

export default function Profile() {
  const { me, reload } = useSession();
  const passkeys = useLoad(() => api.get<Passkey[]>("/auth/passkeys"));
  const { note, error, busy, run, setError } = useActions();
  const { first, dialog } = useDialogs();
  const [displayName, setDisplayName] = useState(me?.display_name ?? "");
  const [newEmail, setNewEmail] = useState("");
  const [emailPassword, setEmailPassword] = useState("");
  const [keyName, setKeyName] = useState("");
  const [renaming, setRenaming] = useState<Passkey["id"] | null>(null);
  const [newName, setNewName] = useState("");
  const [keyPassword, setKeyPassword] = useState("");
  const [removePassword, setRemovePassword] = useState("");
  const [deletePassword, setDeletePassword] = useState("");
  const [confirmation, setConfirmation] = useState("");

  async function guarded<T>(action: () => Promise<T>, done: (r: T) => string) {
    return run(async () => {
      try {
        return await action();
      } catch (e) {
        throw new Error(reason(e));
      }
    }, done);
  }

  if (!me) return null;
  return (
    <section aria-labelledby="profile-title">
      <h1 id="profile-title">Profile</h1>
      {dialog}
      <Outcome note={note} error={error} />
      <div class="home-grid">
        <form
          class="box"
          aria-label="Display name"
          onSubmit={async (e) => {
            e.preventDefault();
            if (await guarded(() => api.patch("/user/me", { display_name: displayName.trim() }), () => "Display name saved.")) await reload();
          }}
        >
          <h2>Display name</h2>
          <p class="muted">Signed in as {me.username}.</p>
          <TextInput label="Display name" value={displayName} onInput={setDisplayName} />
          <button type="submit" disabled={busy || displayName.trim() === ""}>
            Save display name
          </button>
        </form>
        <form
          class="box"
          aria-label="E-mail address"
          onSubmit={async (e) => {
            e.preventDefault();
            if (await guarded(() => api.post("/auth/email/change", { new_email: newEmail.trim(), current_password: emailPassword }), () => `We sent a confirmation link to ${newEmail.trim()}.`)) {
              setEmailPassword("");
              await reload();
            }
          }}
        >
          <h2>E-mail address</h2>
          <p>
            {me.email}
            {me.pending_email && <span class="muted"> (waiting for confirmation of {me.pending_email})</span>}
          </p>
          {me.pending_email && (
            <button type="button" class="link" disabled={busy} onClick={async () => (await guarded(() => api.del("/auth/email/change"), () => "The change of address is cancelled.")) && reload()}>
              Cancel the change
            </button>
          )}
          <TextInput label="New e-mail address" type="email" value={newEmail} onInput={setNewEmail} />
          <TextInput label="Current password for the change" type="password" value={emailPassword} onInput={setEmailPassword} />
          <button type="submit" disabled={busy || !newEmail.includes("@") || emailPassword === ""}>
            Change the address
          </button>
        </form>
        <section class="box" aria-labelledby="password-title">
          <h2 id="password-title">Password</h2>
          <p>A new password is set through a link we send to {me.email}.</p>
          <button type="button" class="secondary" disabled={busy} onClick={() => guarded(() => api.post("/auth/password-reset", { email: me.email }), () => `We sent a link to ${me.email}.`)}>
            Send me the link
          </button>
        </section>
      </div>
      <section class="box" aria-labelledby="passkeys-title">
        <h2 id="passkeys-title">Passkeys</h2>
        <Loaded data={passkeys.data} error={passkeys.error} what="your passkeys">
          {(list) =>
            list.length === 0 ? (
              <p class="muted">No passkeys yet.</p>
            ) : (
              <ListTable>
                <thead>
                  <tr>
                    <th scope="col">Name</th>
                    <th scope="col">Added</th>
                    <th scope="col">Last used</th>
                    <th scope="col"><span class="visually-hidden">Actions</span></th>
                  </tr>
                </thead>
                <tbody>
                  {list.map((p) => (
                    <tr key={p.id}>
                      <td>
                        {renaming === p.id ? (
                          <form
                            class="filters"
                            aria-label={`Rename ${p.name}`}
                            onSubmit={async (e) => {
                              e.preventDefault();
                              if (await guarded(() => api.patch(`/auth/passkeys/${p.id}`, { name: newName.trim() }), () => `${p.name} is now ${newName.trim()}.`)) {
                                setRenaming(null);
                                passkeys.reload();
                              }
                            }}
                          >
                            <TextInput label="New name" value={newName} onInput={setNewName} />
                            <button type="submit" disabled={busy || newName.trim() === ""}>
                              Save name
                            </button>
                          </form>
                        ) : (
                          <>
                            {p.name}{" "}
                            <button type="button" class="link" onClick={() => (setRenaming(p.id), setNewName(p.name))}>
                              Rename {p.name}
                            </button>
                          </>
                        )}
                      </td>
                      <td>{formatTime(p.created_at)}</td>
                      <td>{formatTime(p.last_used_at)}</td>
                      <td class="actions">
                        <button
                          type="button"
                          class="danger"
                          disabled={busy || removePassword === ""}
                          onClick={() =>
                            first({ title: `Remove the passkey ${p.name}?`, body: <p>The passkey {p.name} no longer signs you in.</p>, confirm: `Remove ${p.name}` }, async () =>
                              (await guarded(() => request("DELETE", `/auth/passkeys/${p.id}`, { current_password: removePassword }), () => `${p.name} removed.`)) && passkeys.reload(),
                            )
                          }
                        >
                          Remove {p.name}
                        </button>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </ListTable>
            )
          }
        </Loaded>
        {passkeys.data && passkeys.data.length > 0 && <TextInput label="Current password for removing a passkey" type="password" value={removePassword} onInput={setRemovePassword} />}
        {passkeysSupported() ? (
          <form
            class="filters"
            aria-label="Add a passkey"
            onSubmit={async (e) => {
              e.preventDefault();
              const r = await guarded(async () => {
                const begin = await api.post<{ challenge_id: string; options: { publicKey: unknown } }>("/auth/passkeys/register/begin", { current_password: keyPassword });
                const credential = await createPasskey(begin.options.publicKey);
                return api.post("/auth/passkeys/register/finish", { challenge_id: begin.challenge_id, name: keyName.trim(), credential });
              }, () => `${keyName.trim()} added.`);
              if (r) {
                setKeyName("");
                setKeyPassword("");
                passkeys.reload();
              }
            }}
          >
            <TextInput label="Passkey name" value={keyName} onInput={setKeyName} />
            <TextInput label="Current password for the passkey" type="password" value={keyPassword} onInput={setKeyPassword} />
            <button type="submit" disabled={busy || keyName.trim() === "" || keyPassword === ""}>
              Add a passkey
            </button>
          </form>
        ) : (
          <p class="muted">This browser cannot use passkeys.</p>
        )}
      </section>
      <section class="box" aria-labelledby="data-title">
        <h2 id="data-title">Your data</h2>
        <p>
          <a href="/v1/user/me/export" download>
            Download my personal data
          </a>
        </p>
        <form
          aria-label="Delete my account"
          onSubmit={async (e) => {
            e.preventDefault();
            try {
              await request("DELETE", "/user/me", { current_password: deletePassword, confirmation });
            } catch (x) {
              setError(reason(x));
              return;
            }
            sessionHint.set(false);
            navigate("/", true);
            await reload();
          }}
        >
          <h3>Delete my account</h3>
          <p>This cannot be undone. Type DELETE to confirm.</p>
          <div class="filters">
            <TextInput label="Current password for the deletion" type="password" value={deletePassword} onInput={setDeletePassword} />
            <TextInput label="Confirmation" value={confirmation} onInput={setConfirmation} />
            <button type="submit" class="danger" disabled={busy || confirmation !== "DELETE" || deletePassword === ""}>
              Delete my account
            </button>
          </div>
        </form>
      </section>
    </section>
  );
}
