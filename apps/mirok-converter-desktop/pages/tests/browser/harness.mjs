// Starts mirok-test-host on a data folder and a headless Chromium driven by
// playwright-core; both end with the test.
//
//   startTestHost({ dataDir, pace })  a host on `dataDir` (default: a fresh temporary folder,
//                                     removed by the last host's stop()); `pace` slows every
//                                     conversion, split and merge to about that many records
//                                     a second (--pace-records-per-second); `args` and `env`
//                                     are further host options and environment variables
//   host.url, host.origin, host.token, host.dataDir
//   host.call(path, body?)            a test endpoint: GET without a body, POST with one
//   host.invoke(cmd, args)            a program command over the bridge, as a page sends it:
//                                     its answer, or a rejection carrying the command's text
//   host.requestClose()               the user closing the window, through the window's close
//                                     guard: { closed: true } ends the host with 0; with tasks
//                                     running { closed: false } and the pages get
//                                     "active-jobs-close-requested" with the active ids
//   host.exited                       a promise of the host's exit: { code, signal }
//   host.stderr()                     what the host wrote to standard error so far
//   host.kill()                       SIGKILL, as a crash: running tasks stay `running` on disk
//   host.restart({ pace })            stops this host when it still runs (closing standard
//                                     input), then starts another on the same folder, which
//                                     takes over its removal
//   host.stop()                       closes standard input and waits for the exit; removes the
//                                     folder when the harness made it
//
//   holdAnswers(page)                 from the next load on, the page's command answers can be
//                                     held back: { hold(cmd), waiting(cmd), release(cmd) }, where
//                                     release hands the held answers to the page and resolves
//                                     once the page has taken them
//
//   eventually(check, { timeout })    polls the async `check` until it answers something truthy and
//                                     answers that; throws after `timeout` ms (default 20000).
//                                     For what the program records on its own time (the opener's
//                                     calls), which a page's wait cannot see.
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

export async function startTestHost({ dataDir, pace, args = [], env = {} } = {}) {
  let removeWhenDone = null;
  if (dataDir === undefined) {
    removeWhenDone = mkdtempSync(join(tmpdir(), "mirok-test-host-"));
    dataDir = join(removeWhenDone, "data");
  }
  try {
    return await launchHost(dataDir, pace, removeWhenDone, { args, env });
  } catch (error) {
    if (removeWhenDone) rmSync(removeWhenDone, { recursive: true, force: true });
    throw error;
  }
}

async function launchHost(dataDir, pace, removeWhenDone, extra = { args: [], env: {} }) {
  const args = ["--data-dir", dataDir, ...extra.args];
  if (pace !== undefined) args.push("--pace-records-per-second", String(pace));
  const child = spawn(process.env.MIROK_TEST_HOST, args, {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, ...extra.env },
  });
  child.stdin.on("error", () => {}); // a killed host's closed pipe
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (text) => {
    stderr += text;
    process.stderr.write(text);
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const lines = createInterface({ input: child.stdout });
  const firstLine = await Promise.race([
    new Promise((resolve) => lines.once("line", resolve)),
    exited.then(({ code, signal }) => {
      const error = new Error(`mirok-test-host exited with ${code ?? signal}: ${stderr.trim()}`);
      error.exitCode = code;
      error.stderr = stderr;
      throw error;
    }),
  ]);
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
  let running = true;
  exited.then(() => (running = false));
  const host = {
    url: url.href,
    origin: url.origin,
    token,
    dataDir,
    exited,
    call,
    stderr: () => stderr,
    async invoke(cmd, args = {}) {
      const reply = await call("/__bridge/invoke", { cmd, args });
      if (!reply.ok) throw Object.assign(new Error(reply.error), { commandText: reply.error });
      return reply.value;
    },
    requestClose: () => call("/__test/close-request", {}),
    async kill() {
      if (running) child.kill("SIGKILL");
      return exited;
    },
    async restart({ pace: nextPace } = {}) {
      await end();
      const next = await launchHost(dataDir, nextPace, removeWhenDone, extra);
      removeWhenDone = null; // the new host removes the folder
      return next;
    },
    async stop() {
      await end();
      if (removeWhenDone) rmSync(removeWhenDone, { recursive: true, force: true });
      removeWhenDone = null;
    },
  };
  async function end() {
    if (running) child.stdin.end(); // closing standard input ends the host
    await exited;
  }
  return host;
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

export async function eventually(check, { timeout = 20000, what = "a condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Holds back the answers of chosen commands, so that a test can let a later answer or a
// channel's messages arrive first. The wrapper sits around the program's bridge object as
// it is installed; the page sees no difference until a command is held.
export async function holdAnswers(page) {
  await page.context().addInitScript(() => {
    const holding = new Set();
    const waiting = new Map();
    let bridge;
    Object.defineProperty(window, "__MIROK_HOST__", {
      configurable: true,
      get: () => bridge,
      set(installed) {
        bridge = Object.freeze({
          ...installed,
          invoke(cmd, args) {
            const answer = installed.invoke(cmd, args);
            if (!holding.has(cmd)) return answer;
            return new Promise((resolve) => {
              const list = waiting.get(cmd) ?? [];
              list.push({ answer, resolve });
              waiting.set(cmd, list);
            });
          },
        });
      },
    });
    window.__heldAnswers = {
      hold: (cmd) => holding.add(cmd),
      waiting: (cmd) => (waiting.get(cmd) ?? []).length,
      async release(cmd) {
        holding.delete(cmd);
        const list = waiting.get(cmd) ?? [];
        waiting.delete(cmd);
        // The answers are settled before they go; the page's handlers then run in the next
        // microtasks, and the frame after shows what they did.
        await Promise.allSettled(list.map((w) => w.answer));
        for (const w of list) w.resolve(w.answer);
        await new Promise((resolve) => setTimeout(resolve, 0));
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      },
    };
  });
  const call = (method) => (cmd) => page.evaluate(([m, c]) => window.__heldAnswers[m](c), [method, cmd]);
  return { hold: call("hold"), waiting: call("waiting"), release: call("release") };
}
