import "@fontsource/ibm-plex-sans/latin-400.css";
import "@fontsource/ibm-plex-sans/latin-600.css";
import "./style.css";
import { render } from "preact";
import { App } from "./app";
import { interceptLinks } from "./router";

const root = document.getElementById("app")!;
interceptLinks(root);
render(<App />, root);
