import { useEffect, useState } from "preact/hooks";
import { api, sessionHint } from "../api";
import { useSession } from "../session";
import { Card, ErrorNote, Field } from "../ui";
import { assertionJSON, passkeysSupported, requestOptions } from "../webauthn";
import { explainError } from "./kit";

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
      setError(explainError(err));
      setBusy(false);
    }
  }

  async function withPasskey() {
    setBusy(true);
    setError(null);
    try {
      const begin = await api.post<{ challenge_id: string; options: { publicKey: unknown } }>("/auth/passkey/login/begin");
      let cred: Credential | null;
      try {
        cred = await navigator.credentials.get({ publicKey: requestOptions(begin.options.publicKey) });
      } catch {
        throw new Error("No passkey was used. Try again, or sign in with your password.");
      }
      if (!cred) throw new Error("No passkey was used. Try again, or sign in with your password.");
      await api.post("/auth/passkey/login/finish", {
        challenge_id: begin.challenge_id,
        credential: assertionJSON(cred as PublicKeyCredential),
      });
      sessionHint.set(true);
      await reload();
    } catch (err) {
      setError(explainError(err));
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
      {passkeysSupported() && (
        <p>
          <button type="button" class="secondary" disabled={busy} onClick={() => void withPasskey()}>
            Sign in with a passkey
          </button>
        </p>
      )}
      <p class="muted">
        <a href="/register/reset">Forgot your password?</a>
      </p>
      {registrationOpen && (
        <p class="muted">
          No account yet on this server? <a href="/register">Create the owner account</a>.
        </p>
      )}
    </Card>
  );
}
