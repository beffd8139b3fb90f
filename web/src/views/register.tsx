import { useEffect, useState } from "preact/hooks";
import { api, sessionHint } from "../api";
import { navigate } from "../router";
import { useSession } from "../session";
import { Card, ErrorNote, Field, Loading } from "../ui";
import { explainError } from "./kit";

// First run: the first account becomes the owner; afterwards the server
// closes registration and people join by invitation.
export default function Register() {
  const { reload } = useSession();
  const [open, setOpen] = useState<boolean | null>(null);
  const [username, setUsername] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    api
      .get<{ open: boolean }>("/auth/registration")
      .then((r) => setOpen(r.open))
      .catch((e) => setError(explainError(e)));
  }, []);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await api.post("/auth/register", { username, email, password });
      sessionHint.set(true);
      navigate("/", true);
      await reload();
    } catch (err) {
      setError(explainError(err));
      setBusy(false);
    }
  }

  if (open === null && !error) return <Loading />;
  if (open === false) {
    return (
      <Card title="Registration is closed">
        <p>This server already has its owner. Ask them for an invitation, or sign in.</p>
        <p>
          <a href="/">Go to sign-in</a>
        </p>
      </Card>
    );
  }
  return (
    <Card title="Create the owner account">
      <p class="muted">This first account owns the server. We send a link to verify the address.</p>
      <form onSubmit={submit} aria-busy={busy}>
        <Field label="Username" name="username" value={username} onInput={setUsername} autoComplete="username" required autoFocus />
        <Field label="E-mail address" name="email" type="email" value={email} onInput={setEmail} autoComplete="email" required />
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
          {busy ? "Creating…" : "Create account"}
        </button>
      </form>
      <p class="muted">
        Already registered? <a href="/">Sign in</a>.
      </p>
    </Card>
  );
}
