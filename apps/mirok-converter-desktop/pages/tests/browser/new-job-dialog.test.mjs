// The new-job dialog's checks, in their order, and what it takes from the preferences and
// the catalogue.
import { after, afterEach, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { openApp, startBrowser, startTestHost } from "./harness.mjs";

const input = join(dirname(fileURLToPath(import.meta.url)), "fixtures", "EURUSD_utf8_comma.csv");

let work;
let host;
let chrome;
let app;
let page;
before(async () => {
  work = mkdtempSync(join(tmpdir(), "mirok-new-job-"));
  // A custom profile file that does not load: listed for settings, never offered for a job.
  mkdirSync(join(work, "data", "profiles", "custom"), { recursive: true });
  writeFileSync(join(work, "data", "profiles", "custom", "broken.json"), "{ not json");
  host = await startTestHost({ dataDir: join(work, "data") });
  chrome = await startBrowser();
  app = await openApp(chrome.browser, host, {
    preferences: { defaultOutputDir: join(work, "out"), defaultFxtTimeframes: [], defaultHstTimeframes: [] },
  });
  page = app.page;
  await page.getByRole("button", { name: "新建转换", exact: true }).first().waitFor();
});
afterEach(async () => {
  if (await dialog().count()) {
    await dialog().getByRole("button", { name: "取消" }).click();
    await dialog().waitFor({ state: "detached" });
  }
});
after(async () => {
  await app?.context.close();
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

const dialog = () => page.locator(".new-job-dialog");
const errorBar = () => dialog().locator(".new-job-error");

async function openDialog({ withInput }) {
  await page.getByRole("button", { name: "新建转换", exact: true }).first().click();
  await dialog().waitFor();
  if (!withInput) return;
  await host.call("/__test/dialog-answers", { open: [input] });
  await dialog().getByRole("button", { name: "选择", exact: true }).first().click();
  // The file's contract is recognised before the create buttons come back.
  await dialog().getByText(/^已识别 EURUSD · USD/).waitFor();
}

const tick = (picker, timeframe) =>
  dialog().getByRole("group", { name: picker }).getByRole("checkbox", { name: timeframe, exact: true }).check();

test("opening takes the output folder from the preferences and offers no unreadable profile", async () => {
  await openDialog({ withInput: false });
  assert.equal(await dialog().getByRole("textbox", { name: "输出目录" }).inputValue(), join(work, "out"));
  const options = await dialog().getByRole("combobox", { name: "CSV 格式模板" }).locator("option").allInnerTexts();
  assert.deepEqual(options, ["简体中文 Tick · UTF-8", "简体中文 Tick · GBK / GB18030", "English Tick · UTF-8"]);
  const listed = await page.evaluate(() => window.__MIROK_HOST__.invoke("list_custom_profiles", {}));
  assert.deepEqual(listed.map((p) => p.label), ["无法读取 · broken.json"]);
});

// Each row starts from a freshly opened dialog; the first failing check is the one shown.
const checks = [
  {
    name: "the wizard without a source file",
    withInput: false,
    steps: async () => dialog().getByRole("button", { name: "智能适配" }).click(),
    message: "请先选择源 CSV，再运行智能适配。",
  },
  {
    name: "no source file, even with no output either",
    withInput: false,
    steps: async () => {},
    message: "请完整选择 CSV、格式模板、输出目录并填写品种名称。",
  },
  {
    name: "a blank symbol",
    withInput: true,
    steps: async () => dialog().getByRole("textbox", { name: "品种名称" }).fill("  "),
    message: "请完整选择 CSV、格式模板、输出目录并填写品种名称。",
  },
  {
    name: "no output format, even with bad digits",
    withInput: true,
    steps: async () => dialog().getByRole("spinbutton", { name: "报价位数" }).fill(""),
    message: "至少选择一种输出格式。",
  },
  {
    name: "empty digits",
    withInput: true,
    steps: async () => {
      await tick("HST", "H1");
      await dialog().getByRole("spinbutton", { name: "报价位数" }).fill("");
    },
    message: "报价位数必须是 0 到 10 的整数。",
  },
  {
    name: "digits 11",
    withInput: true,
    steps: async () => {
      await dialog().getByRole("switch", { name: "MT5 Tick CSV" }).check();
      await dialog().getByRole("spinbutton", { name: "报价位数" }).fill("11");
    },
    message: "报价位数必须是 0 到 10 的整数。",
  },
  {
    name: "an FXT header the editor's check refuses",
    withInput: true,
    steps: async () => {
      await tick("FXT", "M1");
      await dialog().getByRole("tab", { name: "手数限制" }).click();
      await dialog().getByRole("spinbutton", { name: "最小手数" }).fill("");
    },
    message: "最小手数必须大于 0。",
  },
];

for (const check of checks) {
  test(`checks: ${check.name}`, async () => {
    await openDialog({ withInput: check.withInput });
    await check.steps();
    if (check.name !== "the wizard without a source file") {
      await dialog().getByRole("button", { name: "创建并开始" }).click();
    }
    assert.equal(await errorBar().innerText(), check.message);
    assert.equal(await dialog().count(), 1);
  });
}

test("a request the job store refuses keeps the dialog and its fields, and shows the text", async () => {
  await openDialog({ withInput: true });
  await tick("HST", "H1");
  await dialog().getByRole("textbox", { name: "品种名称" }).fill("GBPUSD");
  await dialog().getByRole("button", { name: "仅创建任务" }).click();
  await errorBar().waitFor();
  assert.match(await errorBar().innerText(), /GBPUSD/);
  assert.equal(await dialog().getByRole("textbox", { name: "品种名称" }).inputValue(), "GBPUSD");
  assert.deepEqual(await page.evaluate(() => window.__MIROK_HOST__.invoke("list_jobs", { limit: 500 })), []);
});
