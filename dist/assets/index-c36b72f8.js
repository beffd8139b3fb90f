import { el } from "./dom-eac0247b.js";
import { links } from "./links-cab577f0.js";
import { viewFor } from "./routes-426ad9a1.js";

const root = document.getElementById("app");
root.replaceChildren(
  el(
    "main",
    {},
    el("h1", {}, "Kestrune"),
    el("p", {}, viewFor(window.location.pathname)),
    el("ul", {}, ...links.map((l) => el("li", {}, el("a", { href: l.href }, l.label)))),
  ),
);
