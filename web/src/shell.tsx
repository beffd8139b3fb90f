import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { api, sessionHint } from "./api";
import { mayLeave } from "./guard";
import { navItems } from "./nav";
import { currentNav, visibleNav } from "./permissions";
import { navigate, useLocation } from "./router";
import { useSession } from "./session";
import { explainError } from "./views/kit";

export function Shell(props: { children: ComponentChildren }) {
  const { me, reload } = useSession();
  const { path } = useLocation();
  const [error, setError] = useState<string | null>(null);
  const items = visibleNav(navItems, me);
  const current = currentNav(items, path);
  // On a narrow screen the navigation folds behind the menu button; on a
  // wide one the button is hidden and the state is of no account.
  const [menuOpen, setMenuOpen] = useState(false);
  const menuButton = useRef<HTMLButtonElement>(null);
  const opened = useRef(false);

  useEffect(() => {
    // A view chosen from the open menu closes it; focus goes to the view,
    // since the link that had it is folded away.
    if (opened.current) document.getElementById("content")?.focus();
    opened.current = false;
    setMenuOpen(false);
  }, [path]);

  useEffect(() => {
    opened.current = menuOpen;
    if (!menuOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      setMenuOpen(false);
      menuButton.current?.focus();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [menuOpen]);

  async function signOut() {
    if (!(await mayLeave())) return;
    try {
      await api.post("/auth/logout");
    } catch (e) {
      // The cookie is cleared by every answer of the route; say what failed.
      setError(explainError(e));
    }
    sessionHint.set(false);
    navigate("/", true, true);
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
        <button
          ref={menuButton}
          type="button"
          class="menu-button secondary"
          aria-expanded={menuOpen}
          aria-controls="main-menu"
          onClick={() => setMenuOpen(!menuOpen)}
        >
          {menuOpen ? "Close menu" : "Menu"}
        </button>
        <div id="main-menu" class={menuOpen ? "menu open" : "menu"}>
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
        </div>
      </header>
      <main id="content" class="content" tabIndex={-1}>
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        {props.children}
      </main>
    </div>
  );
}
