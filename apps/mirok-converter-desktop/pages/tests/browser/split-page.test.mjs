import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { openApp, startBrowser, startTestHost } from "./harness.mjs";
import { tickLines, writeTickFile } from "./tick-files.mjs";

// Four months of ticks, every 30 s from the first of the month. The page asks for progress
// every 100,000 records, and the host's pace holds a run only at those reports, so the file
// is large enough for several.
const MONTHS = [0, 1, 2, 3];
const PER_MONTH = 75_000;
const PACE = 25_000;

let host;
let chrome;
let app;
let work;
let source;
let template;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "mirok-split-page-"));
  source = join(work, "EURUSD-2024.csv");
  writeTickFile(
    source,
    MONTHS.flatMap((m) => tickLines(Date.UTC(2024, m, 1, 0, 0, 1), PER_MONTH, 30_000, m * PER_MONTH)),
  );
  host = await startTestHost();
  chrome = await startBrowser();
  const catalogue = await host.invoke("builtin_templates");
  template = catalogue.csvProfiles.find((p) => p.id === "english-bid-ask-tick-v1");
  assert.ok(template, "the English built-in template is in the catalogue");
  app = await openSplit();
});
after(async () => {
  await app?.context.close();
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function openSplit() {
  const opened = await openApp(chrome.browser, host);
  await opened.page.getByRole("navigation", { name: "主要功能" }).getByRole("button", { name: "CSV 拆分" }).click();
  await opened.page.getByRole("heading", { name: "定义分段规则，预览后再执行" }).waitFor();
  return opened;
}

const answer = (answers) => host.call("/__test/dialog-answers", answers);
const runPanel = () => app.page.getByRole("region", { name: "当前拆分任务" });
const bar = () => app.page.locator(".mk-module-commandbar");

async function configure(outputDir, { preview = true } = {}) {
  const { page } = app;
  mkdirSync(outputDir, { recursive: true });
  const canvas = page.getByRole("region", { name: "CSV 拆分配置" });
  await answer({ open: [source] });
  await canvas.getByRole("button", { name: "选择文件" }).click();
  await canvas.getByText("EURUSD-2024.csv").waitFor();
  await canvas.getByRole("button", { name: /按月份/ }).click();
  await canvas.getByLabel("CSV 格式模板").selectOption(template.path);
  await answer({ open: [outputDir] });
  await canvas.getByRole("button", { name: "选择", exact: true }).click();
  await assert.doesNotReject(canvas.getByPlaceholder("选择拆分结果目录").and(page.locator(`[value="${outputDir}"]`)).waitFor());
  if (!preview) return null;
  const inspector = page.getByRole("complementary", { name: "拆分计划摘要" });
  await inspector.getByRole("button", { name: "预览输出计划" }).click();
  await inspector.getByText("4 个计划输出").waitFor();
  // Each planned file's full path is its tooltip, the line's description.
  return inspector
    .locator(".mk-split-plan-list li[aria-describedby]")
    .evaluateAll((items) => items.map((i) => document.getElementById(i.getAttribute("aria-describedby")).textContent));
}

function partitionFiles(dir) {
  const found = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const path = join(d, name);
      if (statSync(path).isDirectory()) {
        if (!name.startsWith(".")) walk(path);
      } else if (name.endsWith(".csv")) found.push(path);
    }
  };
  walk(dir);
  return found.sort();
}

const contents = (files, dir) => Object.fromEntries(files.map((f) => [relative(dir, f), readFileSync(f, "utf8")]));

// A stop saves a checkpoint once records stream; one during the preflight has none to keep.
const streaming = () => runPanel().locator(".mk-run-stage", { hasText: "正在流式拆分" }).waitFor({ timeout: 30_000 });

// The last reveal calls, once that many arrived (each click's call travels on its own).
async function lastReveals(count) {
  for (;;) {
    const { reveal } = await host.call("/__test/opener-calls");
    if (reveal.length >= count) return reveal.slice(-count).sort();
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function waitForBadge(text, timeout = 60_000) {
  await runPanel().locator(".mk-run-badge", { hasText: text }).waitFor({ timeout });
}

// The run panel's heading and its four tiles, each as "value · hint".
async function panelTexts() {
  const tiles = await runPanel()
    .locator(".mk-run-metric")
    .evaluateAll((items) => items.map((i) => `${i.querySelector(".mk-run-metric-value").textContent} · ${i.querySelector(".mk-run-metric-hint").textContent}`));
  return { heading: await runPanel().locator(".mk-run-stage").textContent(), tiles };
}

let firstOutputs;

test("with no template to offer, the template field stays level with the output directory beside it", async () => {
  // The template field has a hint only once a template is chosen; the output directory always
  // has one. A catalogue that cannot be read leaves nothing to choose. This runs first: once a
  // split has finished, the page shows its result in place of the form.
  const { context, page } = app;
  const refuse = (route) =>
    route.request().postData()?.includes("builtin_templates") ? route.abort() : route.continue();
  const showSplit = async () => {
    await page.reload();
    await page.getByRole("navigation", { name: "主要功能" }).getByRole("button", { name: "CSV 拆分" }).click();
    await page.getByRole("heading", { name: "定义分段规则，预览后再执行" }).waitFor();
  };
  await context.route("**/__bridge/invoke", refuse);
  try {
    await showSplit();
    const canvas = page.getByRole("region", { name: "CSV 拆分配置" });
    const templateField = canvas.getByLabel("CSV 格式模板");
    assert.equal(await templateField.inputValue(), "");
    const top = async (control) => Math.round((await control.locator("..").boundingBox()).y);
    assert.equal(await top(templateField), await top(canvas.getByPlaceholder("选择拆分结果目录")));
  } finally {
    await context.unroute("**/__bridge/invoke", refuse);
    await showSplit();
  }
});

test("a split by month publishes the partitions its preview promised, and the report buttons reveal them", async () => {
  const out = join(work, "by-month");
  const planned = await configure(out);
  assert.equal(planned.length, 4);
  // A plan line takes focus; its ring (2 px, 1 px out) must fit in the scrolling list, which
  // clips whatever lies outside its box.
  const ringFits = await app.page.locator(".mk-split-plan-list li").first().evaluate((li) => {
    const list = li.parentElement;
    const box = list.getBoundingClientRect();
    const line = li.getBoundingClientRect();
    const left = box.left + list.clientLeft;
    return line.left - 3 >= left && line.right + 3 <= left + list.clientWidth && line.top - 3 >= box.top + list.clientTop;
  });
  assert.equal(ringFits, true);
  await bar().getByRole("button", { name: "开始拆分" }).click();
  await waitForBadge("已完成");
  await runPanel().getByText("4 个输出均已通过回读及源 CSV 逐条对照").waitFor();
  await runPanel().getByText(`${(4 * PER_MONTH).toLocaleString("en-US")} 条记录`, { exact: false }).waitFor();
  // A finished split says so, not the stage it finished in.
  const records = (4 * PER_MONTH).toLocaleString("en-US");
  assert.deepEqual(await panelTexts(), {
    heading: "CSV 拆分完成",
    tiles: [`${records} · 源 CSV 累计读取行数`, `${records} · 落入目标分区的记录`, "4 / 4 · 已完成", "100.0% · 已完成"],
  });

  const files = partitionFiles(out);
  assert.deepEqual(files, [...planned].sort());
  firstOutputs = contents(files, out);
  for (const [name, text] of Object.entries(firstOutputs)) {
    assert.equal(text.trimEnd().split("\n").length, PER_MONTH + 1, `${name} holds one month`);
  }

  const run = await host.invoke("current_csv_split");
  await runPanel().getByRole("button", { name: "打开输出目录" }).click();
  await runPanel().getByRole("button", { name: "打开拆分报告" }).click();
  assert.deepEqual(await lastReveals(2), [[run.report.outputs[0].path], [run.report.reportPath]].sort());
});

test("an end date before the start date is refused on the page before any command", async () => {
  const { page } = app;
  await bar().getByRole("button", { name: "新建拆分任务" }).click();
  await runPanel().waitFor({ state: "detached" });
  const canvas = page.getByRole("region", { name: "CSV 拆分配置" });
  await configure(join(work, "range"), { preview: false });
  await canvas.getByRole("button", { name: /指定区间/ }).click();
  await canvas.getByLabel("开始日期").fill("2024-03-01");
  await canvas.getByLabel("结束日期").fill("2024-02-01");
  await bar().getByRole("button", { name: "开始拆分" }).click();
  await page.getByText("Error: 结束日期不能早于开始日期。").waitFor();
  assert.equal(await host.invoke("current_csv_split"), null);
});

test("a paced split survives a reload, stops safely and resumes to the same partitions", async () => {
  host = await host.restart({ pace: PACE });
  await app.context.close();
  app = await openSplit();
  const out = join(work, "resumed");
  await configure(out);
  await bar().getByRole("button", { name: "开始拆分" }).click();
  await waitForBadge("进行中");

  await app.page.reload();
  await app.page.getByRole("navigation", { name: "主要功能" }).getByRole("button", { name: "CSV 拆分" }).click();
  await waitForBadge("进行中");
  await streaming();
  await bar().getByRole("button", { name: "安全停止" }).click();
  await bar().getByRole("button", { name: "从检查点继续" }).waitFor({ timeout: 30_000 });
  await runPanel().getByText("检查点已保留。继续前会重新验证源 CSV、格式模板和请求参数。").waitFor();
  // This page load holds no channel of the run: it learns of the stop by reading the run back,
  // and then no longer says the stop is being saved nor that records stream.
  await app.page.locator(".mk-notice-bar", { hasText: "CSV 拆分已安全停止" }).waitFor();
  const stopped = await panelTexts();
  assert.equal(stopped.heading, "CSV 拆分已安全停止");
  assert.deepEqual(stopped.tiles.slice(2).map((t) => t.split(" · ")[1]), ["已停止", "已停止"]);

  await bar().getByRole("button", { name: "从检查点继续" }).click();
  await waitForBadge("已完成");
  assert.deepEqual(contents(partitionFiles(out), out), firstOutputs);
});

test("a restarted split stops with the program, comes back resumable, and is discarded", async () => {
  const out = join(work, "discarded");
  await bar().getByRole("button", { name: "新建拆分任务" }).click();
  await configure(out);
  await bar().getByRole("button", { name: "开始拆分" }).click();
  await waitForBadge("进行中");
  await streaming();
  await bar().getByRole("button", { name: "安全停止" }).click();
  await bar().getByRole("button", { name: "重新开始" }).click();
  await waitForBadge("进行中");

  await streaming();
  // The user closes the window while the split runs and lets it stop safely.
  assert.deepEqual(await host.requestClose(), { closed: false });
  await app.page.getByRole("button", { name: "停止任务并退出" }).click();
  await host.exited;
  host = await host.restart({ pace: PACE });
  await app.context.close();
  app = await openSplit();
  await bar().getByRole("button", { name: "从检查点继续" }).waitFor();
  const saved = await host.invoke("current_csv_split");
  assert.equal(saved.resumable, true);

  await bar().getByRole("button", { name: "放弃检查点并新建" }).click();
  await runPanel().waitFor({ state: "detached" });
  await app.page.getByPlaceholder("选择多年历史 CSV").and(app.page.locator('[value=""]')).waitFor();
  assert.equal(await host.invoke("current_csv_split"), null);
  assert.deepEqual(partitionFiles(out), [], "nothing unfinished is published");
});
