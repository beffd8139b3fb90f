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
const MediaLibrary = lazy(() => import("./views/media/library"));
const MediaItemView = lazy(() => import("./views/media/item"));
const ArticleList = lazy(() => import("./views/articles/list"));
const NewArticle = lazy(() => import("./views/articles/edit").then((m) => ({ default: m.NewArticle })));
const EditArticle = lazy(() => import("./views/articles/edit").then((m) => ({ default: m.EditArticle })));
const Sites = lazy(() => import("./views/sites/sites"));
const SiteLanguages = lazy(() => import("./views/sites/languages").then((m) => ({ default: m.SiteLanguages })));
const ContentTypes = lazy(() => import("./views/content/types").then((m) => ({ default: m.ContentTypes })));
const SchemaEditor = lazy(() => import("./views/content/types").then((m) => ({ default: m.SchemaEditor })));
const EntryList = lazy(() => import("./views/content/entries").then((m) => ({ default: m.EntryList })));
const EntryForm = lazy(() => import("./views/content/entries").then((m) => ({ default: m.EntryForm })));
const Authors = lazy(() => import("./views/people/authors"));
const Users = lazy(() => import("./views/people/users").then((m) => ({ default: m.Users })));
const Roles = lazy(() => import("./views/people/users").then((m) => ({ default: m.Roles })));
const ApiKeys = lazy(() => import("./views/integration/apikeys"));
const Webhooks = lazy(() => import("./views/integration/webhooks"));
const Activity = lazy(() => import("./views/activity/activity"));
const Settings = lazy(() => import("./views/settings/settings"));
const Profile = lazy(() => import("./views/settings/profile"));
const LanguageSetup = lazy(() => import("./views/sites/languages").then((m) => ({ default: m.LanguageSetup })));

const RequestReset = lazy(() => import("./views/links").then((m) => ({ default: m.RequestReset })));
const ResetPassword = lazy(() => import("./views/links").then((m) => ({ default: m.ResetPassword })));
const AcceptInvite = lazy(() => import("./views/links").then((m) => ({ default: m.AcceptInvite })));
const ConfirmEmail = lazy(() => import("./views/links").then((m) => ({ default: m.ConfirmEmail })));

// Pages that need no session: they are shown whoever is signed in. Every
// other path asks for sign-in first and is shown once the session is there.
const publicRoutes: Route[] = [
  { pattern: "/register/reset", view: () => <RequestReset /> },
  {
    pattern: "/register/reset/validate",
    view: (_, q) => <ResetPassword code={q.get("c") ?? ""} email={q.get("email") ?? ""} />,
  },
  { pattern: "/invite/accept", view: (_, q) => <AcceptInvite code={q.get("c") ?? ""} /> },
];

interface Route {
  pattern: string;
  view: (params: Record<string, string>, search: URLSearchParams) => preact.JSX.Element;
}

const signedInRoutes: Route[] = [
  { pattern: "/", view: () => <Home /> },
  { pattern: "/register/validate", view: (_, q) => <VerifyAccount code={q.get("c") ?? ""} /> },
  { pattern: "/account/email/confirm", view: (_, q) => <ConfirmEmail code={q.get("c") ?? ""} /> },
  { pattern: "/articles", view: () => <ArticleList /> },
  { pattern: "/articles/new", view: () => <NewArticle /> },
  { pattern: "/articles/:id", view: (p) => <EditArticle id={p.id} /> },
  { pattern: "/media/variants", view: () => <VariantCache /> },
  { pattern: "/media", view: () => <MediaLibrary /> },
  { pattern: "/media/:id", view: (p) => <MediaItemView id={p.id} /> },
  { pattern: "/sites", view: () => <Sites /> },
  { pattern: "/sites/setup", view: () => <LanguageSetup /> },
  { pattern: "/sites/:key/languages", view: (p) => <SiteLanguages siteKey={p.key} /> },
  { pattern: "/content-types", view: () => <ContentTypes /> },
  { pattern: "/content-types/new", view: () => <SchemaEditor /> },
  { pattern: "/content-types/:key", view: (p) => <SchemaEditor key={p.key} typeKey={p.key} /> },
  { pattern: "/content-types/:key/entries", view: (p) => <EntryList key={p.key} typeKey={p.key} /> },
  { pattern: "/content-types/:key/single", view: (p) => <EntryForm key={p.key} typeKey={p.key} single /> },
  { pattern: "/content-types/:key/entries/new", view: (p) => <EntryForm key={"new-" + p.key} typeKey={p.key} /> },
  { pattern: "/content-types/:key/entries/:id", view: (p) => <EntryForm key={p.key + p.id} typeKey={p.key} id={p.id} /> },
  { pattern: "/authors", view: () => <Authors /> },
  { pattern: "/users", view: () => <Users /> },
  { pattern: "/roles", view: () => <Roles /> },
  { pattern: "/api-keys", view: () => <ApiKeys /> },
  { pattern: "/webhooks", view: () => <Webhooks /> },
  { pattern: "/activity", view: () => <Activity /> },
  { pattern: "/settings", view: () => <Settings /> },
  { pattern: "/profile", view: () => <Profile /> },
];

function routeView(routes: Route[], path: string, query: URLSearchParams) {
  for (const r of routes) {
    const params = match(r.pattern, path);
    if (params) return r.view(params, query);
  }
  return null;
}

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

  const query = new URLSearchParams(search);
  const publicView = loaded && !loadError ? routeView(publicRoutes, path, query) : null;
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
  } else if (publicView) {
    content = publicView;
  } else if (path === "/register") {
    // The first registration, for a signed-out visitor only.
    if (me) navigate("/", true);
    content = me ? <Loading /> : <Register />;
  } else if (!me) {
    content = <SignIn />;
  } else {
    // The shell stays while a view's code loads, so the navigation keeps its
    // state and the focus it handed to the view.
    content = (
      <Shell>
        <Suspense fallback={<Loading />}>{routeView(signedInRoutes, path, query) ?? <NotFound />}</Suspense>
      </Shell>
    );
  }

  return (
    <SessionContext.Provider value={{ me, reload }}>
      <Suspense fallback={<Loading />}>{content}</Suspense>
    </SessionContext.Provider>
  );
}
