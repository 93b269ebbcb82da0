// The application shell in Chromium against the real program: the frame, the appearance
// before the first paint and the system's scheme followed live, job messages arriving
// twice, a start-up load that fails alone, file drops, the recovery banner after a crash and
// the close dialog following what still runs and counting to a forced exit.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { eventually, openApp, startBrowser, startTestHost } from "./harness.mjs";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "../../../lib/tests/fixtures");
// 1,200 ticks at 100 a second: a job runs for about twelve seconds.
const PACE = 100;

let host;
let chrome;
let work;
before(async () => {
  work = mkdtempSync(join(tmpdir(), "mirok-shell-"));
  host = await startTestHost({ pace: PACE });
  chrome = await startBrowser();
});
after(async () => {
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function open(options) {
  const app = await openApp(chrome.browser, host, options);
  await app.page.locator(".mk-shell").waitFor();
  return app;
}

async function createJob(id) {
  return host.invoke("create_job", {
    request: {
      id, input: join(fixtures, "EURUSD-ticks.csv"), profile: join(fixtures, "ticks-profile.json"),
      outputDir: join(work, id), symbol: "EURUSD", currency: "USD", digits: 5, fxtTimeframes: [], hstTimeframes: ["M1"],
      settings: { progressEveryRecords: 50, checkpointEveryRecords: 100 },
    },
  });
}

// Started from the page with a channel of its own; the shell sees it through the global event.
const startFromPage = (page, jobId) =>
  page.evaluate(
    (id) => window.__MIROK_HOST__.invoke("start_job", { jobId: id, mode: "fresh", onEvent: window.__MIROK_HOST__.createChannel(() => {}) }),
    jobId,
  );

async function waitForJob(id, done) {
  for (;;) {
    const job = await host.invoke("get_job", { jobId: id });
    if (done(job)) return job;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const emit = (events) => host.call("/__test/emit", { events });

test("the frame after start on an empty folder", async () => {
  const { context, page, errors } = await open();
  try {
    const nav = page.getByRole("navigation", { name: "主要功能" });
    assert.deepEqual(await nav.getByRole("button").allInnerTexts(), ["数据转换", "CSV 拆分", "CSV 合并", "设置"]);
    assert.equal(await nav.locator('[aria-current="page"]').innerText(), "数据转换");
    assert.equal(await page.locator(".mk-sidebar-caption").innerText(), "0 条本地记录");
    assert.equal(await page.locator(".mk-job-empty strong").innerText(), "暂无转换任务");
    assert.equal(await page.getByRole("contentinfo", { name: "应用状态" }).innerText(), "转换引擎正常\n任务记录：正常\n任务 0 · 运行中 0\nv0.11.9");
    assert.equal(await page.locator(".mk-recovery, .mk-error-bar").count(), 0);
    assert.equal(await page.getByRole("button", { name: "检查更新" }).count(), 1);

    await page.getByPlaceholder("搜索品种或任务编号").fill("xau");
    assert.equal(await page.locator(".mk-job-empty strong").innerText(), "没有匹配的任务");
    assert.equal(await page.locator(".mk-job-empty button").count(), 0);

    await nav.getByRole("button", { name: "CSV 合并" }).click();
    assert.equal(await nav.locator('[aria-current="page"]').innerText(), "CSV 合并");
    assert.equal(await page.locator(".mk-merge-page").count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("the stored appearance is there before the first paint and stays; the system scheme is followed live; narrow rules see the zoom", async () => {
  const { context, page } = await open({ preferences: { themeMode: "dark", density: "compact", uiScalePercent: 110 } });
  try {
    const state = () =>
      page.evaluate(() => {
        const root = document.documentElement;
        const provider = document.querySelector("#root > .mk-provider").className;
        return { theme: root.dataset.theme, density: root.dataset.density, zoom: root.style.zoom, provider: provider.includes("theme-dark density-compact") };
      });
    assert.deepEqual(await page.evaluate(() => window.__firstPaintState), {
      theme: "dark", density: "compact", zoom: "1.1", colorScheme: "dark", themeColor: "#11161c",
    });
    assert.deepEqual(await state(), { theme: "dark", density: "compact", zoom: "1.1", provider: true });
    assert.equal(await page.locator(".mk-topbar").evaluate((e) => Math.round(parseFloat(getComputedStyle(e).height))), 48);
  } finally {
    await context.close();
  }

  const system = await open({ preferences: { themeMode: "system" } });
  try {
    const theme = () => system.page.evaluate(() => [document.documentElement.dataset.theme, document.querySelector('meta[name="theme-color"]').content]);
    assert.deepEqual(await theme(), ["light", "#f5f7fa"]);
    await system.page.emulateMedia({ colorScheme: "dark" });
    await system.page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    assert.deepEqual(await theme(), ["dark", "#11161c"]);
    await system.page.emulateMedia({ colorScheme: "light" });
    await system.page.waitForFunction(() => document.documentElement.dataset.theme === "light");
  } finally {
    await system.context.close();
  }

  // 1080 px at 125 % is 864 style pixels: icons only, no update button.
  const zoomed = await open({ preferences: { uiScalePercent: 125 } });
  try {
    await zoomed.page.setViewportSize({ width: 1080, height: 700 });
    assert.equal(await zoomed.page.locator(".mk-nav-label").first().isVisible(), false);
    assert.equal(await zoomed.page.getByRole("button", { name: "检查更新" }).isVisible(), false);
    await zoomed.page.setViewportSize({ width: 1360, height: 860 });
    assert.equal(await zoomed.page.locator(".mk-nav-label").first().isVisible(), true);
  } finally {
    await zoomed.context.close();
  }
});

test("a start-up load that fails leaves the others shown and one error bar", async () => {
  await createJob("startup-shown");
  const context = await chrome.browser.newContext();
  try {
    const page = await context.newPage();
    await page.route("**/__bridge/invoke", async (route) => {
      if (route.request().postDataJSON().cmd !== "startup_recovery") return route.continue();
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "SQLite error: database is locked" }) });
    });
    await page.goto(host.url);
    await page.locator(".mk-shell").waitFor();
    const bar = page.locator(".mk-error-bar");
    assert.equal(await bar.locator(".fui-MessageBarTitle").innerText(), "操作未完成");
    assert.equal(await bar.locator(".mk-bar-text").innerText(), "SQLite error: database is locked");
    assert.equal(await page.locator('.job-list-item[data-job-id="startup-shown"]').count(), 1);
    assert.equal(await page.locator(".mk-status-version").innerText(), "v0.11.9");
    await page.getByRole("button", { name: "关闭错误" }).click();
    assert.equal(await bar.count(), 0);
  } finally {
    await context.close();
  }
});

test("each job message arriving twice is handled once", async () => {
  const { context, page } = await open();
  try {
    const job = await createJob("twice");
    const running = { ...job, status: "running", createdUnixMillis: job.createdUnixMillis };
    const progress = {
      type: "progress", jobId: "twice", progress: { validTicks: 600, skippedRows: 0, bytesRead: 30000, inputBytes: 60000 },
      stage: "converting", stageCompletedBytes: 30000, stageTotalBytes: 60000, stageCompletedItems: 0, stageTotalItems: 0,
      currentOutput: null, elapsedMillis: 1200, recordsPerSecond: 500,
    };
    const terminal = { type: "terminal", job: { ...job, status: "succeeded", validTicks: 1200 } };
    const twice = (m) => [m, m].map((payload) => ({ event: "mirok-converter-job-notification", payload }));
    await emit([...twice({ type: "state", job: running }), ...twice(progress)]);
    await page.locator('.job-list-item[data-job-id="twice"]').waitFor();
    assert.equal(await page.locator('.job-list-item[data-job-id="twice"]').count(), 1);
    await emit(twice(terminal));
    await page.locator(".mk-notice-bar").waitFor();
    assert.equal(await page.locator(".mk-notice-bar").innerText(), "EURUSD 转换完成");
    assert.equal(await page.locator('.job-list-item[data-job-id="twice"]').count(), 1);
    assert.equal(await page.locator('[data-testid="status-counts"]').innerText(), `任务 ${await page.locator(".job-list-item").count()} · 运行中 0`);
  } finally {
    await context.close();
  }
});

test("dragging files shows the overlay for the workspace; a drop without CSV shows why", async () => {
  const { context, page } = await open();
  try {
    const overlay = page.getByTestId("drop-overlay");
    const drag = (kind, paths = []) => emit([{ event: `mirok://drag-${kind}`, payload: kind === "leave" ? null : { paths, position: { x: 10, y: 10 } } }]);
    await drag("enter");
    await overlay.waitFor();
    assert.equal(await overlay.innerText(), "松开以创建转换任务\n仅接收 .csv 文件，源文件始终保持只读");
    assert.equal(await page.locator(".mk-shell.is-file-dragging").count(), 1);
    await drag("leave");
    await overlay.waitFor({ state: "detached" });

    // Each emit is sent from a thread of its own, so one waits for the last to show.
    await drag("enter");
    await overlay.waitFor();
    await drag("drop", ["/data/a.txt"]);
    await page.locator(".mk-error-bar").waitFor();
    assert.equal(await overlay.count(), 0);
    assert.match(await page.locator(".mk-error-bar").innerText(), /请拖入 CSV 文件。其他格式不会加入当前任务。/);

    await page.getByRole("button", { name: "CSV 合并" }).click();
    await drag("enter");
    await overlay.waitFor();
    assert.match(await overlay.innerText(), /^松开以加入 CSV 文件队列/);
    await drag("leave");
    await page.getByRole("button", { name: "设置" }).click();
    await drag("enter");
    await page.waitForTimeout(200); // the event has been delivered; nothing may show
    assert.equal(await overlay.count(), 0);
  } finally {
    await context.close();
  }
});

test("a job left running by a crash shows the recovery banner on the next start", async () => {
  const { context, page } = await open();
  try {
    await createJob("crashed");
    await startFromPage(page, "crashed");
    await page.waitForFunction(() => document.querySelector(".mk-sidebar-caption")?.textContent === "1 个正在运行");
    await waitForJob("crashed", (job) => job.validTicks >= 200);
    await host.kill();
  } finally {
    await context.close();
  }
  host = await host.restart({ pace: PACE });
  const next = await open();
  try {
    const banner = next.page.locator(".mk-recovery");
    await banner.waitFor();
    assert.match(await banner.innerText(), /^检测到可恢复任务\n应用已把上次运行中的任务标记为可恢复/);
    await banner.getByRole("button", { name: "查看 1 个检查点" }).click();
    assert.equal(await next.page.locator('.mk-job-filter[aria-pressed="true"]').innerText(), "恢复\n1");
    await banner.getByRole("button", { name: "关闭提示" }).click();
    assert.equal(await banner.count(), 0);
  } finally {
    await next.context.close();
  }
});

test("the close dialog lists what still runs and closes itself once nothing it named runs", async () => {
  const { context, page } = await open();
  try {
    await createJob("close-a");
    await createJob("close-b");
    await startFromPage(page, "close-a");
    await startFromPage(page, "close-b");
    await page.waitForFunction(() => document.querySelector(".mk-sidebar-caption")?.textContent === "2 个正在运行");
    assert.deepEqual(await host.requestClose(), { closed: false });
    const dialog = page.locator(".mk-close-dialog");
    const listed = () => dialog.locator(".mk-close-ids code").allInnerTexts().then((t) => t.join());
    await dialog.waitFor();
    assert.match(await dialog.locator(".mk-close-content p").first().innerText(), /^当前有 2 个任务未完成。/);
    assert.equal(await listed(), "close-a,close-b");

    await host.invoke("cancel_job", { jobId: "close-a" });
    await dialog.getByText(/^当前有 1 个任务未完成。/).waitFor();
    assert.equal(await listed(), "close-b");
    await host.invoke("cancel_job", { jobId: "close-b" });
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.locator('[data-testid="status-counts"]').innerText(), `任务 ${await page.locator(".job-list-item").count()} · 运行中 0`);
    // A worker leaves the program's registry just after its last message: the next test's
    // close request must not meet these jobs.
    await eventually(async () => (await host.invoke("active_job_ids")).length === 0, { what: "no active job" });
  } finally {
    await context.close();
  }
});

test("closing with a job running: stop and exit counts the seconds, and from 30 s offers a forced exit", async () => {
  const context = await chrome.browser.newContext();
  try {
    const page = await context.newPage();
    await page.clock.install();
    await page.goto(host.url);
    await page.locator(".mk-shell").waitFor();
    await createJob("closing");
    await startFromPage(page, "closing");
    assert.deepEqual(await host.requestClose(), { closed: false });

    // A dialog, and an alert dialog that cannot be dismissed once stopping.
    const dialog = page.locator(".mk-close-dialog");
    await dialog.waitFor();
    assert.equal(await dialog.locator("h2").innerText(), "仍有任务正在运行");
    assert.match(await dialog.locator(".mk-close-content p").first().innerText(), /^当前有 1 个任务未完成。退出前会请求安全停止；/);
    assert.equal(await dialog.locator(".mk-close-ids code").allInnerTexts().then((t) => t.join()), "closing");

    // The shutdown request reaches the program only once the count has been read: the
    // program ends as soon as its work has stopped, and the page's reply may be lost with it.
    let forced = 0;
    let releaseShutdown;
    const shutdownHeld = new Promise((resolve) => (releaseShutdown = resolve));
    await page.route("**/__bridge/invoke", async (route) => {
      const { cmd } = route.request().postDataJSON();
      if (cmd === "shutdown_and_exit") {
        await shutdownHeld;
        return route.continue().catch(() => {});
      }
      if (cmd !== "force_exit") return route.continue();
      forced++;
      return route.fulfill({ contentType: "application/json", body: '{"ok":true,"value":null}' });
    });
    assert.equal(await page.getByRole("dialog").count(), 1);
    // From here the page's time moves only when the test moves it.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await dialog.getByRole("button", { name: "停止任务并退出" }).click();
    assert.equal(await page.getByRole("alertdialog").count(), 1);
    const waiting = dialog.locator(".mk-close-waiting");
    assert.equal(await waiting.innerText(), "正在等待任务写入检查点并关闭文件（0 秒）……");
    assert.equal(await dialog.getByRole("button", { name: "正在安全停止" }).isDisabled(), true);
    assert.equal(await dialog.getByRole("button", { name: "继续运行" }).isDisabled(), true);
    await page.clock.runFor(2000);
    assert.equal(await waiting.innerText(), "正在等待任务写入检查点并关闭文件（2 秒）……");
    await page.keyboard.press("Escape");
    assert.equal(await dialog.count(), 1);
    assert.equal(await dialog.getByRole("button", { name: "强制退出" }).count(), 0);

    await page.clock.runFor(27000);
    assert.equal(await waiting.innerText(), "正在等待任务写入检查点并关闭文件（29 秒）……");
    assert.equal(await dialog.getByRole("button", { name: "强制退出" }).count(), 0);
    await page.clock.runFor(1000);
    assert.equal(await waiting.innerText(), "安全停止耗时较长。建议继续等待；只有确认接受丢失最近检查点之后进度时，才使用强制退出。");
    assert.equal(await dialog.getByRole("button", { name: "继续运行" }).isDisabled(), true);
    await dialog.getByRole("button", { name: "强制退出" }).click();
    for (let i = 0; forced === 0 && i < 200; i++) await new Promise((resolve) => setTimeout(resolve, 20));
    assert.equal(forced, 1);
    // The real program stops the job at a checkpoint and ends.
    releaseShutdown();
    assert.deepEqual(await host.exited, { code: 0, signal: null });
  } finally {
    await context.close();
  }
  host = await host.restart();
  assert.equal((await host.invoke("get_job", { jobId: "closing" })).status, "cancelled");
});
