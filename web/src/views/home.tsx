import { useState } from "preact/hooks";
import { api, sessionHint } from "../api";
import { navigate } from "../router";
import { useSession } from "../session";
import { ErrorNote, errorMessage } from "../ui";

export default function Home() {
  const { me, reload } = useSession();
  const [error, setError] = useState<string | null>(null);
  if (!me) return null;

  async function cancelRegistration() {
    if (!confirm("Delete this account and start over?")) return;
    try {
      await api.del("/auth/register");
      sessionHint.set(false);
      navigate("/", true);
      await reload();
    } catch (e) {
      setError(errorMessage(e));
    }
  }

  return (
    <section aria-labelledby="home-title">
      <h1 id="home-title">Welcome, {me.display_name || me.username}</h1>
      {!me.is_verified ? (
        <div class="notice" role="status">
          <p>
            We sent a verification link to <strong>{me.email}</strong>. Open it in this browser to finish setting up
            your account; it expires in 2 hours.
          </p>
          <button type="button" class="secondary" onClick={() => void cancelRegistration()}>
            Cancel registration
          </button>
        </div>
      ) : (
        <dl class="facts">
          <dt>Account</dt>
          <dd>
            {me.username} ({me.email})
          </dd>
          <dt>Role</dt>
          <dd>{me.access?.role.name ?? "No role"}</dd>
        </dl>
      )}
      <ErrorNote error={error} />
    </section>
  );
}
