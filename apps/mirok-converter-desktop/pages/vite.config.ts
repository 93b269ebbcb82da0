/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { buildHostScripts } from "./scripts/build-host-scripts.mjs";

// The development server stands in for the window's scheme handler: it serves the host's
// bridge with the window's transport, built from the same sources as the program's copy.
function hostBridge(): Plugin {
  const outDir = join(import.meta.dirname, "node_modules", ".mirok-host-scripts");
  let built: Promise<void> | null = null;
  return {
    name: "mirok-host-bridge",
    apply: "serve",
    configureServer(server) {
      server.middlewares.use("/host-bridge.js", (_req, res) => {
        built ??= buildHostScripts(outDir);
        built.then(() => {
          const read = (name: string) => readFileSync(join(outDir, name), "utf8");
          res.setHeader("Content-Type", "text/javascript; charset=utf-8");
          res.end(read("bridge-core.js") + "\n" + read("webkit-transport.js"));
        });
      });
    },
  };
}

// The built pages are embedded in the program, which serves them from its own origin;
// the development server is the one the configuration names (127.0.0.1:1420).
export default defineConfig({
  plugins: [react(), hostBridge()],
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
