import type { Grant, Me } from "./api";

// Whether the grants hold a permission, plainly or for at least one content
// type ("content.update:article").
export function holds(grants: Grant[], key: string): boolean {
  return grants.some((g) => (g.key === key || g.key.startsWith(key + ":")) && g.scope !== "none" && g.scope !== "");
}

export function grantsOf(me: Me | null): Grant[] {
  return me?.access?.permissions ?? [];
}

export interface NavItem {
  path: string;
  label: string;
  // Every permission listed must be held; none listed means any signed-in user.
  requires: string[];
}

export function visibleNav(items: NavItem[], me: Me | null): NavItem[] {
  if (!me) return [];
  // An unverified account may use no view but the one that verifies it.
  if (!me.is_verified) return [];
  const grants = grantsOf(me);
  return items.filter((item) => item.requires.every((k) => holds(grants, k)));
}

// The item whose view the path shows: the longest path that is the path
// itself or one of its parents, so "/media/variants" is not also "/media".
export function currentNav(items: NavItem[], path: string): NavItem | undefined {
  let best: NavItem | undefined;
  for (const item of items) {
    const under = item.path === "/" ? path === "/" : path === item.path || path.startsWith(item.path + "/");
    if (under && (!best || item.path.length > best.path.length)) best = item;
  }
  return best;
}

// Whether the grants hold a permission for everyone's items, not only the
// caller's own (a whole story is deleted only with "all").
export function holdsAll(grants: Grant[], key: string, typeKey: string): boolean {
  return grants.some((g) => (g.key === key || g.key === `${key}:${typeKey}`) && g.scope === "all");
}
