import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { useSession } from "../session";
import { ErrorNote, Loading } from "../ui";
import { explainError } from "./kit";

// The page the verification mail opens (/register/validate?c=CODE).
export default function VerifyAccount(props: { code: string }) {
  const { me, reload } = useSession();
  const [state, setState] = useState<"working" | "done" | "failed">("working");
  const [error, setError] = useState<string | null>(null);
  const sent = useRef(false);

  useEffect(() => {
    if (sent.current) return;
    sent.current = true;
    if (me?.is_verified) {
      setState("done");
      return;
    }
    if (!props.code) {
      setError("This link holds no verification code. Open the link from the mail again.");
      setState("failed");
      return;
    }
    api
      .post("/auth/verify", { code: props.code })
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
    <section aria-labelledby="verify-title">
      <h1 id="verify-title">Verify your account</h1>
      {state === "working" && <Loading what="the verification" />}
      {state === "done" && (
        <p role="status">
          Your account is verified. <a href="/">Continue to home</a>
        </p>
      )}
      <ErrorNote error={error} />
    </section>
  );
}
