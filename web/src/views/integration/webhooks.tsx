import { useEffect, useState } from "preact/hooks";
import { api } from "../../api";
import { grantsOf, holds } from "../../permissions";
import { useSession } from "../../session";
import { formatTime, ListTable, Loaded, Outcome, TextInput, useActions, useDialogs, useLoad } from "../kit";

export const webhookEvents = [
  "article.created",
  "article.updated",
  "article.deleted",
  "article.published",
  "article.unpublished",
  "entry.created",
  "entry.updated",
  "entry.deleted",
  "content_type.created",
  "content_type.updated",
  "content_type.deleted",
];

const eventLabels: Record<string, string> = {
  "article.created": "Article created",
  "article.updated": "Article updated",
  "article.deleted": "Article deleted",
  "article.published": "Article published",
  "article.unpublished": "Article taken offline",
  "entry.created": "Entry created",
  "entry.updated": "Entry updated",
  "entry.deleted": "Entry deleted",
  "content_type.created": "Content type created",
  "content_type.updated": "Content type changed",
  "content_type.deleted": "Content type deleted",
  // A test delivery, which no change of content sends.
  ping: "Test delivery",
};

// The words for an event the server names by key; the key itself for one
// the table does not know.
export function eventLabel(key: string): string {
  return eventLabels[key] ?? key;
}

// An event as a person reads it, its key in small text for those who match
// on it in their receiver.
export function EventName(props: { event: string }) {
  return (
    <>
      {eventLabel(props.event)}
      {eventLabel(props.event) !== props.event && <small class="muted event-key">{props.event}</small>}
    </>
  );
}

interface Webhook {
  id: number;
  name: string;
  url: string;
  events: string[];
  content_types: string[];
  enabled: boolean;
  disabled_reason: string | null;
  secret_hint: string;
  consecutive_failures: number;
  last_status: string | null;
  last_delivery_at: string | null;
  created_at: string;
}

interface Delivery {
  id: string;
  event: string;
  status: string;
  attempts: number;
  response_status: number | null;
  last_error: string | null;
  created_at: string;
  next_attempt_at: string | null;
  delivered_at: string | null;
}

// Checks a webhook draft before it is sent; null when it may be.
export function webhookProblem(name: string, url: string, events: string[]): string | null {
  if (name.trim() === "") return "Give the webhook a name.";
  let u: URL | null = null;
  try {
    u = new URL(url.trim());
  } catch {
    u = null;
  }
  if (!u || (u.protocol !== "https:" && u.protocol !== "http:")) return "Give an address starting with https:// or http://.";
  if (events.length === 0) return "Choose at least one event.";
  return null;
}

function Secret(props: { secret: string; onDone: () => void }) {
  return (
    <div class="notice" role="region" aria-label="Signing secret">
      <p>Copy the signing secret now. It is not shown again.</p>
      <p>
        <code data-testid="webhook-secret">{props.secret}</code>
      </p>
      <button type="button" class="secondary" onClick={props.onDone}>
        I have stored it
      </button>
    </div>
  );
}

// deleted: the webhook is gone, and with it this view, so the page shows
// the outcome.
function HookDetail(props: { hook: Webhook; canManage: boolean; changed: () => void; deleted: (note: string) => void }) {
  const h = props.hook;
  const [page, setPage] = useState(1);
  const deliveries = useLoad(() => api.get<{ items: Delivery[]; total: number; size: number }>(`/webhook/${h.id}/deliveries?page=${page}&size=25`), [h.id, page]);
  const { note, error, busy, run } = useActions();
  const { first, dialog } = useDialogs();
  const [secret, setSecret] = useState<string | null>(null);
  const pages = deliveries.data ? Math.max(1, Math.ceil(deliveries.data.total / deliveries.data.size)) : 1;
  // A delivery waiting for its attempt is followed until it settles, so the
  // outcome of a test delivery shows without a reload.
  const waiting = !!deliveries.data?.items.some((x) => x.status === "pending");
  useEffect(() => {
    if (!waiting) return;
    const t = setInterval(deliveries.reload, 2000);
    return () => clearInterval(t);
  }, [waiting]);
  return (
    <section class="box" aria-label={`Webhook ${h.name}`}>
      <h2>{h.name}</h2>
      {dialog}
      <dl class="facts">
        <dt>Address</dt>
        <dd>{h.url}</dd>
        <dt>Events</dt>
        <dd>
          <ul class="plain event-list">
            {h.events.map((ev) => (
              <li key={ev}>
                <EventName event={ev} />
              </li>
            ))}
          </ul>
        </dd>
        <dt>Secret</dt>
        <dd>
          <code>{h.secret_hint}</code>
        </dd>
        <dt>State</dt>
        <dd>
          {h.enabled ? "Enabled" : `Disabled${h.disabled_reason ? ` (${h.disabled_reason})` : ""}`}
          {h.consecutive_failures > 0 && `, ${h.consecutive_failures} failures in a row`}
        </dd>
      </dl>
      <Outcome note={note} error={error} />
      {secret && <Secret secret={secret} onDone={() => setSecret(null)} />}
      {props.canManage && (
        <div class="actions">
          <button
            type="button"
            role="switch"
            class="switch"
            aria-checked={h.enabled}
            aria-label={`${h.name} enabled`}
            disabled={busy}
            onClick={async () => (await run(() => api.patch(`/webhook/${h.id}`, { enabled: !h.enabled }), () => (h.enabled ? `${h.name} disabled.` : `${h.name} enabled.`))) && props.changed()}
          >
            {h.enabled ? "On" : "Off"}
          </button>
          <button
            type="button"
            class="secondary"
            disabled={busy}
            onClick={async () => {
              if (await run(() => api.post(`/webhook/${h.id}/ping`), () => "Test delivery queued.")) deliveries.reload();
            }}
          >
            Send a test delivery
          </button>
          <button type="button" class="secondary" disabled={busy} onClick={async () => {
            const r = await run(() => api.post<{ secret: string }>(`/webhook/${h.id}/secret`), () => "A new secret was made; the old one no longer signs.");
            if (r) {
              setSecret(r.secret);
              props.changed();
            }
          }}>
            New secret
          </button>
          <button type="button" class="danger" disabled={busy} onClick={() =>
            first(
              { title: `Delete ${h.name}?`, body: <p>The webhook to {h.url} and its delivery history are deleted; no more events are sent there.</p>, confirm: `Delete ${h.name}` },
              async () => (await run(() => api.del(`/webhook/${h.id}`), () => null)) && props.deleted(`${h.name} deleted.`),
            )
          }>
            Delete webhook
          </button>
        </div>
      )}
      <div class="heading-row">
        <h3>Deliveries</h3>
        <button type="button" class="link" onClick={deliveries.reload}>
          Refresh
        </button>
      </div>
      <Loaded data={deliveries.data} error={deliveries.error} what="the deliveries">
        {(d) =>
          d.items.length === 0 ? (
            <p class="muted">No deliveries yet.</p>
          ) : (
            <ListTable>
              <thead>
                <tr>
                  <th scope="col">Event</th>
                  <th scope="col">Status</th>
                  <th scope="col">Attempts</th>
                  <th scope="col">Answer</th>
                  <th scope="col">Created</th>
                  <th scope="col">Delivered or next try</th>
                  <th scope="col"><span class="visually-hidden">Actions</span></th>
                </tr>
              </thead>
              <tbody>
                {d.items.map((x) => (
                  <tr key={x.id}>
                    <td>
                      <EventName event={x.event} />
                    </td>
                    <td>{x.status}</td>
                    <td>{x.attempts}</td>
                    <td>{x.response_status ?? x.last_error ?? "—"}</td>
                    <td>{formatTime(x.created_at)}</td>
                    <td>{x.delivered_at ? formatTime(x.delivered_at) : formatTime(x.next_attempt_at)}</td>
                    <td class="actions">
                      {props.canManage && x.status !== "pending" && (
                        <button type="button" class="link" disabled={busy} onClick={async () => (await run(() => api.post(`/webhook/${h.id}/deliveries/${x.id}/redeliver`), () => "Delivery queued again.")) && deliveries.reload()}>
                          Deliver again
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
      {deliveries.data && deliveries.data.total > deliveries.data.size && (
        <nav aria-label="Delivery pages" class="pager">
          <button type="button" disabled={page <= 1} onClick={() => setPage(page - 1)}>
            Previous
          </button>
          <span>
            Page {page} of {pages}
          </span>
          <button type="button" disabled={page >= pages} onClick={() => setPage(page + 1)}>
            Next
          </button>
        </nav>
      )}
    </section>
  );
}

export default function Webhooks() {
  const { me } = useSession();
  const canManage = holds(grantsOf(me), "webhooks.manage");
  const hooks = useLoad(() => api.get<Webhook[] | { items: Webhook[] }>("/webhook").then((r) => (Array.isArray(r) ? r : r.items)));
  const { note, error, busy, run, setError, setNote } = useActions();
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const [events, setEvents] = useState<string[]>([]);
  const [secret, setSecret] = useState<string | null>(null);
  const [open, setOpen] = useState<number | null>(null);

  return (
    <section aria-labelledby="hooks-title">
      <h1 id="hooks-title">Webhooks</h1>
      <Outcome note={note} error={error} />
      {secret && <Secret secret={secret} onDone={() => setSecret(null)} />}
      {canManage && (
        <form
          class="box"
          aria-label="New webhook"
          noValidate
          onSubmit={async (e) => {
            e.preventDefault();
            const p = webhookProblem(name, url, events);
            if (p) {
              setError(p);
              return;
            }
            const r = await run(() => api.post<Webhook & { secret: string }>("/webhook", { name: name.trim(), url: url.trim(), events, enabled: true }), (h) => `${h.name} created.`);
            if (r) {
              setSecret(r.secret);
              setName("");
              setUrl("");
              setEvents([]);
              setOpen(r.id);
              hooks.reload();
            }
          }}
        >
          <h2>New webhook</h2>
          <div class="filters">
            <TextInput label="Webhook name" value={name} onInput={setName} />
            <TextInput label="Delivery address" value={url} onInput={setUrl} placeholder="https://example.com/hooks/kestrune" />
          </div>
          <fieldset class="choices">
            <legend>Events</legend>
            {webhookEvents.map((ev) => (
              <div key={ev} class="permission-toggle">
                <label class="check">
                  <input
                    type="checkbox"
                    aria-describedby={`event-${ev}`}
                    checked={events.includes(ev)}
                    onChange={(e) => setEvents((e.target as HTMLInputElement).checked ? [...events, ev] : events.filter((x) => x !== ev))}
                  />
                  {eventLabel(ev)}
                </label>
                <small id={`event-${ev}`} class="muted event-key">
                  {ev}
                </small>
              </div>
            ))}
          </fieldset>
          <button type="submit" disabled={busy}>
            Create webhook
          </button>
        </form>
      )}
      <Loaded data={hooks.data} error={hooks.error} what="the webhooks">
        {(list) =>
          list.length === 0 ? (
            <p class="muted">No webhooks yet.</p>
          ) : (
            <>
              <ListTable>
                <thead>
                  <tr>
                    <th scope="col">Name</th>
                    <th scope="col">Address</th>
                    <th scope="col">State</th>
                    <th scope="col">Last delivery</th>
                  </tr>
                </thead>
                <tbody>
                  {list.map((h) => (
                    <tr key={h.id}>
                      <td>
                        <button type="button" class="link" aria-expanded={open === h.id} onClick={() => setOpen(open === h.id ? null : h.id)}>
                          {h.name}
                        </button>
                      </td>
                      <td>{h.url}</td>
                      <td>{h.enabled ? "Enabled" : "Disabled"}</td>
                      <td>
                        {h.last_status ?? "—"} {h.last_delivery_at && formatTime(h.last_delivery_at)}
                      </td>
                    </tr>
                  ))}
                </tbody>
              </ListTable>
              {list
                .filter((h) => h.id === open)
                .map((h) => (
                  <HookDetail
                    key={h.id}
                    hook={h}
                    canManage={canManage}
                    changed={hooks.reload}
                    deleted={(done) => {
                      setOpen(null);
                      setNote(done);
                      hooks.reload();
                    }}
                  />
                ))}
            </>
          )
        }
      </Loaded>
    </section>
  );
}
