import { lazy, Suspense } from "preact/compat";
import { useCallback, useEffect, useState } from "preact/hooks";
import { api, ApiError, type Me, sessionHint } from "./api";
import { Shell } from "./shell";
import { SessionContext } from "./session";
import { match, navigate, useLocation } from "./router";
import { Loading } from "./ui";
import { SignIn } from "./views/signin";

const Register = lazy(() => import("./views/register"));
const VerifyAccount = lazy(() => import("./views/verify"));
const Home = lazy(() => import("./views/home"));
const NotFound = lazy(() => import("./views/notfound"));
const VariantCache = lazy(() => import("./views/media/variants"));

// Pages a signed-out visitor may open; every other path asks for sign-in
// first and is shown once the session is there.
const publicPaths = ["/register"];

interface Route {
  pattern: string;
  view: (params: Record<string, string>, search: URLSearchParams) => preact.JSX.Element;
}

const signedInRoutes: Route[] = [
  { pattern: "/", view: () => <Home /> },
  { pattern: "/register/validate", view: (_, q) => <VerifyAccount code={q.get("c") ?? ""} /> },
  { pattern: "/media/variants", view: () => <VariantCache /> },
];

export function App() {
  const [me, setMe] = useState<Me | null>(null);
  const [loaded, setLoaded] = useState(!sessionHint.get());
  const [loadError, setLoadError] = useState<string | null>(null);
  const { path, search } = useLocation();

  const reload = useCallback(async () => {
    if (!sessionHint.get()) {
      setMe(null);
      setLoaded(true);
      return;
    }
    try {
      setMe(await api.get<Me>("/auth/me"));
      setLoadError(null);
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) {
        sessionHint.set(false);
        setMe(null);
      } else {
        setLoadError((e as Error).message);
      }
    }
    setLoaded(true);
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  let content: preact.JSX.Element;
  if (!loaded) {
    content = <Loading what="your account" />;
  } else if (loadError) {
    content = (
      <main class="card-page">
        <p class="error" role="alert">
          {loadError}
        </p>
        <button onClick={() => void reload()}>Try again</button>
      </main>
    );
  } else if (!me) {
    content = publicPaths.includes(path) ? <Register /> : <SignIn />;
  } else if (publicPaths.includes(path)) {
    navigate("/", true);
    content = <Loading />;
  } else {
    const q = new URLSearchParams(search);
    let view: preact.JSX.Element | null = null;
    for (const r of signedInRoutes) {
      const params = match(r.pattern, path);
      if (params) {
        view = r.view(params, q);
        break;
      }
    }
    content = <Shell>{view ?? <NotFound />}</Shell>;
  }

  return (
    <SessionContext.Provider value={{ me, reload }}>
      <Suspense fallback={<Loading />}>{content}</Suspense>
    </SessionContext.Provider>
  );
}
