import { defineConfig, mergeConfig } from "vitest/config";
import viteConfig from "./vite.config";

// The interface's own build settings (elements made the same way), with two test projects:
// client-core tests run in node (real WebCrypto, FormData, Response); views in happy-dom.
export default mergeConfig(
  viteConfig,
  defineConfig({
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
  }),
);
