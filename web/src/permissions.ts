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

// The words for each permission of the server's catalogue, which names them
// by key only; a test holds this table to the catalogue.
export const permissionLabels: Record<string, string> = {
  "content.read": "Read content",
  "content.create": "Create content",
  "content.update": "Edit content",
  "content.delete": "Delete content",
  "content.publish": "Publish content",
  "schema.view": "See content types",
  "schema.edit": "Edit content types",
  "schema.delete": "Delete content types",
  "media.view": "See the media library",
  "media.upload": "Upload images",
  "media.delete": "Delete images",
  "authors.view": "See authors",
  "authors.create": "Create authors",
  "authors.edit": "Edit authors",
  "authors.delete": "Delete authors",
  "activity.view": "See the activity log",
  "activity.export": "Export the activity log",
  "users.view": "See users",
  "users.invite": "Invite users",
  "users.change_role": "Change users' roles",
  "users.remove": "Remove users",
  "settings.view": "See the settings",
  "settings.edit_general": "Change the general settings",
  "settings.manage_sites": "Manage sites and their languages",
  "settings.delete_site": "Delete sites",
  "apikeys.view": "See API keys",
  "apikeys.create": "Create API keys",
  "apikeys.revoke": "Revoke API keys",
  "webhooks.view": "See webhooks",
  "webhooks.manage": "Manage webhooks",
  "roles.view": "See roles",
  "roles.manage": "Manage roles",
  "roles.edit_owner_only": "Change the Owner's own permissions",
  "system.apply_updates": "Apply system updates",
  "system.edit_retention": "Change what the server keeps and for how long",
  "system.transfer_ownership": "Transfer the ownership",
};

export const permissionGroupLabels: Record<string, string> = {
  content: "Content",
  schema: "Content types",
  media: "Media",
  authors: "Authors",
  activity: "Activity log",
  users: "Users",
  settings: "Settings and integrations",
  roles: "Roles",
  system: "System",
};

// "Read content", or "Read content (recipe)" for a grant that holds for one
// content type; the key itself for a permission this table does not know.
export function permissionLabel(key: string): string {
  const [base, type] = key.split(":", 2);
  const label = permissionLabels[base];
  if (!label) return key;
  return type ? `${label} (${type})` : label;
}

export function permissionGroupLabel(key: string): string {
  return permissionGroupLabels[key] ?? key;
}
