// The view for a path: every path of the application lands on this page.
export function viewFor(path) {
  return path === "/" ? "Home" : "Page " + path;
}
