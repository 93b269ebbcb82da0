// The road from a customer CSV to a running job: the wizard adapts each layout, saves the
// profile, and a job made with it in the new-job dialog runs to success.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { openApp, startBrowser, startTestHost } from "./harness.mjs";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "fixtures");

let host;
let chrome;
let app;
let page;
let work;
before(async () => {
  host = await startTestHost();
  chrome = await startBrowser();
  app = await openApp(chrome.browser, host);
  page = app.page;
  await page.getByRole("button", { name: "选择 CSV" }).first().waitFor();
  work = mkdtempSync(join(tmpdir(), "mirok-wizard-"));
});
// A test that fails with the dialog open leaves the next one a clean page.
afterEach(async () => {
  if (await dialog().count()) await closeDialog();
});
after(async () => {
  await app?.context.close();
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

const dialog = () => page.locator(".new-job-dialog");
const wizard = () => page.locator(".profile-wizard");
const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__MIROK_HOST__.invoke(c, a), [cmd, args]);

// The workbench's "选择 CSV" while it shows (no job selected), else "新建转换" and the
// dialog's own chooser.
async function openDialogWith(path) {
  await host.call("/__test/dialog-answers", { open: [path] });
  const workbench = page.locator(".conversion-workbench-empty");
  if (await workbench.count()) {
    await workbench.getByRole("button", { name: "选择 CSV" }).click();
    await dialog().waitFor();
  } else {
    await page.getByRole("button", { name: "新建转换", exact: true }).first().click();
    await dialog().getByRole("button", { name: "选择", exact: true }).first().click();
  }
  await page.waitForFunction((p) => document.querySelector(".new-job-dialog input")?.value === p, path);
}

async function openWizard() {
  await dialog().getByRole("button", { name: "智能适配" }).click();
  await wizard().locator(".profile-wizard-tile").first().waitFor();
}

async function tiles() {
  return wizard().locator(".profile-wizard-tile strong").allInnerTexts();
}

async function runPreflight() {
  await wizard().getByRole("button", { name: "运行质量预检" }).click();
  await wizard().locator(".preflight-card").waitFor();
  return wizard().locator(".preflight-card").getAttribute("class");
}

async function createAndRun(input, { errorPolicy } = {}) {
  const out = mkdtempSync(join(work, "out-"));
  await host.call("/__test/dialog-answers", { open: [out] });
  await dialog().getByRole("button", { name: "输出目录选择" }).click();
  await assert.doesNotReject(async () => {
    await page.waitForFunction((o) => [...document.querySelectorAll(".new-job-dialog input")].some((i) => i.value === o), out);
  });
  if (errorPolicy) await dialog().getByLabel("遇到坏行时").selectOption(errorPolicy);
  const start = dialog().getByRole("button", { name: "创建并开始" });
  await start.waitFor();
  await page.waitForFunction(() =>
    [...document.querySelectorAll(".new-job-dialog button")].some((b) => b.textContent === "创建并开始" && !b.disabled),
  );
  await start.click();
  await dialog().waitFor({ state: "detached" });
  let job;
  for (let i = 0; i < 200; i++) {
    const jobs = await invoke("list_jobs", { limit: 500 });
    job = jobs.find((j) => j.input === input);
    if (job && ["succeeded", "failed", "cancelled"].includes(job.status)) break;
    await page.waitForTimeout(100);
  }
  return job;
}

async function closeDialog() {
  await dialog().getByRole("button", { name: "取消" }).click();
  await dialog().waitFor({ state: "detached" });
}

async function saveProfile() {
  await wizard().getByRole("button", { name: "保存并使用模板" }).click();
  await wizard().waitFor({ state: "detached" });
  return dialog().getByLabel("CSV 格式模板").evaluate((s) => s.selectedOptions[0].textContent);
}

const saveDisabled = () => wizard().getByRole("button", { name: "保存并使用模板" }).isDisabled();

// Each layout: what the inspection proposes, the corrections the user makes, and the
// profile id the wizard proposes from the file name.
const layouts = [
  {
    name: "a UTF-8 comma file",
    file: "EURUSD_utf8_comma.csv",
    tiles: ["2 KiB", "UTF-8", "逗号 ,", "4 / 4"],
    id: "eurusd_utf8_comma_v1",
    proposed: { 编码: "UTF-8", 分隔符: ",", 时间格式: "yyyy.MM.dd HH:mm:ss.SSS", 小数分隔符: "." },
    fix: {},
  },
  {
    name: "a GBK semicolon file with a decimal comma",
    file: "GBPUSD_gbk_semicolon.csv",
    tiles: ["2 KiB", "GB18030", "分号 ;", "3 / 4"],
    id: "gbpusd_gbk_semicolon_v1",
    proposed: { 编码: "GB18030", 分隔符: ";", 时间: "时间", "Bid / 卖价": "卖价", "Ask / 买价": "买价", 小数分隔符: "," },
    // The time column is not recognised, so its format is left at the first one; the
    // preflight says so before the user picks the right one.
    fix: { 时间格式: "yyyy-MM-dd HH:mm:ss.SSS" },
    failsFirst: "时间错误 40",
  },
  {
    name: "a file at UTC+08:00",
    file: "XAUUSD_utc8.csv",
    tiles: ["2 KiB", "UTF-8", "逗号 ,", "3 / 4"],
    id: "xauusd_utc8_v1",
    proposed: { 时间: "Date", 来源时区: "UTC" },
    fix: { 时间格式: "yyyy/MM/dd HH:mm:ss", 来源时区: "UTC+08:00" },
  },
];

const field = (label) =>
  wizard()
    .getByRole("combobox", { name: label, exact: true })
    .or(wizard().getByRole("textbox", { name: label, exact: true }));

async function fieldValue(label) {
  return field(label).inputValue();
}

async function setField(label, value) {
  const field = wizard()
    .getByRole("combobox", { name: label, exact: true })
    .or(wizard().getByRole("textbox", { name: label, exact: true }));
  if ((await field.evaluate((e) => e.tagName)) === "SELECT") await field.selectOption(value);
  else await field.fill(value);
}

describe("the wizard adapts each layout and the saved profile runs a job", () => {
  for (const layout of layouts) {
    test(layout.name, async () => {
      const input = join(fixtures, layout.file);
      await openDialogWith(input);
      await openWizard();
      assert.deepEqual(await tiles(), layout.tiles);
      assert.equal(await fieldValue("模板 ID"), layout.id);
      assert.equal(await fieldValue("显示名称"), `自定义 · ${layout.id}`);
      for (const [label, value] of Object.entries(layout.proposed)) assert.equal(await fieldValue(label), value, label);
      if (layout.failsFirst) {
        assert.match(await runPreflight(), /failed/);
        assert.deepEqual(await wizard().locator(".preflight-card .fui-Tag").allInnerTexts(), [layout.failsFirst]);
        assert.equal(await saveDisabled(), true);
      }
      for (const [label, value] of Object.entries(layout.fix)) await setField(label, value);
      // A changed proposal has no preflight until it is run again.
      assert.equal(await wizard().locator(".preflight-card").count(), 0);
      assert.match(await runPreflight(), /passed/);
      assert.equal(await saveProfile(), `自定义 · ${layout.id}`);

      const saved = (await invoke("list_custom_profiles", {})).find((p) => p.id === layout.id);
      const profile = await invoke("get_csv_profile", { path: saved.path });
      for (const [label, value] of Object.entries(layout.fix)) {
        if (label === "时间格式") assert.equal(profile.timestampFormat, value);
        if (label === "来源时区") assert.equal(profile.sourceTimezone, value);
      }
      const job = await createAndRun(input);
      assert.equal(job.status, "succeeded");
      assert.equal(job.symbol, layout.file.slice(0, 6));
    });
  }

  test("a bad row fails the preflight, and a job that skips bad rows still runs with a saved profile", async () => {
    const input = join(fixtures, "USDJPY_bad_row.csv");
    await openDialogWith(input);
    await openWizard();
    assert.match(await runPreflight(), /failed/);
    const card = wizard().locator(".preflight-card");
    assert.equal(await card.locator("strong").innerText(), "质量预检发现问题");
    assert.match(await card.innerText(), /检查 40 行 · 有效 39 · 异常 1/);
    assert.deepEqual(await card.locator(".fui-Tag").allInnerTexts(), ["价格错误 1"]);
    assert.equal(await saveDisabled(), true);
    await wizard().getByRole("button", { name: "收起" }).click();
    const same = (await invoke("list_custom_profiles", {})).find((p) => p.id === "eurusd_utf8_comma_v1");
    await dialog().getByLabel("CSV 格式模板").selectOption(same.path);
    const job = await createAndRun(input, { errorPolicy: "skip" });
    assert.equal(job.status, "succeeded");
    assert.equal(job.skippedRows, 1);
  });
});

describe("saving over an existing id", () => {
  test("asks first and replaces only after the answer", async () => {
    const input = join(fixtures, "EURUSD_utf8_comma.csv");
    const label = async () => (await invoke("list_custom_profiles", {})).find((p) => p.id === "eurusd_utf8_comma_v1").label;
    await openDialogWith(input);
    await openWizard();
    await setField("显示名称", "EURUSD 第二版");
    assert.match(await runPreflight(), /passed/);
    const ask = wizard().locator(".profile-wizard-replace");

    await wizard().getByRole("button", { name: "保存并使用模板" }).click();
    await ask.waitFor();
    assert.match(await ask.innerText(), /自定义格式模板“eurusd_utf8_comma_v1”已经存在/);
    assert.equal(await label(), "自定义 · eurusd_utf8_comma_v1");
    await ask.getByRole("button", { name: "返回修改" }).click();
    await ask.waitFor({ state: "detached" });
    assert.equal(await label(), "自定义 · eurusd_utf8_comma_v1");

    await wizard().getByRole("button", { name: "保存并使用模板" }).click();
    await ask.getByRole("button", { name: "替换" }).click();
    await wizard().waitFor({ state: "detached" });
    assert.equal(await label(), "EURUSD 第二版");
    const options = await dialog().getByLabel("CSV 格式模板").locator("option").allInnerTexts();
    assert.equal(options.filter((o) => o === "EURUSD 第二版").length, 1);
    await closeDialog();
  });
});

test("a dropped CSV opens the dialog, and the wizard reads it", async () => {
  const input = join(fixtures, "XAUUSD_utc8.csv");
  await host.call("/__test/emit", {
    events: [
      { event: "mirok://drag-enter", payload: { paths: [input] } },
      { event: "mirok://drag-drop", payload: { paths: ["/tmp/notes.txt", input] } },
    ],
  });
  await dialog().waitFor();
  assert.equal(await dialog().getByRole("textbox", { name: "源 CSV" }).inputValue(), input);
  await openWizard();
  assert.equal(await fieldValue("模板 ID"), "xauusd_utc8_v1");
  await closeDialog();
});
