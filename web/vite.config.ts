/// <reference types="vitest/config" />
import { defineConfig } from "vite";

// The built tree is embedded into the server as it stands, so it goes straight
// into ../dist and carries only content-hashed names under assets/.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // Fonts stay files: the policy's font-src allows 'self' only.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
    target: "es2022",
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
