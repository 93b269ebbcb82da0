// The road a user takes every day: the new-job dialog's checks, then a customer CSV
// adapted by the profile wizard, saved, and a job made with it run to success. One host and
// one browser; the dialog's checks run in a context with their own preferences.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { eventually, holdAnswers, openApp, startBrowser, startTestHost } from "./harness.mjs";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "fixtures");

let host;
let chrome;
let app;
let page;
let work;
before(async () => {
  work = mkdtempSync(join(tmpdir(), "mirok-new-job-"));
  // A custom profile file that does not load: listed for settings, never offered for a job.
  mkdirSync(join(work, "data", "profiles", "custom"), { recursive: true });
  writeFileSync(join(work, "data", "profiles", "custom", "broken.json"), "{ not json");
  host = await startTestHost({ dataDir: join(work, "data") });
  chrome = await startBrowser();
});
// A test that fails with the dialog open leaves the next one a clean page.
afterEach(async () => {
  if (page && (await dialog().count())) await closeDialog();
});
after(async () => {
  await app?.context.close();
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function useApp(options) {
  await app?.context.close();
  app = await openApp(chrome.browser, host, options);
  page = app.page;
  // Dialogs open and close without their animations.
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.getByRole("button", { name: "新建转换", exact: true }).first().waitFor();
}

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
    await dialog().getByRole("button", { name: "源 CSV选择", exact: true }).click();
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

const dialogInput = join(fixtures, "EURUSD_utf8_comma.csv");

// A profile file that reads the fixtures' header, which no built-in template does.
function fittingProfile() {
  const path = join(work, "time-bid-ask-volume.json");
  writeFileSync(path, JSON.stringify({
    profileVersion: 1, id: "time-bid-ask-volume", encoding: "UTF-8", bom: false, delimiter: ",",
    header: ["Time", "Bid", "Ask", "Volume"],
    mapping: { timestamp: "Time", bid: "Bid", ask: "Ask", volume: "Volume" },
    timestampFormat: "yyyy.MM.dd HH:mm:ss.SSS", sourceTimezone: "UTC", daylightSavingTime: false,
    ordering: "ascending", decimalSeparator: ".",
  }));
  return path;
}

async function chooseFittingProfile() {
  await host.call("/__test/dialog-answers", { open: [fittingProfile()] });
  await dialog().getByRole("button", { name: "浏览其他" }).click();
}

describe("the new-job dialog", () => {
  before(async () => {
    await useApp({
      preferences: { defaultOutputDir: join(work, "out"), defaultFxtTimeframes: [], defaultHstTimeframes: [] },
    });
  });

  const errorBar = () => dialog().locator(".new-job-error");

  async function openDialog({ withInput }) {
    await page.getByRole("button", { name: "新建转换", exact: true }).first().click();
    await dialog().waitFor();
    if (!withInput) return;
    await host.call("/__test/dialog-answers", { open: [dialogInput] });
    await dialog().getByRole("button", { name: "源 CSV选择", exact: true }).click();
    await chooseFittingProfile();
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

  test("a spread points entry holding only a minus sign reads 0", async () => {
    await openDialog({ withInput: true });
    await tick("FXT", "M1");
    await dialog().getByRole("combobox", { name: "点差方式" }).selectOption("fixed");
    const points = dialog().getByRole("spinbutton", { name: "固定点差（points）" });
    await points.fill("12");
    await page.waitForFunction(() => document.querySelector(".fxt-facts li")?.textContent === "固定 12 points");
    await points.press("ControlOrMeta+a");
    await points.press("-");
    await page.waitForFunction(() => document.querySelector(".fxt-facts li")?.textContent === "固定 0 points");
    await closeDialog();
  });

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
});

describe("a profile that cannot read the file", () => {
  let held;
  before(async () => {
    await useApp({ preferences: { defaultOutputDir: join(work, "out"), defaultHstTimeframes: ["H1"] } });
    held = await holdAnswers(page);
    await page.reload();
    await page.getByRole("button", { name: "新建转换", exact: true }).first().waitFor();
  });

  const line = () => dialog().locator(".new-job-detection");
  const createButtons = () =>
    page.evaluate(() =>
      [...document.querySelectorAll(".new-job-actions button")].slice(1).map((b) => [b.textContent, b.disabled]),
    );

  test("is named before anything is created, pointing to 智能适配, and the create buttons wait for the check", async () => {
    // The first template of a fresh install reads a Chinese header; the file has an English one.
    await held.hold("preflight_profile");
    await openDialogWith(dialogInput);
    await eventually(async () => (await held.waiting("preflight_profile")) === 1);
    assert.deepEqual(await createButtons(), [["仅创建任务", true], ["正在识别", true]]);
    await held.release("preflight_profile");
    await line().and(page.locator('[data-state="misfit"]')).waitFor();
    assert.equal(
      await line().innerText(),
      '所选格式模板与此 CSV 的表头不符（expected ["日期与时间", "卖价", "买价", "總數量"], got ["Time", "Bid", "Ask", "Volume"]）。请换用匹配的模板，或用“智能适配”为此文件创建模板。',
    );
    assert.equal(await dialog().locator(".new-job-inspector .fui-Badge").innerText(), "等待补充");
    await dialog().getByRole("button", { name: "创建并开始" }).click();
    assert.match(await dialog().locator(".new-job-error").innerText(), /^所选格式模板与此 CSV 的表头不符/);
    assert.deepEqual(await invoke("list_jobs", { limit: 500 }), []);

    // A profile that reads it: recognised and ready.
    await chooseFittingProfile();
    await dialog().getByText(/^已识别 EURUSD · USD/).waitFor();
    assert.equal(await dialog().locator(".new-job-inspector .fui-Badge").innerText(), "配置完整");
    await closeDialog();
  });

  test("a late answer for an earlier choice never overrides the newer one", async () => {
    await openDialogWith(dialogInput);
    await line().and(page.locator('[data-state="misfit"]')).waitFor();
    const gbk = (await host.invoke("builtin_templates")).csvProfiles.find((p) => p.id === "chinese-bid-ask-tick-gbk-v1");
    await held.hold("preflight_profile");
    await dialog().getByLabel("CSV 格式模板").selectOption(gbk.path);
    await eventually(async () => (await held.waiting("preflight_profile")) === 1);
    // A newer choice whose check cannot run at all: only the inference's failure shows.
    await host.call("/__test/dialog-answers", { open: [join(work, "no-such-profile.json")] });
    await dialog().getByRole("button", { name: "浏览其他" }).click();
    await dialog().locator(".new-job-error").getByText(/^无法识别 CSV 品种契约：/).waitFor();
    await held.release("preflight_profile");
    assert.equal(await line().getAttribute("data-state"), "hint");
    assert.deepEqual(await createButtons(), [["仅创建任务", false], ["创建并开始", false]]);
    await closeDialog();
  });
});

describe("the profile wizard", () => {
  before(async () => {
    await useApp();
  });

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
});
