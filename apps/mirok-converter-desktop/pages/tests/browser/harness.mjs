// Starts mirok-test-host on a fresh data folder and a headless Chromium driven by
// playwright-core; both end with the test.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

// With headless: true Playwright passes --headless itself.
const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// `args` are further host options, `env` further environment variables of the host.
export async function startTestHost({ args = [], env = {} } = {}) {
  const dataDir = mkdtempSync(join(tmpdir(), "mirok-test-host-"));
  const child = spawn(process.env.MIROK_TEST_HOST, ["--data-dir", join(dataDir, "data"), ...args], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, ...env },
  });
  const firstLine = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`mirok-test-host exited with ${code}`)));
  });
  const url = new URL(firstLine);
  const token = url.searchParams.get("token");
  const call = async (path, body) => {
    const response = await fetch(new URL(path, url), {
      method: body === undefined ? "GET" : "POST",
      headers: { "X-Mirok-Token": token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`${path}: ${response.status}`);
    return response.status === 204 ? null : response.json();
  };
  return {
    url: url.href,
    origin: url.origin,
    token,
    call,
    dataDir: join(dataDir, "data"),
    // The host's exit code once it has ended by itself (an update hand-off ends it).
    exited: new Promise((resolve) => {
      if (child.exitCode !== null) resolve(child.exitCode);
      else child.once("exit", (code) => resolve(code));
    }),
    async stop() {
      const exited = new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) resolve();
        else child.once("exit", resolve);
      });
      child.stdin.end(); // closing standard input ends the host
      await exited;
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Playwright starts Chromium with a new, empty --user-data-dir of its own and removes it
// when the browser closes.
export async function startBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.MIROK_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  return {
    browser,
    async stop() {
      await browser.close();
    },
  };
}

// Opens the app page; `preferences` (an object, or a raw text) is stored before any page
// script runs, and the root's state is recorded when the body first appears.
export async function openApp(browser, host, { preferences, colorScheme = "light" } = {}) {
  const context = await browser.newContext({ colorScheme });
  await context.addInitScript(
    ({ stored }) => {
      if (stored !== undefined && location.pathname !== "/blank") {
        localStorage.setItem("mirok-converter-preferences-v1", stored);
      }
      new MutationObserver((_, observer) => {
        if (!document.body) return;
        const root = document.documentElement;
        window.__firstPaintState = {
          theme: root.getAttribute("data-theme"),
          density: root.getAttribute("data-density"),
          zoom: root.style.zoom,
          colorScheme: root.style.colorScheme,
          themeColor: document.querySelector('meta[name="theme-color"]')?.getAttribute("content"),
        };
        observer.disconnect();
      }).observe(document, { childList: true, subtree: true });
    },
    { stored: typeof preferences === "string" || preferences === undefined ? preferences : JSON.stringify(preferences) },
  );
  const page = await context.newPage();
  const errors = [];
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(m.text());
  });
  await page.goto(host.url);
  return { context, page, errors };
}
