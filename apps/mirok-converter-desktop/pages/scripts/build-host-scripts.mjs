// Builds the host scripts (the bridge core and the two transports) from their TypeScript
// sources into the classic scripts the program serves at /host-bridge.js: one file each,
// self-contained, no module syntax.
//
//   node build-host-scripts.mjs OUT_DIR
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { build } from "vite";

export const HOST_SCRIPTS = ["bridge-core", "webkit-transport", "http-transport"];

export async function buildHostScripts(outDir) {
  mkdirSync(outDir, { recursive: true });
  for (const name of HOST_SCRIPTS) {
    await build({
      configFile: false,
      logLevel: "error",
      publicDir: false,
      build: {
        outDir,
        emptyOutDir: false,
        minify: false,
        sourcemap: false,
        lib: {
          entry: fileURLToPath(new URL(`../host/serve/${name}.ts`, import.meta.url)),
          formats: ["iife"],
          name: "mirokHostScript",
          fileName: () => `${name}.js`,
        },
      },
    });
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const outDir = process.argv[2];
  if (!outDir) {
    console.error("usage: build-host-scripts.mjs OUT_DIR");
    process.exit(2);
  }
  await buildHostScripts(outDir);
}
