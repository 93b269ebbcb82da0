// The recovery banner's button leads to every job it counts: interrupted, failed and
// cancelled ones with a checkpoint, including jobs older than the newest 500; it goes once none
// of them is left to resume.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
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

// What the list and the detail say of jobs after a crash and a restart: an interrupted job
// stands where its resume starts, an old failure keeps its age, and a checkpoint that no
// longer resumes is shown as there but unusable.
test("after a restart the jobs show their checkpoints and keep their ages", { skip: !hasSqlite && "needs the sqlite3 command" }, async () => {
  const dir = mkdtempSync(join(work, "restart-"));
  const profile = writeProfile(dir);
  const settings = { checkpointEveryRecords: 100, progressEveryRecords: 100, preflightSampleBytes: 4096 };
  let own = await startTestHost({ pace: 500 });
  let ownApp;
  try {
    const run = async (id, input, more = {}) => {
      const request = jobRequest({ id, input, profile, outputDir: join(dir, id), settings: { ...settings, ...more } });
      await own.invoke("create_job", { request });
      await own.invoke("start_job", { jobId: id, mode: "fresh", onEvent: { channelId: 9999 } });
    };
    const status = (id, wanted) =>
      eventually(async () => {
        const job = await own.invoke("get_job", { jobId: id });
        return job.status === wanted && job;
      }, { what: `${id} ${wanted}` });
    const checkpointOf = (id) => join(dir, id, ".mirok-jobs", id, "checkpoint.json");

    // A bad row past the preflight's sample and before the first checkpoint: failed,
    // nothing to resume.
    await run("early-failure", writeTickCsv(dir, "EURUSD-bad.csv", 400, { badRowAt: 50 }), { preflightSampleBytes: 1024 });
    await status("early-failure", "failed");
    // A source cut short after a checkpoint: failed, its checkpoint no longer resumes.
    const changing = writeTickCsv(dir, "EURUSD-changing.csv", 3000);
    await run("changed-source", changing);
    await eventually(() => existsSync(checkpointOf("changed-source")), { what: "a checkpoint" });
    writeTickCsv(dir, "EURUSD-changing.csv", 150);
    const changed = await status("changed-source", "failed");
    assert.equal(changed.resumable, false);
    assert.ok(changed.checkpointPath, "the failed job names its checkpoint");

    ownApp = await openApp(chrome.browser, own);
    let page = ownApp.page;
    await page.locator('.job-list-item[data-job-id="changed-source"]').click();
    const tile = page.locator('.job-detail[data-job-id="changed-source"] .job-metric').nth(3);
    assert.equal(await tile.locator(".job-metric-value").textContent(), "不可用");
    assert.match(await tile.locator(".job-metric-hint").textContent(), /checkpoint\.json$/);
    await ownApp.context.close();
    ownApp = null;

    // The kill comes after a progress write past the last checkpoint, as it does in a real
    // run: the store says 2,500 ticks, the checkpoint fewer.
    await run("killed", writeTickCsv(dir, "EURUSD.csv", 3000));
    const checkpointTicks = () =>
      existsSync(checkpointOf("killed")) ? JSON.parse(readFileSync(checkpointOf("killed"), "utf8")).validTicks : 0;
    await eventually(() => checkpointTicks() > 0, { what: "a checkpoint past the start" });
    await own.kill();
    const twoHoursAgo = Date.now() - 2 * 3600 * 1000;
    const sql = `UPDATE jobs SET valid_ticks = 2500, bytes_read = 100000 WHERE id = 'killed';
      UPDATE jobs SET updated_ms = ${twoHoursAgo} WHERE id IN ('early-failure', 'changed-source');`;
    const tampered = spawnSync("sqlite3", [join(own.dataDir, "jobs.sqlite3"), sql], { encoding: "utf8" });
    assert.equal(tampered.status, 0, tampered.stderr);
    const atCheckpoint = checkpointTicks();
    assert.ok(atCheckpoint > 0 && atCheckpoint < 2500, String(atCheckpoint));
    own = await own.restart();
    ownApp = await openApp(chrome.browser, own);
    page = ownApp.page;

    const footer = (id) => page.locator(`.job-list-item[data-job-id="${id}"] .job-item-footer span`).allTextContents();
    const killed = page.locator('.job-list-item[data-job-id="killed"]');
    await killed.waitFor();
    assert.equal((await footer("killed"))[0], `${atCheckpoint.toLocaleString("zh-CN")} Tick`);
    await killed.click();
    const detail = page.locator('.job-detail[data-job-id="killed"]');
    assert.equal(await detail.locator(".job-metric-value").first().textContent(), atCheckpoint.toLocaleString("zh-CN"));
    assert.equal(await detail.locator(".job-metric").nth(3).locator(".job-metric-value").textContent(), "可用");

    // Neither failure changed: the one without a checkpoint, nor the one whose checkpoint
    // recovery dropped (it could not resume before either).
    assert.equal((await footer("early-failure"))[1], "2 小时前");
    assert.equal((await footer("changed-source"))[1], "2 小时前");
  } finally {
    await ownApp?.context.close();
    await own.stop();
  }
});
