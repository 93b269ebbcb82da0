// What the keyboard and a screen reader meet on every page and dialog, light and dark: an
// axe-core pass (colour contrast left out: the token colours are the design's own) that
// must find nothing serious or critical, descriptions that only keyboard-reachable controls
// carry, and the names and live regions the automatic pass cannot judge.
import { after, afterEach, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, openApp, startBrowser, startTestHost } from "./harness.mjs";
import { jobRequest, writeProfile, writeTickCsv } from "./job-fixtures.mjs";
import { tickLines, writeTickFile } from "./tick-files.mjs";
import { signingKey, startUpdateServer } from "./update-server.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let host;
let chrome;
let server;
let work;
let files;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "mirok-a11y-"));
  files = {
    eurusd: join(work, "EURUSD.csv"),
    base: join(work, "base.csv"),
    first: join(work, "2024-02.csv"),
    second: join(work, "2024-03.csv"),
    sevenMonths: join(work, "EURUSD-2024.csv"),
  };
  writeTickFile(files.eurusd, tickLines(Date.UTC(2024, 0, 2), 200, 2000));
  writeTickFile(files.base, tickLines(Date.UTC(2024, 0, 2), 50, 2000));
  writeTickFile(files.first, tickLines(Date.UTC(2024, 1, 1), 50, 2000));
  writeTickFile(files.second, tickLines(Date.UTC(2024, 2, 1), 50, 2000));
  // A tick a day for seven months: more planned outputs than the plan list shows at once.
  writeTickFile(files.sevenMonths, tickLines(Date.UTC(2024, 0, 2), 210, 86_400_000));
  const key = signingKey();
  server = await startUpdateServer(key, () => ({ version: "0.12.0", body: Buffer.alloc(4096, 0x23), notes: "修复若干问题" }));
  host = await startTestHost({
    dataDir: join(work, "data"),
    args: ["--update-manifest-url", server.manifestUrl, "--update-public-key", key.publicBase64],
  });
  chrome = await startBrowser();
  // A finished job, so that the detail shows its progress, sections and verification.
  const input = writeTickCsv(work, "job.csv", 40);
  const request = jobRequest({ id: "a11y-done", input, profile: writeProfile(work), outputDir: join(work, "out") });
  await host.invoke("create_job", { request });
  await host.invoke("start_job", { jobId: "a11y-done", mode: "fresh", onEvent: { channelId: 9999 } });
  await eventually(async () => (await host.invoke("get_job", { jobId: "a11y-done" })).status === "succeeded", {
    what: "the job to succeed",
  });
});
after(async () => {
  await chrome?.stop();
  await host?.stop();
  await server?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

const answer = (answers) => host.call("/__test/dialog-answers", answers);

// axe's serious and critical findings, one readable paragraph each.
async function axeFindings(page) {
  // Evaluated rather than added as a script tag, which the page's content policy refuses.
  if (!(await page.evaluate(() => "axe" in window))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    // The component library's focus sentinels are focusable and hidden on purpose: they
    // hand focus straight on to the first or last real control.
    const result = await window.axe.run({ exclude: [["[data-tabster-dummy]"]] }, {
      rules: { "color-contrast": { enabled: false } },
      resultTypes: ["violations"],
    });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({
        id: v.id,
        impact: v.impact,
        help: v.help,
        nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary.replace(/\s+/g, " ")}`),
      }));
  });
  return violations.map((v) => `${v.id} (${v.impact}) ${v.help}\n    ${v.nodes.join("\n    ")}`);
}

// Elements whose tooltip is their description but that the keyboard never reaches, so the
// tooltip never shows without a mouse.
async function unreachableTooltips(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("[aria-describedby]")]
      .filter((el) =>
        el
          .getAttribute("aria-describedby")
          .split(/\s+/)
          .some((id) => document.getElementById(id)?.getAttribute("role") === "tooltip"),
      )
      .filter((el) => el.tabIndex < 0 || el.disabled || el.closest("[inert]"))
      .map((el) => `<${el.tagName.toLowerCase()} class="${el.className}"> ${el.textContent.slice(0, 60)}`),
  );
}

async function check(page, what) {
  const findings = await axeFindings(page);
  assert.deepEqual(findings, [], `${what}:\n  ${findings.join("\n  ")}`);
  const unreachable = await unreachableTooltips(page);
  assert.deepEqual(unreachable, [], `${what}: tooltips the keyboard cannot reach`);
}

for (const theme of ["light", "dark"]) {
  describe(`in the ${theme} theme`, { concurrency: false }, () => {
    let app;
    let page;
    before(async () => {
      app = await openApp(chrome.browser, host, { preferences: { themeMode: theme, autoCheckUpdates: false } });
      page = app.page;
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.locator("html[data-ready=true]").waitFor();
      assert.equal(await page.locator("html").getAttribute("data-theme"), theme);
    });
    after(() => app?.context.close());
    // A test that fails with a dialog open leaves the next one a fresh page.
    afterEach(async () => {
      if ((await page.locator(".fui-DialogSurface").count()) === 0) return;
      await page.reload();
      await page.locator("html[data-ready=true]").waitFor();
    });

    const nav = (name) => page.getByRole("navigation", { name: "主要功能" }).getByRole("button", { name }).click();

    test("conversion workspace: the job list, its filters and a selected job", async () => {
      await nav("数据转换");
      await page.locator('.job-list-item[data-job-id="a11y-done"]').click();
      await page.locator('.job-detail[data-job-id="a11y-done"]').waitFor();
      assert.equal(await page.getByRole("group", { name: "任务筛选" }).getByRole("button").count(), 4);
      await check(page, "a selected job");
      // A value shown whole is no tab stop of its own; a path cut to fit is one.
      const rowValue = (label) =>
        page.locator(".job-detail .job-row").filter({ has: page.locator("dt", { hasText: new RegExp(`^${label}$`) }) }).locator("dd > *").first();
      assert.equal(await rowValue("FXT 周期").evaluate((el) => el.tabIndex), -1);
      const source = rowValue("源 CSV");
      const narrow = (width) => source.evaluate((el, width) => (el.closest(".job-section").style.width = width), width);
      await narrow("240px");
      await eventually(async () => (await source.evaluate((el) => el.tabIndex)) === 0, { what: "the cut path to take focus" });
      await narrow("");

      // The empty state is not an entry of the list.
      const search = page.getByRole("searchbox", { name: "搜索品种或任务编号" });
      await search.fill("no-such-job");
      await page.getByText("没有匹配的任务").waitFor();
      assert.equal(await page.getByRole("list").locator(".mk-job-empty").count(), 0);
      await check(page, "a job list with no match");
      await search.fill("");
    });

    test("new-job dialog, its FXT editor and the profile wizard", async () => {
      const dialog = page.locator(".new-job-dialog");
      await page.getByRole("button", { name: "新建转换", exact: true }).first().click();
      await dialog.waitFor();
      // Each "选择" names its field.
      await answer({ open: [files.eurusd] });
      await dialog.getByRole("button", { name: "源 CSV选择", exact: true }).click();
      // The first template reads a Chinese header, not this file's.
      await dialog.locator('.new-job-detection[data-state="misfit"]').waitFor();
      await check(page, "the new-job dialog with a template that cannot read the file");
      await dialog.getByLabel("CSV 格式模板").selectOption({ label: "English Tick · UTF-8" });
      const detection = dialog.getByRole("status").filter({ hasText: /^已识别/ });
      await detection.waitFor();
      assert.equal(await dialog.getByRole("button", { name: "输出目录选择", exact: true }).count(), 1);
      assert.equal(await dialog.getByRole("button", { name: "选择", exact: true }).count(), 0);

      const tabs = dialog.getByRole("tablist", { name: "FXT 参数分组" });
      assert.equal(await tabs.getByRole("tab").count(), 4);
      await check(page, "the new-job dialog");
      await tabs.getByRole("tab", { name: "保证金与高级" }).click();
      await check(page, "the FXT editor's last tab");

      await dialog.getByRole("button", { name: "智能适配" }).click();
      await page.locator(".profile-wizard .profile-wizard-tile").first().waitFor();
      await check(page, "the profile wizard");

      await dialog.getByRole("button", { name: "取消" }).last().click();
      await dialog.waitFor({ state: "detached" });
    });

    test("split page with a plan preview", async () => {
      await nav("CSV 拆分");
      await page.getByRole("heading", { name: "定义分段规则，预览后再执行" }).waitFor();
      const canvas = page.getByRole("region", { name: "CSV 拆分配置" });
      await answer({ open: [files.sevenMonths] });
      await canvas.getByRole("button", { name: "选择文件" }).click();
      await canvas.getByText("EURUSD-2024.csv").waitFor();
      await canvas.getByRole("button", { name: /按月份/ }).click();
      await canvas.getByLabel("CSV 格式模板").selectOption({ label: "English Tick · UTF-8" });
      await answer({ open: [join(work, `split-${theme}`)] });
      await canvas.getByRole("button", { name: "选择", exact: true }).click();
      await canvas.getByPlaceholder("选择拆分结果目录").and(page.locator(`[value="${join(work, `split-${theme}`)}"]`)).waitFor();
      const inspector = page.getByRole("complementary", { name: "拆分计划摘要" });
      await inspector.getByRole("button", { name: "预览输出计划" }).click();
      await inspector.getByText("7 个计划输出").waitFor();
      await check(page, "the split page with its plan");
    });

    test("merge page with a queue", async () => {
      await nav("CSV 合并");
      await page.getByRole("heading", { name: "按时间顺序组织增量文件" }).waitFor();
      const queue = page.getByRole("region", { name: "CSV 合并文件队列" });
      if ((await queue.locator(".mk-merge-row").count()) === 0) {
        await answer({ open: [[files.base, files.first, files.second]] });
        await page.getByRole("button", { name: "添加 CSV" }).first().click();
      }
      await queue.locator(".mk-merge-row").nth(2).waitFor();
      // Each row's buttons name their file, as its remove button does.
      for (const i of [1, 2]) {
        for (const action of ["上移", "下移", "移除"]) {
          assert.equal(await queue.getByRole("button", { name: `${action}增量文件 ${i}`, exact: true }).count(), 1, `${action} ${i}`);
        }
      }
      await check(page, "the merge page");
    });

    test("settings, each section", async () => {
      await nav("设置");
      await page.locator(".mk-settings").waitFor();
      const library = page.locator(".mk-library-import");
      for (const field of ["模板 JSON", "参考 CSV"]) {
        assert.equal(await library.getByRole("button", { name: `${field}选择`, exact: true }).count(), 1, field);
      }
      for (const section of await page.locator("[data-section]").evaluateAll((items) => items.map((i) => i.dataset.section))) {
        await page.locator(`[data-section=${section}]`).click();
        await page.locator(`[data-section-content=${section}]`).waitFor();
        await check(page, `the settings section ${section}`);
      }
    });

    test("update dialog while a download has been verified", async () => {
      await page.getByRole("button", { name: "检查更新", exact: true }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("button", { name: "重新检查" }).click();
      await dialog.getByRole("button", { name: "下载更新" }).click();
      await dialog.getByText("安装包已验证").waitFor();
      assert.equal(await dialog.getByRole("progressbar", { name: "安装包已验证" }).count(), 1);
      await check(page, "the update dialog");
      await dialog.getByRole("button", { name: "关闭更新窗口" }).click();
      await dialog.waitFor({ state: "detached" });
    });

    test("close dialog", async () => {
      await host.call("/__test/emit", { events: [{ event: "active-jobs-close-requested", payload: ["a11y-running"] }] });
      const dialog = page.locator(".mk-close-dialog");
      await dialog.waitFor();
      await check(page, "the close dialog");
      await dialog.getByRole("button", { name: "继续运行" }).click();
      await dialog.waitFor({ state: "detached" });
    });
  });
}
