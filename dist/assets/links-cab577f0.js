// What this server offers outside the application itself.
export const links = [
  { href: "/llms.txt", label: "API documentation for agents" },
  { href: "/openapi.json", label: "OpenAPI description" },
  { href: "/healthz", label: "Health probe" },
];
