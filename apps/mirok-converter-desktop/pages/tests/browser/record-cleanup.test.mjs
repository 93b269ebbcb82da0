// Records that must be removable, and profiles removed under them: a queued job is deleted
// with its work area (never an output, never through a link), deleting a profile says how
// many jobs still need it, and a finished split whose profile is gone shows no error for it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, openApp, startBrowser, startTestHost } from "./harness.mjs";
import { jobRequest, writeProfile, writeTickCsv } from "./job-fixtures.mjs";
import { tickLines, writeTickFile } from "./tick-files.mjs";

let host;
let chrome;
let work;
let input;
let custom;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "mirok-record-cleanup-"));
  input = writeTickCsv(work, "EURUSD.csv", 40);
  host = await startTestHost();
  chrome = await startBrowser();
  const saved = await host.invoke("import_custom_profile", {
    request: { source: writeProfile(work), input, digits: 5, label: "测试模板", preflightOptions: null },
  });
  custom = saved.template;
});
after(async () => {
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

const createJob = (id, profile = custom.path) =>
  host.invoke("create_job", { request: jobRequest({ id, input, profile, outputDir: join(work, `out-${id}`) }) });

// The text of the next confirmation the page asks, answered with `yes`.
async function nextConfirmation(page, yes) {
  await host.call("/__test/dialog-answers", { message: [yes] });
  const asked = page.waitForRequest((r) => (r.postData() ?? "").includes("plugin:dialog|message"));
  return async () => JSON.parse((await asked).postData()).args.message;
}

test("deleting a profile that unfinished jobs use says how many", async () => {
  await createJob("uses-1");
  await createJob("uses-2");
  await createJob("other", writeProfile(mkdtempSync(join(work, "p-"))));
  const { context, page } = await openApp(chrome.browser, host);
  try {
    await page.locator(".job-list-item").nth(2).waitFor();
    await page.locator(".mk-nav-entry", { hasText: "设置" }).click();
    await page.locator(`.mk-library-entry[data-profile-id="${custom.id}"]`).click();
    const detail = page.locator(".mk-library-detail");
    await detail.getByText("模板详情").waitFor();
    const message = await nextConfirmation(page, false);
    await detail.getByRole("button", { name: "删除" }).click();
    assert.equal(await message(), "确定删除自定义格式模板“测试模板”吗？\n\n2 个未完成的任务使用此模板，删除后它们将无法开始或继续。");
    assert.ok(existsSync(custom.path), "a refused confirmation deletes nothing");
  } finally {
    await context.close();
  }
});

test("a queued job is deleted with its own work area; one whose area is a link keeps both and says why", async () => {
  await createJob("queued");
  await createJob("linked");
  const out = join(work, "out-queued");
  const area = join(out, ".mirok-jobs", "queued");
  mkdirSync(area, { recursive: true });
  writeFileSync(join(area, "checkpoint.json"), "{}");
  writeFileSync(join(area, "hst-M1.work"), "work");
  mkdirSync(join(out, "HST"));
  writeFileSync(join(out, "HST", "EURUSD1.hst"), "published");
  // The linked job's area leads to a folder of someone else's files.
  const elsewhere = join(work, "elsewhere");
  mkdirSync(elsewhere);
  writeFileSync(join(elsewhere, "keep.txt"), "keep");
  mkdirSync(join(work, "out-linked", ".mirok-jobs"), { recursive: true });
  symlinkSync(elsewhere, join(work, "out-linked", ".mirok-jobs", "linked"));

  const { context, page } = await openApp(chrome.browser, host);
  const item = (id) => page.locator(`.job-list-item[data-job-id="${id}"]`);
  const detail = (id) => page.locator(`.job-detail[data-job-id="${id}"]`);
  try {
    await item("queued").click();
    assert.deepEqual(await detail("queued").locator(".job-actions button").allTextContents(), ["开始转换", "删除记录"]);
    const message = await nextConfirmation(page, true);
    await detail("queued").getByRole("button", { name: "删除记录", exact: true }).click();
    assert.match(await message(), /及其检查点与临时工作文件/);
    await item("queued").waitFor({ state: "detached" });
    await page.getByText("已删除任务记录：EURUSD").waitFor();
    assert.equal(existsSync(join(out, ".mirok-jobs")), false);
    assert.equal(readFileSync(join(out, "HST", "EURUSD1.hst"), "utf8"), "published");
    await assert.rejects(host.invoke("get_job", { jobId: "queued" }));

    await item("linked").click();
    await nextConfirmation(page, true);
    await detail("linked").getByRole("button", { name: "删除记录", exact: true }).click();
    await page.locator(".mk-error-bar").getByText(/job work area not removed: .*linked is a symbolic link/).waitFor();
    assert.equal(await item("linked").count(), 1);
    assert.equal(readFileSync(join(elsewhere, "keep.txt"), "utf8"), "keep");
    assert.equal((await host.invoke("get_job", { jobId: "linked" })).id, "linked");
  } finally {
    await context.close();
  }
});

test("a finished range split whose profile is gone shows no error for it", async () => {
  const catalogue = await host.invoke("builtin_templates");
  const english = catalogue.csvProfiles.find((p) => p.id === "english-bid-ask-tick-v1");
  const profile = join(work, "split-profile.json");
  writeFileSync(profile, readFileSync(english.path));
  const source = join(work, "EURUSD-2024.csv");
  writeTickFile(source, tickLines(Date.UTC(2024, 0, 1), 600, 3_600_000));
  const spec = {
    input: source, profile, outputDir: join(work, "split-out"), mode: "time_range",
    rangeStartEpochMillis: Date.UTC(2024, 0, 5), rangeEndEpochMillis: Date.UTC(2024, 0, 10),
  };
  mkdirSync(spec.outputDir);
  await host.invoke("start_csv_split", { spec, mode: "fresh", onEvent: { channelId: 1 } });
  await eventually(async () => (await host.invoke("current_csv_split"))?.status === "succeeded", { what: "the split" });
  rmSync(profile);

  const { context, page } = await openApp(chrome.browser, host);
  try {
    const zoneRead = page.waitForResponse((r) => (r.request().postData() ?? "").includes('"get_csv_profile"'));
    await page.getByRole("navigation", { name: "主要功能" }).getByRole("button", { name: "CSV 拆分" }).click();
    await page.getByRole("region", { name: "当前拆分任务" }).locator(".mk-run-badge", { hasText: "已完成" }).waitFor();
    await zoneRead;
    await page.waitForTimeout(100);
    assert.equal(await page.getByText(/恢复日期范围失败/).count(), 0);
  } finally {
    await context.close();
  }
});
