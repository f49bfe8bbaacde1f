import { defineConfig, type Plugin } from "vite";
import preact from "@preact/preset-vite";

// Elements made with h(type, props, ...children) rather than the automatic runtime's
// jsx(type, {...props, children}): the same elements in a smaller script. Type checking keeps
// the automatic runtime's types (tsconfig), which describe the same elements.
const classicJsx: Plugin = {
  name: "classic-jsx",
  config: () => ({
    oxc: {
      jsx: { runtime: "classic", pragma: "h", pragmaFrag: "Fragment$" },
      jsxInject: 'import { h, Fragment as Fragment$ } from "preact"',
    },
  }),
};

export default defineConfig({
  plugins: [preact(), classicJsx],
  server: { port: 1420, strictPort: true },
  build: {
    emptyOutDir: true,
    target: "es2022",
    modulePreload: false,
    reportCompressedSize: false,
  },
});
