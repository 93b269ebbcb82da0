import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openApp, startBrowser, startTestHost } from "./harness.mjs";
import { ENGLISH_TEMPLATE_HEADER, tickLines, writeTickFile } from "./tick-files.mjs";

// A base month and two increments; the second repeats the last three ticks of the first
// word for word, which the merge drops. The page asks for progress every 100,000 records,
// and the host's pace holds a run only at those reports, so the files are large enough for
// several.
const base = tickLines(Date.UTC(2024, 0, 2), 80_000, 2000, 0);
const first = tickLines(Date.UTC(2024, 1, 1), 60_000, 2000, 80_000);
const second = [...first.slice(-3), ...tickLines(Date.UTC(2024, 2, 1), 60_000, 2000, 140_000)];
const PACE = 20_000;
const MERGED = [ENGLISH_TEMPLATE_HEADER, ...base, ...first, ...second.slice(3)];
// The merged file ends its lines as the program writes them; the records are what count.
const mergedLines = (path) => readFileSync(path, "utf8").split(/\r?\n/).filter((line) => line.length > 0);

let host;
let chrome;
let app;
let work;
let files;
let template;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "mirok-merge-page-"));
  files = { base: join(work, "base.csv"), first: join(work, "2024-02.csv"), second: join(work, "2024-03.csv") };
  writeTickFile(files.base, base);
  writeTickFile(files.first, first);
  writeTickFile(files.second, second);
  host = await startTestHost();
  chrome = await startBrowser();
  template = (await host.invoke("builtin_templates")).csvProfiles.find((p) => p.id === "english-bid-ask-tick-v1");
  app = await openMerge();
});
after(async () => {
  await app?.context.close();
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function openMerge() {
  const opened = await openApp(chrome.browser, host);
  await opened.page.getByRole("navigation", { name: "主要功能" }).getByRole("button", { name: "CSV 合并" }).click();
  await opened.page.getByRole("heading", { name: "按时间顺序组织增量文件" }).waitFor();
  return opened;
}

const answer = (answers) => host.call("/__test/dialog-answers", answers);
const queue = () => app.page.getByRole("region", { name: "CSV 合并文件队列" });
const inspector = () => app.page.getByRole("complementary", { name: "合并任务检查器" });
const runPanel = () => app.page.getByRole("region", { name: "当前合并任务" });
const bar = () => app.page.locator(".mk-module-commandbar");
const rows = () => queue().locator(".mk-merge-row").evaluateAll((items) => items.map((i) => i.innerText.split("\n").slice(0, 3).join(" ")));
// The rows once a chooser's answer has come back to the page: they equal `expected` or the
// wait ends with what they were.
async function rowsAfterChooser(expected) {
  const end = Date.now() + 20_000;
  for (;;) {
    const now = await rows();
    if (JSON.stringify(now) === JSON.stringify(expected) || Date.now() > end) return now;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function fillQueue(output) {
  // The second increment first, then put in order with the move buttons.
  await answer({ open: [[files.base, files.second, files.base]] });
  await queue().getByRole("button", { name: "添加 CSV" }).click();
  await queue().getByText("2 个文件待处理").waitFor();
  await answer({ open: [[files.first, files.second]] });
  await queue().getByRole("button", { name: /选择或拖入一组 CSV 文件/ }).click();
  await queue().getByText("3 个文件待处理").waitFor();
  await queue().getByRole("button", { name: "上移" }).nth(1).click();
  assert.deepEqual(await rows(), ["01 主数据 base.csv", "02 增量 2024-02.csv", "03 增量 2024-03.csv"]);
  await inspector().getByLabel("CSV 格式模板").selectOption(template.path);
  await answer({ save: [output] });
  await inspector().getByRole("button", { name: "选择", exact: true }).click();
  await inspector().getByText(output.split("/").at(-1)).waitFor();
}

// A stop saves a checkpoint once records stream; one during the preflight has none to keep.
const streaming = () => runPanel().locator(".mk-run-stage", { hasText: "正在流式合并" }).waitFor({ timeout: 30_000 });

// The last reveal calls, once that many arrived (each click's call travels on its own).
async function lastReveals(count) {
  for (;;) {
    const { reveal } = await host.call("/__test/opener-calls");
    if (reveal.length >= count) return reveal.slice(-count).sort();
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const waitForBadge = (text, timeout = 60_000) => runPanel().locator(".mk-run-badge", { hasText: text }).waitFor({ timeout });
const heading = () => runPanel().locator(".mk-run-stage").textContent();
const progressTile = () => runPanel().locator(".mk-run-metric").nth(3).innerText();

test("the queue edits and drops keep one entry per file and the base first", async () => {
  await answer({ open: [[files.first]] });
  await queue().getByRole("button", { name: "添加 CSV" }).click();
  await queue().getByText("还需要至少一个增量 CSV").waitFor();
  await answer({ open: [files.base] });
  await queue().getByRole("button", { name: "替换" }).click();
  assert.deepEqual(await rowsAfterChooser(["01 主数据 base.csv"]), ["01 主数据 base.csv"]);
  await answer({ open: [[files.first, files.base, files.second]] });
  await queue().getByRole("button", { name: "添加增量" }).click();
  const added = ["01 主数据 base.csv", "02 增量 2024-02.csv", "03 增量 2024-03.csv"];
  assert.deepEqual(await rowsAfterChooser(added), added);
  // The first increment cannot move up, and its button must not look like the next one's.
  const up = queue().getByRole("button", { name: "上移" });
  const colour = (button) => button.evaluate((b) => getComputedStyle(b).color);
  assert.deepEqual([await up.nth(0).isDisabled(), await up.nth(1).isDisabled()], [true, false]);
  assert.notEqual(await colour(up.nth(0)), await colour(up.nth(1)));
  await queue().getByRole("button", { name: "移除增量文件 1" }).click();
  assert.deepEqual(await rows(), ["01 主数据 base.csv", "02 增量 2024-03.csv"]);
  // A drop adds its CSV files as chosen ones are added: the base and repeats stay single.
  const drop = [files.base, files.first, files.second, files.first];
  await host.call("/__test/emit", { events: [{ event: "mirok://drag-drop", payload: { paths: drop } }] });
  await queue().getByText("3 个文件待处理").waitFor();
  assert.deepEqual(await rows(), ["01 主数据 base.csv", "02 增量 2024-03.csv", "03 增量 2024-02.csv"]);
  await bar().getByRole("button", { name: "开始合并" }).click();
  await app.page.getByText("请选择主数据、至少一个增量 CSV、格式模板和输出文件。").waitFor();
  await app.page.reload();
  await app.page.getByRole("navigation", { name: "主要功能" }).getByRole("button", { name: "CSV 合并" }).click();
  await queue().getByText("队列为空").waitFor();
});

test("a base and two increments merge into one verified file, and the result buttons reveal it", async () => {
  const output = join(work, "merged.csv");
  await fillQueue(output);
  await bar().getByRole("button", { name: "开始合并" }).click();
  await waitForBadge("已完成");
  await runPanel().getByText("合并结果已通过回读验证").waitFor();
  await runPanel().getByText("去除 3 条完全重复记录", { exact: false }).waitFor();
  assert.deepEqual(mergedLines(output), MERGED);
  // A finished merge says so, not the stage it finished in.
  assert.equal(await heading(), "CSV 合并完成");
  assert.equal(await progressTile(), "处理进度\n100.0%\n已完成");

  const run = await host.invoke("current_csv_merge");
  await runPanel().getByRole("button", { name: "打开合并文件" }).click();
  await runPanel().getByRole("button", { name: "打开合并报告" }).click();
  assert.deepEqual(await lastReveals(2), [[output], [run.report.reportPath]].sort());
});

test("a paced merge stops safely and resumes to the same file", async () => {
  host = await host.restart({ pace: PACE });
  await app.context.close();
  app = await openMerge();
  await waitForBadge("已完成");
  await bar().getByRole("button", { name: "新建合并任务" }).click();
  const output = join(work, "resumed.csv");
  await fillQueue(output);
  await bar().getByRole("button", { name: "开始合并" }).click();
  await waitForBadge("进行中");
  await streaming();
  await bar().getByRole("button", { name: "安全停止" }).click();
  await bar().getByRole("button", { name: "从检查点继续" }).waitFor({ timeout: 30_000 });
  await runPanel().getByText("已保留安全检查点，可从上次已提交的位置继续合并。").waitFor();
  assert.equal(existsSync(output), false, "nothing is published before the merge ends");
  await app.page.locator(".mk-notice-bar", { hasText: "CSV 合并已安全停止" }).waitFor();
  assert.equal(await heading(), "CSV 合并已安全停止");
  assert.match(await progressTile(), /\n已停止$/);
  await bar().getByRole("button", { name: "从检查点继续" }).click();
  await waitForBadge("已完成");
  assert.deepEqual(mergedLines(output), MERGED);
});

test("a new merge over a resumable one asks first and discards only when confirmed", async () => {
  await bar().getByRole("button", { name: "新建合并任务" }).click();
  const output = join(work, "given-up.csv");
  await fillQueue(output);
  await bar().getByRole("button", { name: "开始合并" }).click();
  await waitForBadge("进行中");
  await streaming();
  await bar().getByRole("button", { name: "安全停止" }).click();
  await bar().getByRole("button", { name: "从检查点继续" }).waitFor({ timeout: 30_000 });
  const stopped = await host.invoke("current_csv_merge");

  await bar().getByRole("button", { name: "新建合并任务" }).click();
  await fillQueue(join(work, "fresh.csv"));
  await answer({ message: [false] });
  await bar().getByRole("button", { name: "开始合并" }).click();
  await bar().getByRole("button", { name: "开始合并" }).and(app.page.locator(":enabled")).waitFor();
  assert.equal(await runPanel().count(), 0);
  assert.equal((await host.invoke("current_csv_merge")).id, stopped.id, "declining keeps the saved run");

  await answer({ message: [true] });
  await bar().getByRole("button", { name: "开始合并" }).click();
  await waitForBadge("已完成");
  const current = await host.invoke("current_csv_merge");
  assert.notEqual(current.id, stopped.id);
  assert.deepEqual(mergedLines(join(work, "fresh.csv")), MERGED);
});

test("a start refused by a claim conflict with a running job shows the program's text", async () => {
  // A paced split of a long file holds its output paths; a merge that would write one of
  // them is refused.
  const big = join(work, "long.csv");
  writeTickFile(big, tickLines(Date.UTC(2023, 0, 2), 250_000, 1000));
  const spec = {
    input: big, profile: template.path, outputDir: join(work, "split-out"), mode: "year",
    rangeStartEpochMillis: null, rangeEndEpochMillis: null, createYearDirectories: false,
    overwrite: false, hashOutputs: false, progressEveryRecords: 100000, diskSafetyRatio: 1.05,
  };
  mkdirSync(spec.outputDir);
  const target = (await host.invoke("preview_csv_split", { spec })).outputs[0].path;
  // A channel id that no page listens on: the run's messages go nowhere.
  const split = await host.invoke("start_csv_split", { spec, mode: "fresh", onEvent: { channelId: 1 } });
  try {
    await bar().getByRole("button", { name: "新建合并任务" }).click();
    await fillQueue(target);
    await bar().getByRole("button", { name: "开始合并" }).click();
    const error = app.page.locator(".mk-page-error");
    await error.waitFor();
    assert.match(await error.innerText(), /^任务资源冲突：CSV 合并任务 \S+ 与正在运行的 CSV 拆分任务 \S+ 使用了同一个输入或输出路径/);
    assert.equal(await runPanel().count(), 0);
  } finally {
    await host.invoke("cancel_csv_split", { runId: split.id }).catch(() => {});
  }
});
