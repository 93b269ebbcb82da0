// The job list, the job detail and the verification card on real jobs run by the program.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { openApp, startBrowser, startTestHost } from "./harness.mjs";
import { jobRequest, writeProfile, writeTickCsv } from "./job-fixtures.mjs";

// Slow enough that a stop lands in the middle of a 3,000-row file.
const PACE = 600;

let host;
let chrome;
let app;
let page;
let work;
let input;
let profile;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "mirok-job-pages-"));
  input = writeTickCsv(work, "EURUSD.csv", 3000);
  profile = writeProfile(work);
  host = await startTestHost({ pace: PACE });
  chrome = await startBrowser();
  app = await openApp(chrome.browser, host);
  page = app.page;
  await page.getByRole("button", { name: "刷新任务" }).waitFor();
});
after(async () => {
  await app?.context.close();
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

const item = (id) => page.locator(`.job-list-item[data-job-id="${id}"]`);
const detail = () => page.locator(".job-detail");
const button = (name) => detail().getByRole("button", { name, exact: true });

async function actionLabels() {
  return detail().locator(".job-actions button").allTextContents();
}

// A job created through the program's own command, then listed by the page's refresh.
async function createJob(id, fields = {}) {
  const job = await host.invoke("create_job", { request: jobRequest({ id, input, profile, outputDir: join(work, id), ...fields }) });
  await page.getByRole("button", { name: "刷新任务" }).click();
  await item(id).click();
  await page.locator(`.job-detail[data-job-id="${id}"]`).waitFor();
  return job;
}

async function until(check, timeout = 10_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value || Date.now() > end) return value;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function waitForBadge(id, label, timeout = 30_000) {
  await item(id).locator(".job-status-badge", { hasText: label }).waitFor({ timeout });
}

// The shell's notice once it reads `text`: the text, and the bar's colour as "success",
// "warning" or the colour itself.
async function notice(text) {
  const bar = page.locator(".mk-notice-bar", { hasText: text });
  await bar.waitFor();
  const tone = await bar.evaluate((el) => {
    const probe = el.parentElement.appendChild(document.createElement("div"));
    const colour = (token) => ((probe.style.background = `var(${token})`), getComputedStyle(probe).backgroundColor);
    const tones = { success: colour("--mk-success-soft"), warning: colour("--mk-warning-soft") };
    probe.remove();
    const background = getComputedStyle(el).backgroundColor;
    return Object.keys(tones).find((k) => tones[k] === background) ?? background;
  });
  return [await bar.innerText(), tone];
}

// Every text a selector showed while the page ran, in order, without repeats.
async function recordTexts(selector) {
  await page.evaluate((selector) => {
    const seen = (window.__seen ??= {});
    const list = (seen[selector] = []);
    const take = () => {
      for (const el of document.querySelectorAll(selector)) {
        const text = el.textContent ?? "";
        if (text && list.at(-1) !== text) list.push(text);
      }
    };
    new MutationObserver(take).observe(document.body, { childList: true, subtree: true, characterData: true });
    take();
  }, selector);
  return () => page.evaluate((selector) => window.__seen[selector], selector);
}

// The committed output files below a job's output folder, by relative path, without reports.
function outputBytes(dir) {
  const files = {};
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const path = join(d, name);
      if (name.startsWith(".")) continue;
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.(fxt|hst|csv)$/i.test(name)) files[relative(dir, path)] = readFileSync(path);
    }
  };
  walk(dir);
  return files;
}

describe("a conversion watched from the list", { concurrency: false }, () => {
  test("a queued job, then converting, verifying and finalizing to a passed verification", async () => {
    await createJob("run-a");
    assert.equal(await detail().locator(".job-progress-heading").textContent(), "等待开始");
    assert.equal(await detail().locator(".job-progress-line").textContent(), "0 B / 等待预检");
    assert.equal(await detail().locator(".progress-percent").textContent(), "0.0%");
    assert.deepEqual(await actionLabels(), ["开始转换", "删除记录"]);

    const listLines = await recordTexts('.job-list-item[data-job-id="run-a"] .job-item-status');
    const headings = await recordTexts(".job-detail .job-progress-heading");
    await button("开始转换").click();
    await waitForBadge("run-a", "已完成");

    const lines = await listLines();
    assert.ok(lines.some((t) => /^\d+\.\d%/.test(t)), lines.join(" | "));
    assert.ok(lines.some((t) => t.startsWith("校验 ")), lines.join(" | "));
    assert.ok(lines.includes("正在发布"), lines.join(" | "));
    const seenHeadings = await headings();
    for (const expected of ["正在流式转换 CSV", "所有输出校验通过", "转换与校验已完成"]) {
      assert.ok(seenHeadings.includes(expected), seenHeadings.join(" | "));
    }
    assert.ok(seenHeadings.some((t) => /^正在校验( \d+ 个)?输出文件$/.test(t)), seenHeadings.join(" | "));

    const card = detail().locator(".verification-card.passed");
    await card.waitFor();
    assert.match(await card.textContent(), /输出写后验证通过/);
    assert.match(await card.textContent(), /文件完整性校验：已完成/);
    const bundle = JSON.parse(readFileSync(JSON.parse(readFileSync(join(work, "run-a", "报告", "EURUSD-conversion-report.json"), "utf8")).verificationReport, "utf8"));
    assert.match(await card.textContent(), new RegExp(`独立 Reader 已重新扫描 ${bundle.totalOutputs} 个`));
    assert.equal(await card.locator(".verification-output.ok").count(), bundle.totalOutputs);
    assert.deepEqual(await actionLabels(), ["查看报告", "删除记录"]);
    assert.equal(await item("run-a").locator(".job-item-footer").textContent(), "3,000 Tick刚刚");
  });

  test("the report and the verification report are revealed in the file manager", async () => {
    await item("run-a").click();
    // Each reveal is its own request: one press at a time keeps the recorded order.
    const reveals = async () => (await host.call("/__test/opener-calls")).reveal;
    const before = (await reveals()).length;
    const presses = [button("查看报告"), detail().getByRole("button", { name: "打开验证报告" }), detail().getByRole("button", { name: "打开", exact: true })];
    for (const [i, press] of presses.entries()) {
      await press.click();
      await until(async () => (await reveals()).length >= before + i + 1);
    }
    const reveal = (await reveals()).slice(before);
    const report = JSON.parse(readFileSync(join(work, "run-a", "报告", "EURUSD-conversion-report.json"), "utf8"));
    assert.deepEqual(reveal, [[join(work, "run-a", "报告", "EURUSD-conversion-report.json")], [report.verificationReport], [join(work, "run-a")]]);
  });

  test("stop, then resume from the checkpoint, gives the same output bytes", async () => {
    await createJob("run-b", { settings: { checkpointEveryRecords: 200, progressEveryRecords: 100 } });
    await button("开始转换").click();
    await waitForBadge("run-b", "转换中");
    await page.waitForFunction(() => {
      const line = document.querySelector('.job-list-item[data-job-id="run-b"] .job-item-status')?.textContent ?? "";
      return parseFloat(line) >= 15;
    });
    // The stop's notice gives way to the job's own update as soon as the run has stopped,
    // which on a busy machine can come before a poll would see it: watch the page for it.
    const stopNotice = "已请求安全停止 EURUSD，正在保存检查点";
    await page.evaluate((text) => {
      const seen = () => document.querySelector(".mk-notice-bar")?.textContent.includes(text);
      const observer = new MutationObserver(() => {
        if (seen()) { window.__stopNoticeSeen = true; observer.disconnect(); }
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    }, stopNotice);
    await button("安全停止").click();
    await page.waitForFunction(() => window.__stopNoticeSeen === true);
    await waitForBadge("run-b", "已取消");
    assert.deepEqual(await notice("状态已更新"), ["EURUSD 状态已更新", "warning"]);
    assert.equal(await detail().locator(".job-progress-heading").textContent(), "转换已停止");
    assert.equal(await detail().locator(".job-progress-line").textContent(), "任务已安全停止，可重新开始或删除记录");
    assert.deepEqual(await actionLabels(), ["从检查点继续", "重新开始", "删除记录"]);
    assert.match(await detail().locator(".job-metric").nth(3).textContent(), /断点恢复可用/);

    await button("从检查点继续").click();
    await waitForBadge("run-b", "已完成");
    assert.deepEqual(await notice("转换完成"), ["EURUSD 转换完成", "success"]);
    await detail().locator(".verification-card.passed").waitFor();
    assert.match(await detail().locator(".job-detail-sub").textContent(), /第 2 次执行/);
    const resumed = outputBytes(join(work, "run-b"));
    const whole = outputBytes(join(work, "run-a"));
    assert.deepEqual(Object.keys(resumed).sort(), Object.keys(whole).sort());
    for (const name of Object.keys(whole)) assert.ok(resumed[name].equals(whole[name]), name);
    const events = await detail().locator(".job-event b").allTextContents();
    assert.deepEqual(events.slice(-3), ["已请求安全停止", "转换已开始", "任务已创建"]);
  });

  test("a stopped job restarts from the beginning", async () => {
    // Progress every 100 records: the host's pace holds a run only at its progress reports.
    await createJob("run-c", { settings: { progressEveryRecords: 100 } });
    await button("开始转换").click();
    await waitForBadge("run-c", "转换中");
    await button("安全停止").click();
    await waitForBadge("run-c", "已取消");
    await button("重新开始").click();
    await waitForBadge("run-c", "已完成");
    assert.match(await detail().locator(".job-detail-sub").textContent(), /第 2 次执行/);
  });

  test("a start the program refuses shows its text in the error bar and changes nothing", async () => {
    await createJob("run-d");
    // Two presses before the first answer: the second start is the program's to refuse.
    await button("开始转换").evaluate((el) => {
      el.click();
      el.click();
    });
    await page.getByText("操作未完成").waitFor();
    await waitForBadge("run-d", "已完成");
  });
});

describe("deleting a job record", () => {
  test("a refused confirmation sends nothing; a confirmed one fades the entry out", async () => {
    await item("run-a").click();
    await host.call("/__test/dialog-answers", { message: [false] });
    const answered = page.waitForResponse((r) => (r.request().postData() ?? "").includes("plugin:dialog|message"));
    await button("删除记录").click();
    await answered;
    assert.equal(await item("run-a").count(), 1);
    assert.equal((await host.invoke("get_job", { jobId: "run-a" })).id, "run-a");

    // The fade lasts 170 ms: the page notes whether the entry ever carried is-removing.
    await page.evaluate(() => {
      const entry = document.querySelector('.job-list-item[data-job-id="run-a"]');
      window.__faded = false;
      new MutationObserver(() => (window.__faded ||= entry.classList.contains("is-removing"))).observe(entry, { attributes: true });
    });
    await host.call("/__test/dialog-answers", { message: [true] });
    await button("删除记录").click();
    await item("run-a").waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => window.__faded), true);
    await page.getByText("已删除任务记录：EURUSD").waitFor();
    assert.equal(await detail().count(), 0);
    await assert.rejects(host.invoke("get_job", { jobId: "run-a" }));
  });
});

describe("a failed job", () => {
  test("shows the error text, the failed figures and the recovery actions", async () => {
    const bad = writeTickCsv(work, "EURUSD-bad.csv", 600, { badRowAt: 590 });
    await createJob("run-f", { input: bad, settings: { preflightSampleBytes: 4096 } });
    await button("开始转换").click();
    await waitForBadge("run-f", "失败");
    assert.deepEqual(await notice("状态已更新"), ["EURUSD 状态已更新", "warning"]);
    const job = await host.invoke("get_job", { jobId: "run-f" });
    const bar = detail().locator(".job-error-bar");
    assert.match(await bar.textContent(), /^转换未完成/);
    assert.ok((await bar.textContent()).endsWith(job.lastError), await bar.textContent());
    assert.equal(await detail().locator(".job-progress-heading").textContent(), "转换未完成");
    assert.equal(await detail().locator(".progress-percent").textContent(), "失败");
    assert.equal(await detail().locator(".verification-card").count(), 0);
    const expected = job.resumable ? ["从检查点继续", "重新开始", "删除记录"] : ["重新开始", "删除记录"];
    assert.deepEqual(await actionLabels(), expected);
  });

  test("another job opens at its top, where its status and error show", async () => {
    const pane = page.locator(".mk-detail-pane");
    await page.setViewportSize({ width: 1280, height: 600 });
    await item("run-b").click();
    await page.locator('.job-detail[data-job-id="run-b"]').waitFor();
    await pane.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
    assert.ok((await pane.evaluate((el) => el.scrollTop)) > 0);
    await item("run-f").click();
    await page.locator('.job-detail[data-job-id="run-f"]').waitFor();
    assert.equal(await pane.evaluate((el) => el.scrollTop), 0);
    await page.setViewportSize({ width: 1280, height: 720 });
  });
});

describe("the verification card", () => {
  let reportPath;
  let verificationPath;
  let original;
  before(async () => {
    const job = await host.invoke("get_job", { jobId: "run-b" });
    reportPath = job.reportPath;
    verificationPath = JSON.parse(readFileSync(reportPath, "utf8")).verificationReport;
    original = readFileSync(verificationPath, "utf8");
  });
  after(() => writeFileSync(verificationPath, original));

  // The card loads each time it is shown: show another job, then the succeeded one again.
  async function reshow() {
    await item("run-c").click();
    await item("run-b").click();
  }

  test("shows its loading state while the reports are read", async () => {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route("**/__bridge/**", async (route) => {
      if ((route.request().postData() ?? "").includes("read_json_report")) await held;
      await route.continue();
    });
    await reshow();
    const loading = detail().locator(".verification-card.loading");
    await loading.waitFor();
    assert.match(await loading.textContent(), /正在读取写后验证报告/);
    release();
    await detail().locator(".verification-card.passed").waitFor();
    await page.unroute("**/__bridge/**");
  });

  test("a failed verification lists each failing output's errors", async () => {
    const bundle = JSON.parse(original);
    bundle.passed = false;
    bundle.outputs[0].passed = false;
    bundle.outputs[0].errorCount = 2;
    delete bundle.outputs[1].sha256;
    writeFileSync(verificationPath, JSON.stringify(bundle));
    await reshow();
    const card = detail().locator(".verification-card.failed");
    await card.waitFor();
    assert.match(await card.textContent(), /输出写后验证失败/);
    assert.match(await card.textContent(), /文件完整性校验：未计算/);
    assert.match(await card.textContent(), /SHA-256：未生成/);
    assert.equal(await card.locator(".verification-output.bad b").textContent(), "2 错误");
    assert.equal(await card.locator(".verification-output.ok").count(), bundle.outputs.length - 1);
  });

  test("a damaged or oversized report gives the warning bar with the program's text", async () => {
    writeFileSync(verificationPath, original.slice(0, 40));
    await reshow();
    const bar = detail().locator(".verification-unavailable");
    await bar.waitFor();
    assert.match(await bar.textContent(), /^验证报告不可用/);
    assert.ok((await bar.textContent()).length > "验证报告不可用".length);

    writeFileSync(verificationPath, " ".repeat(16 * 1024 * 1024) + original);
    await reshow();
    await bar.getByText("JSON report exceeds the 16 MiB desktop display limit").waitFor();
  });

  test("a conversion report without a verification report is from an older version", async () => {
    const report = readFileSync(reportPath, "utf8");
    const older = JSON.parse(report);
    delete older.verificationReport;
    writeFileSync(reportPath, JSON.stringify(older));
    try {
      await reshow();
      await detail().getByText("Error: 该任务由旧版本生成，没有阶段 5 写后验证报告。").waitFor();
    } finally {
      writeFileSync(reportPath, report);
    }
  });
});
