// Builds entry.ts into one script that the benchmark injects into the application's page.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

export default defineConfig({
  logLevel: "error",
  publicDir: false,
  build: {
    target: "es2022",
    minify: true,
    emptyOutDir: true,
    lib: {
      entry: fileURLToPath(new URL("./entry.ts", import.meta.url)),
      formats: ["iife"],
      name: "OrvaneBench",
      fileName: () => "bench-core.js",
    },
  },
});
