import type { NavItem } from "./permissions";

// The views of the navigation, in display order, with the permissions the
// API asks for to read them.
export const navItems: NavItem[] = [
  { path: "/", label: "Home", requires: [] },
  { path: "/articles", label: "Articles", requires: ["content.read"] },
  { path: "/media/variants", label: "Variant cache", requires: ["media.view"] },
  { path: "/sites", label: "Sites", requires: ["settings.manage_sites"] },
  { path: "/content-types", label: "Content types", requires: ["schema.view"] },
];
