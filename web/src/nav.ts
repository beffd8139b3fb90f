import type { NavItem } from "./permissions";

// The views of the navigation, in display order, with the permissions the
// API asks for to read them.
export const navItems: NavItem[] = [
  { path: "/", label: "Home", requires: [] },
  { path: "/articles", label: "Articles", requires: ["content.read"] },
  { path: "/media", label: "Media", requires: ["media.view"] },
  { path: "/media/variants", label: "Variant cache", requires: ["media.view"] },
  { path: "/sites", label: "Sites", requires: ["settings.manage_sites"] },
  { path: "/content-types", label: "Content types", requires: ["schema.view"] },
  { path: "/authors", label: "Authors", requires: ["authors.view"] },
  { path: "/users", label: "Users", requires: ["users.view"] },
  { path: "/api-keys", label: "API keys", requires: ["apikeys.view"] },
  { path: "/webhooks", label: "Webhooks", requires: ["webhooks.view"] },
  { path: "/activity", label: "Activity", requires: ["activity.view"] },
  { path: "/settings", label: "Settings", requires: ["settings.view"] },
  { path: "/profile", label: "Profile", requires: [] },
];
