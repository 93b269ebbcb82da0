// The recovery banner's button leads to every job it counts: interrupted, failed and
// cancelled ones with a checkpoint, including jobs older than the newest 500; it goes once none
// of them is left to resume.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, openApp, startBrowser, startTestHost } from "./harness.mjs";
import { jobRequest, writeProfile, writeTickCsv } from "./job-fixtures.mjs";

let host;
let chrome;
let app;
let work;
before(async () => {
  work = mkdtempSync(join(tmpdir(), "mirok-job-recovery-"));
  host = await startTestHost({ pace: 500 });
  chrome = await startBrowser();
});
after(async () => {
  await app?.context.close();
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// 499 copies of a queued job, each newer than it, written straight into the job store while
// no program holds it (creating them one by one through the program takes a minute).
function addNewerCopies(dataDir, templateId) {
  const sql = `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 499)
    INSERT INTO jobs (id, status, created_ms, updated_ms, input_path, profile_path, output_dir, symbol, currency,
                      digits, fxt_json, hst_json, request_json)
    SELECT printf('newer-%03d', i), status, created_ms + i, updated_ms, input_path, profile_path,
           output_dir || '-' || i, symbol, currency, digits, fxt_json, hst_json, request_json
    FROM jobs, n WHERE id = '${templateId}';`;
  const result = spawnSync("sqlite3", [join(dataDir, "jobs.sqlite3"), sql], { encoding: "utf8" });
  assert.equal(result.status, 0, result.stderr);
}

const hasSqlite = spawnSync("sqlite3", ["-version"]).status === 0;

test("the banner's checkpoints include jobs beyond the listed 500", { skip: !hasSqlite && "needs the sqlite3 command" }, async () => {
  const input = writeTickCsv(work, "EURUSD.csv", 3000);
  const profile = writeProfile(work);
  const old = jobRequest({ id: "old-job", input, profile, outputDir: join(work, "old"), settings: { checkpointEveryRecords: 100, progressEveryRecords: 100 } });
  await host.invoke("create_job", { request: old });
  await host.invoke("start_job", { jobId: "old-job", mode: "fresh", onEvent: { channelId: 9999 } });
  const checkpoint = join(work, "old", ".mirok-jobs", "old-job", "checkpoint.json");
  for (let i = 0; i < 600 && !existsSync(checkpoint); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(existsSync(checkpoint), "the paced run wrote a checkpoint");
  await host.invoke("create_job", { request: jobRequest({ id: "template", input, profile, outputDir: join(work, "q") }) });
  // A crash: the running job is found interrupted, with its checkpoint, at the next start.
  await host.kill();
  addNewerCopies(host.dataDir, "template");
  host = await host.restart();
  app = await openApp(chrome.browser, host);
  const page = app.page;

  await page.getByText("检测到可恢复任务").waitFor();
  assert.equal(await page.locator('.job-list-item[data-job-id="old-job"]').count(), 0);
  await page.getByRole("button", { name: "查看 1 个检查点" }).click();
  const entry = page.locator('.job-list-item[data-job-id="old-job"]');
  await entry.waitFor();
  assert.match(await entry.textContent(), /可恢复/);
  await entry.click();
  await page.locator('.job-detail[data-job-id="old-job"]').getByRole("button", { name: "从检查点继续" }).waitFor();
});

test("a failed and a cancelled job with checkpoints are listed by the banner's button", async () => {
  const dir = mkdtempSync(join(work, "stopped-"));
  const profile = writeProfile(dir);
  let own = await startTestHost({ pace: 500 });
  let ownApp;
  try {
    const settings = { checkpointEveryRecords: 100, progressEveryRecords: 100, preflightSampleBytes: 4096 };
    const run = async (id, input) => {
      await own.invoke("create_job", { request: jobRequest({ id, input, profile, outputDir: join(dir, id), settings }) });
      await own.invoke("start_job", { jobId: id, mode: "fresh", onEvent: { channelId: 9999 } });
    };
    // A bad row past the first checkpoints fails the run; the other run is stopped after one.
    await run("failed-job", writeTickCsv(dir, "EURUSD-bad.csv", 400, { badRowAt: 300 }));
    await run("cancelled-job", writeTickCsv(dir, "EURUSD.csv", 3000));
    await eventually(() => existsSync(join(dir, "cancelled-job", ".mirok-jobs", "cancelled-job", "checkpoint.json")), { what: "a checkpoint" });
    await own.invoke("cancel_job", { jobId: "cancelled-job" });
    for (const [id, status] of [["failed-job", "failed"], ["cancelled-job", "cancelled"]]) {
      const job = await eventually(async () => {
        const j = await own.invoke("get_job", { jobId: id });
        return j.status === status && j;
      }, { what: `${id} ${status}` });
      assert.equal(job.resumable, true, id);
    }
    own = await own.restart();
    ownApp = await openApp(chrome.browser, own);
    const page = ownApp.page;
    await page.getByRole("button", { name: "查看 2 个检查点" }).click();
    await page.locator('.job-list-item[data-job-id="failed-job"]').waitFor();
    await page.locator('.job-list-item[data-job-id="cancelled-job"]').waitFor();
    assert.equal(await page.locator('.mk-job-filter[aria-pressed="true"]').innerText(), "恢复\n2");
  } finally {
    await ownApp?.context.close();
    await own.stop();
  }
});

test("the banner goes once its only checkpoint was resumed to the end", async () => {
  const dir = mkdtempSync(join(work, "resumed-"));
  let own = await startTestHost({ pace: 500 });
  let ownApp;
  try {
    const settings = { checkpointEveryRecords: 100, progressEveryRecords: 100 };
    const request = jobRequest({ id: "crashed", input: writeTickCsv(dir, "EURUSD.csv", 1500), profile: writeProfile(dir), outputDir: join(dir, "out"), settings });
    await own.invoke("create_job", { request });
    await own.invoke("start_job", { jobId: "crashed", mode: "fresh", onEvent: { channelId: 9999 } });
    await eventually(() => existsSync(join(dir, "out", ".mirok-jobs", "crashed", "checkpoint.json")), { what: "a checkpoint" });
    await own.kill();
    // Unpaced from here: the resume runs to its end at once.
    own = await own.restart();
    ownApp = await openApp(chrome.browser, own);
    const page = ownApp.page;
    const banner = page.locator(".mk-recovery");
    await banner.getByRole("button", { name: "查看 1 个检查点" }).click();
    await page.locator('.job-list-item[data-job-id="crashed"]').click();
    await page.locator('.job-detail[data-job-id="crashed"]').getByRole("button", { name: "从检查点继续" }).click();
    await page.locator('.job-detail[data-job-id="crashed"] .job-status-badge', { hasText: "已完成" }).waitFor();
    await banner.waitFor({ state: "detached" });
    assert.equal(await page.locator('.mk-job-filter[aria-pressed="true"]').innerText(), "恢复\n0");
  } finally {
    await ownApp?.context.close();
    await own.stop();
  }
});
