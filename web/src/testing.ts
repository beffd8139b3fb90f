// For the component tests only: the server's own source, so a table of the
// application can be held to the table of the server it follows.

// The suite runs from web/. The module name is a value, so the application's
// type check, which knows no Node, leaves it alone.
export async function serverSource(file: string): Promise<string> {
  const fsModule = "node:fs/promises";
  const fs = await import(/* @vite-ignore */ fsModule);
  const cwd = (globalThis as unknown as { process: { cwd: () => string } }).process.cwd();
  return fs.readFile(`${cwd}/../${file}`, "utf8");
}
