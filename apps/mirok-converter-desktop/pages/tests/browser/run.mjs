// Runs the browser tests against mirok-test-host, or skips (exit 77) when what they need
// is not installed.   node run.mjs PATH/TO/mirok-test-host [FILE.test.mjs ...]
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const testHost = process.argv[2];
const chromium = process.env.MIROK_CHROMIUM ?? "/usr/bin/chromium";

const missing = [];
if (!existsSync(chromium)) missing.push(`${chromium} (Debian package chromium)`);
if (!existsSync(join(here, "../../node_modules/playwright-core"))) missing.push("playwright-core (npm ci)");
if (!testHost || !existsSync(testHost)) missing.push(`mirok-test-host (${testHost ?? "no path given"})`);
if (missing.length) {
  console.log(`SKIP: browser tests need ${missing.join(", ")}`);
  process.exit(77);
}

// The files named after the host, or every test file here.
const named = process.argv.slice(3);
const files = named.length
  ? named
  : readdirSync(here).filter((f) => f.endsWith(".test.mjs")).map((f) => join(here, f));
const result = spawnSync(process.execPath, ["--test", "--test-concurrency=1", ...files], {
  stdio: "inherit",
  env: { ...process.env, MIROK_TEST_HOST: testHost, MIROK_CHROMIUM: chromium },
});
process.exit(result.status ?? 1);
