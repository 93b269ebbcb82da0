// Answers that arrive after something newer: the page holds back a command's answer (the
// program has already done the work) and lets it land once the newer state is shown.
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { holdAnswers, openApp, startBrowser, startTestHost } from "./harness.mjs";
import { tickLines, writeTickFile } from "./tick-files.mjs";

let host;
let chrome;
let app;
let page;
let held;
let work;
let template;
const files = {};

before(async () => {
  work = mkdtempSync(join(tmpdir(), "mirok-late-answers-"));
  // A tiny merge (a base and two increments of 1,000 rows) and a tiny split of two months.
  files.base = join(work, "base.csv");
  files.first = join(work, "2024-02.csv");
  files.second = join(work, "2024-03.csv");
  writeTickFile(files.base, tickLines(Date.UTC(2024, 0, 2), 1000, 2000, 0));
  writeTickFile(files.first, tickLines(Date.UTC(2024, 1, 1), 1000, 2000, 1000));
  writeTickFile(files.second, tickLines(Date.UTC(2024, 2, 1), 1000, 2000, 2000));
  files.source = join(work, "EURUSD-2024.csv");
  writeTickFile(files.source, [0, 1].flatMap((m) => tickLines(Date.UTC(2024, m, 1, 0, 0, 1), 1000, 30_000, m * 1000)));
  host = await startTestHost();
  chrome = await startBrowser();
  template = (await host.invoke("builtin_templates")).csvProfiles.find((p) => p.id === "english-bid-ask-tick-v1");
  // New jobs start with the template that reads these files.
  app = await openApp(chrome.browser, host, { preferences: { defaultProfilePath: template.path } });
  page = app.page;
  await page.emulateMedia({ reducedMotion: "reduce" });
  held = await holdAnswers(page);
  await page.reload();
});
// A test that fails with the new-job dialog open leaves the next one a clean page.
afterEach(async () => {
  const dialog = page?.locator(".new-job-dialog");
  if (!dialog || (await dialog.count()) === 0) return;
  await dialog.getByRole("button", { name: "取消" }).click();
  await dialog.waitFor({ state: "detached" });
});
after(async () => {
  await app?.context.close();
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

const answer = (answers) => host.call("/__test/dialog-answers", answers);
const nav = (name) => page.getByRole("navigation", { name: "主要功能" }).getByRole("button", { name }).click();
const bar = () => page.locator(".mk-module-commandbar");
const badge = (panel) => panel.locator(".mk-run-badge").innerText();
const stage = (panel) => panel.locator(".mk-run-stage").innerText();

// Until the page has sent `cmd` and its answer is being held.
async function sent(cmd) {
  await page.waitForFunction((c) => window.__heldAnswers.waiting(c) > 0, cmd);
}

test("a merge whose channel ends before the start's answer stays finished", async () => {
  await nav("CSV 合并");
  const queue = page.getByRole("region", { name: "CSV 合并文件队列" });
  const inspector = page.getByRole("complementary", { name: "合并任务检查器" });
  const panel = page.getByRole("region", { name: "当前合并任务" });
  await answer({ open: [[files.base, files.first, files.second]] });
  await queue.getByRole("button", { name: "添加 CSV" }).click();
  await queue.getByText("3 个文件待处理").waitFor();
  await inspector.getByLabel("CSV 格式模板").selectOption(template.path);
  const output = join(work, "merged.csv");
  await answer({ save: [output] });
  await inspector.getByRole("button", { name: "选择", exact: true }).click();
  await inspector.getByText("merged.csv").waitFor();

  await held.hold("start_csv_merge");
  await bar().getByRole("button", { name: "开始合并" }).click();
  await sent("start_csv_merge");
  await page.locator(".mk-notice-bar", { hasText: "CSV 合并完成" }).waitFor({ timeout: 30_000 });
  await panel.locator(".mk-run-badge", { hasText: "已完成" }).waitFor();
  // While the start waits for its answer, the run cannot be set aside.
  const newMergeDisabled = await bar().getByRole("button", { name: "新建合并任务" }).isDisabled();
  await held.release("start_csv_merge");
  assert.equal(await badge(panel), "已完成");
  assert.notEqual(await stage(panel), "正在预检文件");
  assert.equal(newMergeDisabled, true);
  await bar().getByRole("button", { name: "新建合并任务" }).click();
  await queue.getByText("队列为空").waitFor();
});

const canvas = () => page.getByRole("region", { name: "CSV 拆分配置" });
const inspector = () => page.getByRole("complementary", { name: "拆分计划摘要" });

test("a split plan asked before a field changed is not shown", async () => {
  await nav("CSV 拆分");
  await answer({ open: [files.source] });
  await canvas().getByRole("button", { name: "选择文件" }).click();
  await canvas().getByText("EURUSD-2024.csv").waitFor();
  await canvas().getByRole("button", { name: /按月份/ }).click();
  await canvas().getByLabel("CSV 格式模板").selectOption(template.path);
  const out = join(work, "split");
  mkdirSync(out);
  await answer({ open: [out] });
  await canvas().getByRole("button", { name: "选择", exact: true }).click();
  await canvas().getByPlaceholder("选择拆分结果目录").and(page.locator(`[value="${out}"]`)).waitFor();

  await held.hold("preview_csv_split");
  await inspector().getByRole("button", { name: "预览输出计划" }).click();
  await sent("preview_csv_split");
  await canvas().getByRole("button", { name: /按年份/ }).click();
  await held.release("preview_csv_split");
  assert.equal(await inspector().getByText(/个计划输出/).count(), 0);
  await inspector().getByText("尚未生成预览").waitFor();
});

test("a split whose channel ends before the start's answer stays finished, and no plan is asked meanwhile", async () => {
  const previewButton = inspector().getByRole("button", { name: /预览输出计划|正在读取计划/ });
  const panel = page.getByRole("region", { name: "当前拆分任务" });
  await canvas().getByRole("button", { name: /按月份/ }).click();
  await held.hold("start_csv_split");
  await bar().getByRole("button", { name: "开始拆分" }).click();
  await sent("start_csv_split");
  const previewDisabled = await previewButton.isDisabled();
  await page.locator(".mk-notice-bar", { hasText: "CSV 拆分完成" }).waitFor({ timeout: 30_000 });
  await panel.locator(".mk-run-badge", { hasText: "已完成" }).waitFor();
  await held.release("start_csv_split");
  assert.equal(await badge(panel), "已完成");
  assert.notEqual(await stage(panel), "正在预检源文件");
  assert.equal(previewDisabled, true);
});

test("an inference of a closed dialog does not land in the next opening", async () => {
  await nav("数据转换");
  const dialog = page.locator(".new-job-dialog");
  await held.hold("infer_market_contract");
  await answer({ open: [files.base] });
  await page.locator(".conversion-workbench-empty").getByRole("button", { name: "选择 CSV" }).click();
  await sent("infer_market_contract");
  await dialog.getByText("正在读取 CSV 样本并识别品种契约").waitFor();
  await dialog.getByRole("button", { name: "取消" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "新建转换", exact: true }).first().click();
  await dialog.getByText("选择 CSV 后自动识别品种、计价货币和报价位数").waitFor();
  await held.release("infer_market_contract");
  assert.equal(await dialog.getByText(/^已识别 /).count(), 0);
  await dialog.getByText("选择 CSV 后自动识别品种、计价货币和报价位数").waitFor();
  await dialog.getByRole("button", { name: "取消" }).click();
  await dialog.waitFor({ state: "detached" });
});

test("a preflight answered for a proposal edited meanwhile does not enable saving", async () => {
  const dialog = page.locator(".new-job-dialog");
  const wizard = page.locator(".profile-wizard");
  await answer({ open: [files.source] });
  await page.locator(".conversion-workbench-empty").getByRole("button", { name: "选择 CSV" }).click();
  await dialog.getByText(/^已识别 /).waitFor();
  await dialog.getByRole("button", { name: "智能适配" }).click();
  await wizard.locator(".profile-wizard-tile").first().waitFor();

  await held.hold("preflight_profile");
  await wizard.getByRole("button", { name: "运行质量预检" }).click();
  await sent("preflight_profile");
  await wizard.getByLabel("模板 ID").fill("edited-while-checking");
  await held.release("preflight_profile");
  assert.equal(await wizard.locator(".preflight-card").count(), 0);
  assert.equal(await wizard.getByRole("button", { name: "保存并使用模板" }).isDisabled(), true);
  // Run on the edited proposal, the preflight counts.
  await wizard.getByRole("button", { name: "运行质量预检" }).click();
  await wizard.locator(".preflight-card.passed").waitFor();
  assert.equal(await wizard.getByRole("button", { name: "保存并使用模板" }).isDisabled(), false);
});
