import { defineConfig } from "vitest/config";

// One real application at a time: the tests share one X display and one substitute service port.
export default defineConfig({
  test: {
    include: ["tests/**/*.test.js"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 120000,
    hookTimeout: 120000,
    globalSetup: ["harness/global-setup.js"],
    setupFiles: ["harness/failure-report.js"],
  },
});
