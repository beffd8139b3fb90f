import { useEffect, useState } from "preact/hooks";
import { api, sessionHint } from "../api";
import { useSession } from "../session";
import { Card, ErrorNote, errorMessage, Field } from "../ui";

// Shown for every application path while nobody is signed in; the path stays,
// so the view it names opens once the session is there.
export function SignIn() {
  const { reload } = useSession();
  const [identifier, setIdentifier] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [registrationOpen, setRegistrationOpen] = useState(false);

  useEffect(() => {
    api
      .get<{ open: boolean }>("/auth/registration")
      .then((r) => setRegistrationOpen(r.open))
      .catch(() => setRegistrationOpen(false));
  }, []);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await api.post("/auth/login", { identifier, password });
      sessionHint.set(true);
      await reload();
    } catch (err) {
      setError(errorMessage(err));
      setBusy(false);
    }
  }

  return (
    <Card title="Sign in">
      <form onSubmit={submit} aria-busy={busy}>
        <Field
          label="Username or e-mail address"
          name="identifier"
          value={identifier}
          onInput={setIdentifier}
          autoComplete="username"
          required
          autoFocus
        />
        <Field
          label="Password"
          name="password"
          type="password"
          value={password}
          onInput={setPassword}
          autoComplete="current-password"
          required
        />
        <ErrorNote error={error} />
        <button type="submit" disabled={busy}>
          {busy ? "Signing in…" : "Sign in"}
        </button>
      </form>
      {registrationOpen && (
        <p class="muted">
          No account yet on this server? <a href="/register">Create the owner account</a>.
        </p>
      )}
    </Card>
  );
}
