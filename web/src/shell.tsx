import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { api, sessionHint } from "./api";
import { mayLeave } from "./guard";
import { navItems } from "./nav";
import { currentNav, visibleNav } from "./permissions";
import { navigate, useLocation } from "./router";
import { useSession } from "./session";
import { errorMessage } from "./ui";

export function Shell(props: { children: ComponentChildren }) {
  const { me, reload } = useSession();
  const { path } = useLocation();
  const [error, setError] = useState<string | null>(null);
  const items = visibleNav(navItems, me);
  const current = currentNav(items, path);

  async function signOut() {
    if (!(await mayLeave())) return;
    try {
      await api.post("/auth/logout");
    } catch (e) {
      // The cookie is cleared by every answer of the route; say what failed.
      setError(errorMessage(e));
    }
    sessionHint.set(false);
    navigate("/", true);
    await reload();
  }

  return (
    <div class="shell">
      <a class="skip" href="#content">
        Skip to content
      </a>
      <header class="top">
        <a class="brand" href="/">
          <span class="mark" aria-hidden="true">
            K
          </span>{" "}
          Kestrune
        </a>
        <nav aria-label="Main">
          <ul>
            {items.map((item) => {
              return (
                <li key={item.path}>
                  <a href={item.path} aria-current={item === current ? "page" : undefined}>
                    {item.label}
                  </a>
                </li>
              );
            })}
          </ul>
        </nav>
        <div class="account">
          <span>{me?.display_name || me?.username}</span>
          <button type="button" class="link" onClick={() => void signOut()}>
            Sign out
          </button>
        </div>
      </header>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <div id="content" class="content" tabIndex={-1}>
        {props.children}
      </div>
    </div>
  );
}
