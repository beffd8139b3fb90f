import { useId, useState } from "preact/hooks";
import { api, type Grant } from "../../api";
import { grantsOf, holds, permissionGroupLabel, permissionLabel } from "../../permissions";
import { useSession } from "../../session";
import { formatTime, ListTable, Loaded, Outcome, Select, sendForm, TextInput, useActions, useDialogs, useLoad } from "../kit";

export interface RoleRef {
  id: number;
  name: string;
  built_in: boolean;
  locked: boolean;
}

export interface DirectoryEntry {
  id: number;
  kind: "user" | "invite";
  username?: string;
  display_name?: string;
  email: string;
  role: RoleRef | null;
  role_assigned_by?: { id: number; name: string } | null;
  status: string;
  created_at: string;
}

export interface Role extends RoleRef {
  description: string;
  version: number;
  grants: Grant[];
}

interface Permission {
  key: string;
  scope_kind: "scoped" | "toggle";
  owner_only: boolean;
  per_type: boolean;
}

// The directory of users and open invitations, with invitations, role
// changes, removal and the transfer of ownership.
export function Users() {
  const { me } = useSession();
  const grants = grantsOf(me);
  const dir = useLoad(() => api.get<DirectoryEntry[]>("/user"));
  const roles = useLoad(() => api.get<Role[]>("/role"));
  const { note, error, busy, run } = useActions();
  const { first, dialog } = useDialogs();
  const [email, setEmail] = useState("");
  const [roleId, setRoleId] = useState("");
  const [transfer, setTransfer] = useState<DirectoryEntry | null>(null);
  const [confirm, setConfirm] = useState("");
  // The user whose removal waits for a second click.
  const [removing, setRemoving] = useState<number | null>(null);
  const roleOptions = (roles.data ?? []).filter((r) => !(r.built_in && r.name === "Owner")).map((r): [string, string] => [String(r.id), r.name]);
  const isOwner = !!me?.access?.role.built_in && me.access.role.name === "Owner";

  return (
    <section aria-labelledby="users-title">
      <div class="heading-row">
        <h1 id="users-title">Users</h1>
        {dialog}
        {holds(grants, "roles.view") && (
          <a class="button" href="/roles">
            Roles
          </a>
        )}
      </div>
      <Outcome note={note} error={error} />
      {holds(grants, "users.invite") && (
        <form
          class="filters"
          aria-label="Invite a user"
          onSubmit={async (e) => {
            e.preventDefault();
            if (await run(() => api.post("/user/invite", { email: email.trim(), role_id: Number(roleId) }), () => `Invitation sent to ${email.trim()}.`)) {
              setEmail("");
              dir.reload();
            }
          }}
        >
          <TextInput label="E-mail address to invite" type="email" value={email} onInput={setEmail} required />
          <Select label="Role of the invited user" value={roleId} onChange={setRoleId} options={[["", "Choose a role"], ...roleOptions]} />
          <button type="submit" disabled={busy || !roleId || !email.includes("@")}>
            Send invitation
          </button>
        </form>
      )}
      <Loaded data={dir.data} error={dir.error} what="the users">
        {(list) => (
          <ListTable>
            <thead>
              <tr>
                <th scope="col">User</th>
                <th scope="col">E-mail</th>
                <th scope="col">Role</th>
                <th scope="col">Status</th>
                <th scope="col">Since</th>
                <th scope="col">Actions</th>
              </tr>
            </thead>
            <tbody>
              {list.map((u) => {
                const self = u.kind === "user" && u.id === me?.id;
                const name = u.kind === "invite" ? "Invitation" : u.display_name || u.username;
                return (
                  <tr key={`${u.kind}-${u.id}`}>
                    <td>{name}</td>
                    <td>{u.email}</td>
                    <td>
                      {u.kind === "user" && !self && holds(grants, "users.change_role") && u.role && !(u.role.built_in && u.role.name === "Owner") ? (
                        <select
                          aria-label={`Role of ${name}`}
                          value={String(u.role.id)}
                          disabled={busy}
                          onChange={async (e) => {
                            const to = Number((e.target as HTMLSelectElement).value);
                            const r = roles.data?.find((x) => x.id === to);
                            await run(() => api.put(`/user/${u.id}/role`, { role_id: to }), () => `${name} is now ${r?.name ?? "changed"}.`);
                            dir.reload();
                          }}
                        >
                          {roleOptions.map(([v, l]) => (
                            <option key={v} value={v}>
                              {l}
                            </option>
                          ))}
                        </select>
                      ) : (
                        (u.role?.name ?? "—")
                      )}
                      {u.role_assigned_by && <small class="muted"> by {u.role_assigned_by.name}</small>}
                    </td>
                    <td>{u.status}</td>
                    <td>{formatTime(u.created_at)}</td>
                    <td class="actions">
                      {u.kind === "invite" && holds(grants, "users.invite") && (
                        <>
                          <button type="button" class="secondary" disabled={busy} onClick={async () => (await run(() => api.post(`/user/invite/${u.id}/renew`), () => `Invitation to ${u.email} sent again.`)) && dir.reload()}>
                            Renew
                          </button>
                          <button type="button" class="danger" disabled={busy} onClick={() =>
                              first(
                                { title: `Cancel the invitation to ${u.email}?`, body: <p>The link sent to {u.email} stops working.</p>, confirm: "Cancel the invitation" },
                                async () => (await run(() => api.del(`/user/invite/${u.id}`), () => `Invitation to ${u.email} cancelled.`)) && dir.reload(),
                              )
                            }>
                            Cancel invitation
                          </button>
                        </>
                      )}
                      {u.kind === "user" && !self && holds(grants, "users.remove") && u.role && !(u.role.built_in && u.role.name === "Owner") && (
                        <button
                          type="button"
                          class="danger"
                          disabled={busy}
                          onClick={async () => {
                            if (removing !== u.id) {
                              setRemoving(u.id);
                              return;
                            }
                            setRemoving(null);
                            await run(() => api.del(`/user/${u.id}?expected_role_id=${u.role!.id}`), () => `${name} removed.`);
                            dir.reload();
                          }}
                        >
                          {removing === u.id ? `Really remove ${name}` : "Remove"}
                        </button>
                      )}
                      {u.kind === "user" && !self && isOwner && holds(grants, "system.transfer_ownership") && (
                        <button type="button" class="secondary" onClick={() => (setTransfer(u), setConfirm(""))}>
                          Transfer ownership
                        </button>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </ListTable>
        )}
      </Loaded>
      {transfer && (
        <form
          class="box"
          aria-label="Transfer ownership"
          onSubmit={async (e) => {
            e.preventDefault();
            if (await run(() => api.post("/site/transfer-ownership", { user_id: transfer.id, confirm_email: confirm }), () => `${transfer.email} is now the Owner.`)) {
              setTransfer(null);
              location.reload();
            }
          }}
        >
          <h2>Transfer ownership to {transfer.display_name || transfer.username}</h2>
          <p>You keep an administrator's role. Type their e-mail address to confirm.</p>
          <TextInput label="Their e-mail address" value={confirm} onInput={setConfirm} />
          <div class="actions">
            <button type="submit" class="danger" disabled={busy || confirm !== transfer.email}>
              Transfer ownership
            </button>
            <button type="button" class="secondary" onClick={() => setTransfer(null)}>
              Cancel
            </button>
          </div>
        </form>
      )}
    </section>
  );
}

const scopes: [string, string][] = [
  ["none", "No"],
  ["own", "Own"],
  ["all", "All"],
];

// The grant set a role form edits, as one scope a permission key.
export function grantsFrom(set: Record<string, string>): Grant[] {
  return Object.entries(set)
    .filter(([, s]) => s === "own" || s === "all")
    .map(([key, scope]) => ({ key, scope }));
}

// One permission of a role: its words as the control's name, its key in small
// text beside them, for those who know the keys from the API.
function PermissionChoice(props: { permission: Permission; value: string; locked: boolean; onChange: (scope: string) => void }) {
  const id = useId();
  const p = props.permission;
  const key = (
    <small id={id + "-key"} class="muted permission-key">
      {p.key}
    </small>
  );
  if (p.scope_kind === "scoped")
    return (
      <div class="field">
        <label for={id}>{permissionLabel(p.key)}</label>
        <select id={id} value={props.value} aria-describedby={id + "-key"} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
          {scopes.map(([v, l]) => (
            <option key={v} value={v}>
              {l}
            </option>
          ))}
        </select>
        {key}
      </div>
    );
  return (
    <div class="permission-toggle">
      <label class="check">
        <input type="checkbox" disabled={props.locked} aria-describedby={id + "-key"} checked={props.value === "all"} onChange={(e) => props.onChange((e.target as HTMLInputElement).checked ? "all" : "none")} />
        {permissionLabel(p.key)}
      </label>
      {key}
    </div>
  );
}

// The server's refusals that belong to the role's name.
const roleFields: Record<string, string> = { role_name_taken: "name", built_in_name: "name", invalid_role_name: "name" };

function RoleForm(props: {
  role: Role | null;
  catalogue: { key: string; items: Permission[] }[];
  busy: boolean;
  onSubmit: (body: { name: string; description: string; grants: Grant[] }, nameRefused: (field: string, words: string) => void) => void;
  onCancel: () => void;
}) {
  const [name, setName] = useState(props.role?.name ?? "");
  const [nameRefusal, setNameRefusal] = useState<string | null>(null);
  const [description, setDescription] = useState(props.role?.description ?? "");
  const [set, setSet] = useState<Record<string, string>>(Object.fromEntries((props.role?.grants ?? []).map((g) => [g.key, g.scope])));
  const locked = !!props.role?.locked;
  return (
    <form
      class="box"
      aria-label={props.role ? `Edit ${props.role.name}` : "New role"}
      onSubmit={(e) => {
        e.preventDefault();
        props.onSubmit({ name: name.trim(), description, grants: grantsFrom(set) }, (_, words) => setNameRefusal(words));
      }}
    >
      <h2>{props.role ? `Edit ${props.role.name}` : "New role"}</h2>
      <TextInput
        label="Role name"
        value={name}
        onInput={(v) => {
          setName(v);
          setNameRefusal(null);
        }}
        disabled={props.role?.built_in}
        error={nameRefusal}
      />
      <TextInput label="Description" value={description} onInput={setDescription} />
      {props.catalogue.map((g) => (
        <fieldset key={g.key}>
          <legend>{permissionGroupLabel(g.key)}</legend>
          <div class="filters">
            {g.items
              .filter((p) => !p.owner_only)
              .map((p) => (
                <PermissionChoice key={p.key} permission={p} value={set[p.key] ?? "none"} locked={locked} onChange={(v) => setSet({ ...set, [p.key]: v })} />
              ))}
          </div>
        </fieldset>
      ))}
      <div class="actions">
        <button type="submit" disabled={props.busy || locked || name.trim() === ""}>
          {props.role ? "Save role" : "Create role"}
        </button>
        <button type="button" class="secondary" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

export function Roles() {
  const { me } = useSession();
  const canManage = holds(grantsOf(me), "roles.manage");
  const roles = useLoad(() => api.get<Role[]>("/role"));
  const catalogue = useLoad(() => api.get<{ groups: { key: string; items: Permission[] }[] }>("/permission"));
  const { note, error, busy, run } = useActions();
  const { first, dialog } = useDialogs();
  const [form, setForm] = useState<"new" | number | null>(null);
  const done = () => {
    setForm(null);
    roles.reload();
  };
  return (
    <section aria-labelledby="roles-title">
      <p>
        <a href="/users">Users</a>
      </p>
      <div class="heading-row">
        <h1 id="roles-title">Roles</h1>
        {dialog}
        {canManage && form === null && (
          <button type="button" onClick={() => setForm("new")}>
            New role
          </button>
        )}
      </div>
      <Outcome note={note} error={error} />
      {form === "new" && catalogue.data && (
        <RoleForm role={null} catalogue={catalogue.data.groups} busy={busy} onCancel={() => setForm(null)} onSubmit={async (b, refused) => (await run(() => sendForm(() => api.post<Role>("/role", b), roleFields, refused), (r) => (r ? `${r.name} created.` : null)))?.id && done()} />
      )}
      <Loaded data={roles.data} error={roles.error} what="the roles">
        {(list) => (
          <ListTable>
            <thead>
              <tr>
                <th scope="col">Role</th>
                <th scope="col">Permissions</th>
                <th scope="col">Actions</th>
              </tr>
            </thead>
            <tbody>
              {list.map((r) => (
                <tr key={r.id}>
                  <td>
                    {r.name} {r.built_in && <span class="badge">Built in</span>}
                    {r.description && <div class="muted">{r.description}</div>}
                  </td>
                  <td>{r.grants.length}</td>
                  <td class="actions">
                    {canManage && !r.locked && (
                      <button type="button" class="secondary" onClick={() => setForm(r.id)}>
                        Edit
                      </button>
                    )}
                    {canManage && r.built_in && !r.locked && (
                      <button type="button" class="secondary" disabled={busy} onClick={async () => (await run(() => api.post(`/role/${r.id}/reset`), () => `${r.name} reset to its built-in permissions.`)) && roles.reload()}>
                        Reset
                      </button>
                    )}
                    {canManage && !r.built_in && (
                      <button type="button" class="danger" disabled={busy} onClick={() =>
                        first({ title: `Delete the role ${r.name}?`, body: <p>The role {r.name} and its permissions are deleted. A role that users still hold is kept.</p>, confirm: `Delete ${r.name}` }, async () => (await run(() => api.del(`/role/${r.id}`), () => `${r.name} deleted.`)) && roles.reload())
                      }>
                        Delete
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </ListTable>
        )}
      </Loaded>
      {typeof form === "number" &&
        catalogue.data &&
        (roles.data ?? [])
          .filter((r) => r.id === form)
          .map((r) => (
            <RoleForm
              key={r.id}
              role={r}
              catalogue={catalogue.data!.groups}
              busy={busy}
              onCancel={() => setForm(null)}
              onSubmit={async (b, refused) => (await run(() => sendForm(() => api.put<Role>(`/role/${r.id}`, { ...b, version: r.version }), roleFields, refused), (s) => (s ? `${s.name} saved.` : null)))?.id && done()}
            />
          ))}
    </section>
  );
}
