import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The built pages are embedded in the program, which serves them from its own origin;
// the development server is the one the configuration names (127.0.0.1:1420).
export default defineConfig({
  plugins: [react()],
  base: "/",
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: process.env.MIROK_PAGES_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
  },
  test: { include: ["src/**/*.test.ts", "host/**/*.test.ts"], environment: "node" },
});
