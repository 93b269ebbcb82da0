// The road from a customer CSV to a running job: the wizard adapts each layout, saves the
// profile, and a job made with it in the new-job dialog runs to success.
import { after, before, describe, test } from "node:test";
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
after(async () => {
  await app?.context.close();
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

const dialog = () => page.locator(".new-job-dialog");
const wizard = () => page.locator(".profile-wizard");
const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__MIROK_HOST__.invoke(c, a), [cmd, args]);

async function openDialogWith(path) {
  await host.call("/__test/dialog-answers", { open: [path] });
  await page.getByRole("button", { name: "选择 CSV" }).first().click();
  await dialog().waitFor();
  await assert.doesNotReject(dialog().getByRole("textbox", { name: "源 CSV" }).inputValue());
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

describe("the wizard adapts each layout and the saved profile runs a job", () => {
  test("a UTF-8 comma file", async () => {
    const input = join(fixtures, "EURUSD_utf8_comma.csv");
    await openDialogWith(input);
    await openWizard();
    assert.deepEqual(await tiles(), ["2 KiB", "UTF-8", "逗号 ,", "4 / 4"]);
    assert.equal(await wizard().getByLabel("模板 ID").inputValue(), "eurusd_utf8_comma_v1");
    assert.equal(await wizard().getByLabel("显示名称").inputValue(), "自定义 · eurusd_utf8_comma_v1");
    assert.match(await runPreflight(), /passed/);
    await wizard().getByRole("button", { name: "保存并使用模板" }).click();
    await wizard().waitFor({ state: "detached" });
    const chosen = await dialog().getByLabel("CSV 格式模板").evaluate((s) => s.selectedOptions[0].textContent);
    assert.equal(chosen, "自定义 · eurusd_utf8_comma_v1");
    const job = await createAndRun(input);
    assert.equal(job.status, "succeeded");
    assert.equal(job.symbol, "EURUSD");
  });
});
