import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

/**
 * The main module loads the screens module (and, in test builds, the fake back end) on demand,
 * so the browser would only ask for them once the main module has run. Preload links in the
 * document let it fetch and compile them alongside the main module instead.
 */
function preloadOnDemandModules(names: readonly string[]): Plugin {
  return {
    name: "qm-preload-on-demand-modules",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const files = new Map<string, string>();
        for (const c of Object.values(ctx.bundle ?? {})) {
          if (c.type === "chunk" && c.isDynamicEntry && names.includes(c.name)) files.set(c.name, c.fileName);
        }
        return names.flatMap((name) => {
          const file = files.get(name);
          return file ? [{ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${file}` }, injectTo: "head" as const }] : [];
        });
      },
    },
  };
}

// `vite build` (mode "production") makes the shipped page: the development fake of the native
// side is cut out at build time through __QM_FAKE__ (the branch that imports it is dead code, so
// its chunks are never emitted). `vite build --mode fake` and the dev server keep it.
export default defineConfig(({ mode }) => ({
  base: "/",
  plugins: [
    react(),
    // The shipped page has no fake chunks: only the screens module is named there.
    preloadOnDemandModules(mode === "production" ? ["App", "desktopIpc"] : ["App", "mock", "data"]),
  ],
  define: {
    __QM_FAKE__: JSON.stringify(mode !== "production"),
  },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    target: "es2022",
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
}));
