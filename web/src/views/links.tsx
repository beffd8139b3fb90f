import { useEffect, useRef, useState } from "preact/hooks";
import { api, sessionHint } from "../api";
import { navigate } from "../router";
import { useSession } from "../session";
import { Card, ErrorNote, Field, Loading } from "../ui";
import { explainError } from "./kit";

// The pages that the account mails open. Each reads the one-time code from
// the query key "c" (and the reset mail's address from "email").

const noCode = "This link holds no code. Open the link from the mail again.";

export function RequestReset() {
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const r = await api.post<{ message: string }>("/auth/password-reset", { email });
      setDone(r.message);
    } catch (err) {
      setError(explainError(err));
    }
    setBusy(false);
  }

  return (
    <Card title="Reset your password">
      {done ? (
        <p role="status">{done}</p>
      ) : (
        <form onSubmit={submit} aria-busy={busy}>
          <Field label="E-mail address" name="email" type="email" value={email} onInput={setEmail} autoComplete="email" required autoFocus />
          <ErrorNote error={error} />
          <button type="submit" disabled={busy}>
            Send the reset link
          </button>
        </form>
      )}
      <p class="muted">
        <a href="/">Back to sign-in</a>
      </p>
    </Card>
  );
}

export function ResetPassword(props: { code: string; email: string }) {
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(props.code && props.email ? null : noCode);
  const [done, setDone] = useState<string | null>(null);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const r = await api.post<{ message: string }>("/auth/password-reset/confirm", {
        email: props.email,
        code: props.code,
        password,
      });
      setDone(r.message);
    } catch (err) {
      setError(explainError(err));
    }
    setBusy(false);
  }

  return (
    <Card title="Choose a new password">
      {done ? (
        <p role="status">
          {done} <a href="/">Sign in</a>
        </p>
      ) : (
        <form onSubmit={submit} aria-busy={busy}>
          <p class="muted">For {props.email || "your account"}.</p>
          <Field
            label="New password (at least 8 characters)"
            name="password"
            type="password"
            value={password}
            onInput={setPassword}
            autoComplete="new-password"
            required
            minLength={8}
            autoFocus
          />
          <ErrorNote error={error} />
          <button type="submit" disabled={busy || !props.code}>
            Set the password
          </button>
        </form>
      )}
    </Card>
  );
}

// The invite route names the address only; the role the invitation gives is
// the new session's, so the page names it once the account exists.
export function AcceptInvite(props: { code: string }) {
  const { me, reload } = useSession();
  const [joined, setJoined] = useState(false);
  const [invite, setInvite] = useState<{ email: string } | null>(null);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(props.code ? null : noCode);

  useEffect(() => {
    if (!props.code) return;
    api
      .get<{ email: string }>("/auth/invite?c=" + encodeURIComponent(props.code))
      .then(setInvite)
      .catch((e) => setError(explainError(e)));
  }, [props.code]);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await api.post("/auth/invite/accept", { code: props.code, username, password });
      sessionHint.set(true);
      await reload();
      setJoined(true);
    } catch (err) {
      setError(explainError(err));
      setBusy(false);
    }
  }

  return (
    <Card title={joined ? "Welcome" : "Accept your invitation"}>
      {joined && (
        <>
          <p role="status">
            Your account {me?.username ?? username} is ready{me?.access ? <>: you joined as <strong>{me.access.role.name}</strong></> : ""}.
          </p>
          <button type="button" onClick={() => navigate("/", true)}>
            Continue
          </button>
        </>
      )}
      {!invite && !error && <Loading what="the invitation" />}
      {invite && !joined && (
        <form onSubmit={submit} aria-busy={busy}>
          <p class="muted">You were invited as {invite.email}. Choose how you sign in; the next page names the role you were given.</p>
          <Field label="Username" name="username" value={username} onInput={setUsername} autoComplete="username" required autoFocus />
          <Field
            label="Password (at least 8 characters)"
            name="password"
            type="password"
            value={password}
            onInput={setPassword}
            autoComplete="new-password"
            required
            minLength={8}
          />
          <ErrorNote error={error} />
          <button type="submit" disabled={busy}>
            Join
          </button>
        </form>
      )}
      {!invite && <ErrorNote error={error} />}
    </Card>
  );
}

// Opened signed in: the account group of the API needs the session.
export function ConfirmEmail(props: { code: string }) {
  const { reload } = useSession();
  const [state, setState] = useState<"working" | "done" | "failed">(props.code ? "working" : "failed");
  const [error, setError] = useState<string | null>(props.code ? null : noCode);
  const sent = useRef(false);

  useEffect(() => {
    if (!props.code || sent.current) return;
    sent.current = true;
    api
      .post("/auth/email/confirm", { code: props.code })
      .then(async () => {
        await reload();
        setState("done");
      })
      .catch((e) => {
        setError(explainError(e));
        setState("failed");
      });
  }, []);

  return (
    <section aria-labelledby="confirm-title">
      <h1 id="confirm-title">Confirm your new e-mail address</h1>
      {state === "working" && <Loading what="the confirmation" />}
      {state === "done" && (
        <p role="status">
          Your e-mail address is changed. <a href="/">Continue to home</a>
        </p>
      )}
      <ErrorNote error={error} />
    </section>
  );
}
