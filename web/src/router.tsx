import { useEffect, useState } from "preact/hooks";
import { leaveBlocked, mayLeave } from "./guard";

// Paths of the application are real URLs: the server answers every one of
// them with the index page, so a reload or a link from a mail lands here.

type Listener = () => void;
const listeners = new Set<Listener>();

const here = () => location.pathname + location.search;
let shown = here();

function go(to: string, replace: boolean) {
  if (replace) history.replaceState(null, "", to);
  else history.pushState(null, "", to);
  shown = to;
  listeners.forEach((l) => l());
}

// A view holding unsaved edits is asked before it is left (see guard.ts).
// `asked` says the user has agreed to leave already, so they are not asked
// twice.
export function navigate(to: string, replace = false, asked = false) {
  if (to === here()) return;
  if (asked || !leaveBlocked()) return go(to, replace);
  void mayLeave().then((ok) => ok && go(to, replace));
}

// The browser has moved already when it reports a step back or forward: a
// guarded view puts its own address back and asks, and goes on to the
// address the step reached when the user agrees.
window.addEventListener("popstate", () => {
  const to = here();
  if (leaveBlocked()) {
    history.pushState(null, "", shown);
    void mayLeave().then((ok) => ok && go(to, false));
    return;
  }
  shown = to;
  listeners.forEach((l) => l());
});

export function useLocation() {
  const [loc, setLoc] = useState({ path: location.pathname, search: location.search });
  useEffect(() => {
    const l = () => setLoc({ path: location.pathname, search: location.search });
    listeners.add(l);
    return () => listeners.delete(l);
  }, []);
  return loc;
}

// Same-origin links move inside the application instead of loading the page.
export function interceptLinks(root: HTMLElement) {
  root.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    const a = (e.target as Element).closest?.("a");
    if (!a || a.target || a.hasAttribute("download")) return;
    const url = new URL(a.href, location.href);
    if (url.origin !== location.origin || url.pathname.startsWith("/v1/")) return;
    e.preventDefault();
    navigate(url.pathname + url.search);
  });
}

// Matches "/articles/:id" against a path; gives the parameters or null.
export function match(pattern: string, path: string): Record<string, string> | null {
  const p = pattern.split("/").filter(Boolean);
  const s = path.split("/").filter(Boolean);
  if (p.length !== s.length) return null;
  const out: Record<string, string> = {};
  for (let i = 0; i < p.length; i++) {
    if (p[i].startsWith(":")) out[p[i].slice(1)] = decodeURIComponent(s[i]);
    else if (p[i] !== s[i]) return null;
  }
  return out;
}
