import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

// Client-core tests run in node (real WebCrypto, FormData, Response); views in happy-dom.
export default defineConfig({
  plugins: [preact()],
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: "core",
          include: ["src/core/**/*.test.ts", "src/native/**/*.test.ts"],
          environment: "node",
        },
      },
      {
        extends: true,
        test: { name: "views", include: ["src/views/**/*.test.tsx"], environment: "happy-dom" },
      },
    ],
  },
});
