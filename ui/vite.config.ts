import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// `vite build` (mode "production") makes the shipped page: the development fake of the native
// side is cut out at build time through __QM_FAKE__ (the branch that imports it is dead code, so
// its chunks are never emitted). `vite build --mode fake` and the dev server keep it.
export default defineConfig(({ mode }) => ({
  base: "/",
  plugins: [react()],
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
