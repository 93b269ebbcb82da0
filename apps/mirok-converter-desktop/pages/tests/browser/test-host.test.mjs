// The harness's hold over the real program: the close guard, a crash and a new start on
// the same folder, the one-process lock and paced runs that can be stopped on the way.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startBrowser, startTestHost } from "./harness.mjs";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "../../../lib/tests/fixtures");
// 1,200 ticks at 400 a second: about three seconds a run.
const PACE = 400;

let host;
let chrome;
let page;
let work;
before(async () => {
  work = mkdtempSync(join(tmpdir(), "mirok-test-host-"));
  host = await startTestHost({ pace: PACE });
  chrome = await startBrowser();
  page = await (await chrome.browser.newContext()).newPage();
  await openPage(host);
});
after(async () => {
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function openPage(on) {
  await page.goto(on.url);
  await page.waitForFunction(() => window.__MIROK_HOST__ !== undefined);
}

// Creates the job and starts it from the page, with the page's own channel, as the pages do.
async function startJob(id, mode = "fresh") {
  if (mode === "fresh") {
    await host.invoke("create_job", {
      request: {
        id, input: join(fixtures, "EURUSD-ticks.csv"), profile: join(fixtures, "ticks-profile.json"),
        outputDir: join(work, id), symbol: "EURUSD", currency: "USD", digits: 5,
        fxtTimeframes: [], hstTimeframes: ["M1"],
        settings: { progressEveryRecords: 50, checkpointEveryRecords: 100 },
      },
    });
  }
  return page.evaluate(
    ([jobId, startMode]) =>
      window.__MIROK_HOST__.invoke("start_job", {
        jobId, mode: startMode, onEvent: window.__MIROK_HOST__.createChannel(() => {}),
      }),
    [id, mode],
  );
}

// A finished run gives its claim back just after it has stored and sent its outcome, so a
// start that reads the stored status at once can still find the claim held: try again.
async function startJobOnceFree(id, mode) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await startJob(id, mode);
    } catch (error) {
      if (attempt >= 200 || !String(error.message).includes("任务资源已经被占用")) throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function waitForJob(id, done) {
  for (;;) {
    const job = await host.invoke("get_job", { jobId: id });
    if (done(job)) return job;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test("a close request with a job running keeps the host and tells the pages the job's id", async () => {
  await page.evaluate(() => {
    window.__closeRequests = [];
    return window.__MIROK_HOST__.listen("active-jobs-close-requested", (e) => window.__closeRequests.push(e.payload));
  });
  assert.equal((await startJob("close-guarded")).status, "running");
  assert.deepEqual(await host.requestClose(), { closed: false });
  await page.waitForFunction(() => window.__closeRequests.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__closeRequests), [["close-guarded"]]);
  await host.invoke("cancel_job", { jobId: "close-guarded" });
  await waitForJob("close-guarded", (job) => job.status === "cancelled");
});

test("a paced job is cancelled before its end and resumes to success", async () => {
  await startJob("paced");
  await waitForJob("paced", (job) => job.validTicks >= 300);
  await host.invoke("cancel_job", { jobId: "paced" });
  const cancelled = await waitForJob("paced", (job) => job.status !== "running");
  assert.equal(cancelled.status, "cancelled");
  assert.ok(cancelled.validTicks < 1200, `${cancelled.validTicks} ticks`);
  assert.equal(cancelled.resumable, true);

  await startJobOnceFree("paced", "resume");
  const resumed = await waitForJob("paced", (job) => job.status !== "running");
  assert.equal(resumed.status, "succeeded", resumed.lastError);
  assert.equal(resumed.validTicks, 1200);
});

test("a killed host leaves its job for the next host on the folder, which refuses a second host", async () => {
  await startJob("crashed");
  await waitForJob("crashed", (job) => job.validTicks >= 300);
  assert.equal((await host.kill()).signal, "SIGKILL");

  host = await host.restart(); // at full speed
  const refused = await startTestHost({ dataDir: host.dataDir }).then(
    () => assert.fail("a second host started on a held folder"),
    (error) => error,
  );
  assert.equal(refused.exitCode, 1);
  assert.match(refused.stderr, new RegExp(`another 弥罗数据转换 process is already using ${host.dataDir}`));

  const report = await host.invoke("startup_recovery");
  assert.equal(report.interruptedJobs, 1);
  assert.ok(report.candidates.some((c) => c.jobId === "crashed"), JSON.stringify(report));
  const job = await host.invoke("get_job", { jobId: "crashed" });
  assert.equal(job.status, "interrupted");

  await openPage(host);
  await startJob("crashed", "resume");
  const resumed = await waitForJob("crashed", (j) => j.status !== "running");
  assert.equal(resumed.status, "succeeded", resumed.lastError);
});

test("shutdown_and_exit and a close with nothing running end the host with 0", async () => {
  // Slow enough that the run is still going whenever the shutdown reaches it; the stop
  // itself is prompt at any pace.
  host = await host.restart({ pace: 100 });
  await openPage(host);
  await startJob("shut-down");
  await waitForJob("shut-down", (job) => job.validTicks >= 100);
  assert.equal(await page.evaluate(() => window.__MIROK_HOST__.invoke("shutdown_and_exit", {})), null);
  assert.deepEqual(await host.exited, { code: 0, signal: null });

  host = await host.restart();
  assert.equal((await host.invoke("get_job", { jobId: "shut-down" })).status, "cancelled");
  assert.deepEqual(await host.requestClose(), { closed: true });
  assert.deepEqual(await host.exited, { code: 0, signal: null });
});
