import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openApp, startBrowser, startTestHost } from "./harness.mjs";

// The settings workspace, once the shell has its first answers.
async function showSettings(page) {
  await page.locator("html[data-ready=true]").waitFor();
  await page.locator(".mk-nav-entry", { hasText: "设置" }).click();
  await page.locator(".mk-settings").waitFor();
}
import { signingKey, startUpdateServer } from "./update-server.mjs";

const key = signingKey();
const installer = (marker) => Buffer.from(`#!/bin/sh\necho "$@" > "${marker}"\nexit 0\n`);

let chrome;
let work;
before(async () => {
  chrome = await startBrowser();
  work = mkdtempSync(join(tmpdir(), "mirok-update-"));
});
after(async () => {
  await chrome?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function openSettings(host, preferences) {
  const app = await openApp(chrome.browser, host, { preferences });
  await showSettings(app.page);
  await app.page.locator(".mk-settings").waitFor();
  return app;
}

async function waitFor(check, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A conversion that the host's pace keeps running until it is cancelled.
async function startLongJob(page) {
  const rows = ["Time,Bid,Ask,Volume"];
  let t = Date.UTC(2024, 0, 2);
  for (let i = 0; i < 2000; i++) {
    t += 700;
    const d = new Date(t);
    const stamp = d.toISOString().replace("T", " ").replace("Z", "").replaceAll("-", ".");
    const bid = 1.1 + (i % 50) / 100000;
    rows.push(`${stamp},${bid.toFixed(5)},${(bid + 0.00012).toFixed(5)},1`);
  }
  writeFileSync(join(work, "EURUSD.csv"), rows.join("\n") + "\n");
  const profile = {
    profileVersion: 1, id: "update-test", encoding: "UTF-8", bom: false, delimiter: ",",
    header: ["Time", "Bid", "Ask", "Volume"],
    mapping: { timestamp: "Time", bid: "Bid", ask: "Ask", volume: "Volume" },
    timestampFormat: "yyyy.MM.dd HH:mm:ss.SSS", sourceTimezone: "UTC", daylightSavingTime: false,
    ordering: "ascending", decimalSeparator: ".",
  };
  writeFileSync(join(work, "profile.json"), JSON.stringify(profile));
  const request = {
    id: "update-blocker", input: join(work, "EURUSD.csv"), profile: join(work, "profile.json"),
    outputDir: join(work, "out"), symbol: "EURUSD", currency: "USD", digits: 5,
    // The host's pace holds a run only at its progress reports.
    fxtTimeframes: ["M1"], hstTimeframes: ["M1"], settings: { progressEveryRecords: 50 },
  };
  return page.evaluate(async (request) => {
    const bridge = window.__MIROK_HOST__;
    const created = await bridge.invoke("create_job", { request });
    const channel = bridge.createChannel(() => {});
    await bridge.invoke("start_job", { jobId: created.id, mode: "fresh", onEvent: channel });
    return created.id;
  }, request);
}

test("check, download with progress, install and hand-off against a loopback service", async () => {
  const marker = join(work, "installer-args");
  const relaunch = join(work, "relaunch-args");
  const release = {
    version: "0.12.0",
    body: Buffer.concat([installer(marker), Buffer.alloc(256 * 1024, 0x23)]),
    notes: "修复若干问题\n提升转换速度",
    chunks: 8,
    chunkDelayMs: 150,
  };
  const server = await startUpdateServer(key, () => release);
  const host = await startTestHost({
    args: ["--update-manifest-url", server.manifestUrl, "--update-public-key", key.publicBase64],
    env: { MIROK_TEST_APP_ARGS: relaunch },
  });
  // The automatic check finds the release and opens the dialog by itself, wherever the
  // user is.
  const app = await openApp(chrome.browser, host, { preferences: { autoCheckUpdates: true } });
  const { page } = app;
  try {
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("heading", { name: "发现新版本 0.12.0" }).waitFor();
    assert.match(await dialog.textContent(), /v0\.11\.9.*v0\.12\.0/);
    assert.equal(await dialog.locator(".mk-update-notes-body").textContent(), release.notes);

    await dialog.getByRole("button", { name: "下载更新" }).click();
    await dialog.getByText("正在下载安装包").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "关闭更新窗口" }).isDisabled(), true);
    const total = `${((release.body.length) / 1024).toFixed(1)} KB`;
    await page.waitForFunction(
      (total) => /\d.* \/ /.test(document.querySelector("[data-testid=update-transfer]")?.textContent ?? "") &&
        document.querySelector("[data-testid=update-transfer]").textContent.endsWith(total),
      total,
    );
    await dialog.getByText("安装包已验证").waitFor();
    assert.equal(await dialog.locator(".mk-update-percent").textContent(), "100%");

    await dialog.getByRole("button", { name: "安装并重新启动" }).click();
    assert.equal((await host.exited).code, 0);

    // The helper copy waited for the host to end, ran the verified installer and relaunched.
    const updates = join(host.dataDir, "state", "updates");
    const status = await waitFor(() => {
      const file = readdirSync(updates).find((f) => /^update-handoff-.*\.json$/.test(f));
      const record = file && JSON.parse(readFileSync(join(updates, file), "utf8"));
      return record?.state === "installer_succeeded" ? record : null;
    }, "the hand-off to finish");
    assert.equal(status.version, "0.12.0");
    assert.equal(status.exitCode, 0);
    assert.equal(readFileSync(marker, "utf8").trim(), "--update --passive");
    // The relaunched program creates the file before it writes its arguments into it.
    const relaunched = await waitFor(() => existsSync(relaunch) && readFileSync(relaunch, "utf8").trim(), "the relaunch");
    assert.equal(relaunched, "--update-relaunch-fallback");
  } finally {
    await app.context.close();
    await host.stop();
    await server.stop();
  }
});

test("a bad signature, a wrong size, a service that is down and install while a job runs", async () => {
  const good = { version: "0.12.0", body: installer(join(work, "unused")) };
  let release = { ...good, signature: signingKey().sign("0.12.0", "0".repeat(64)) };
  let server = await startUpdateServer(key, () => release);
  const host = await startTestHost({
    args: ["--update-manifest-url", server.manifestUrl, "--update-public-key", key.publicBase64],
    pace: 50,
  });
  const app = await openSettings(host, { autoCheckUpdates: false });
  const { page } = app;
  const dialog = page.getByRole("dialog");
  try {
    await page.locator("[data-section=updates]").click();
    const badge = page.getByTestId("update-badge");
    assert.equal(await badge.textContent(), "尚未检查");

    // A check that fails does not open the dialog; the section shows it, cleaned.
    await page.getByRole("button", { name: "立即检查更新" }).click();
    await page.waitForFunction(() => document.querySelector("[data-testid=update-badge]")?.textContent === "检查失败");
    assert.equal(await dialog.count(), 0);
    assert.equal(
      await page.locator(".mk-settings-stack .fui-MessageBar").textContent(),
      "update signature does not match a trusted key",
    );

    // A declared size the body does not have fails the download and offers it again.
    release = { ...good, fileSize: good.body.length + 7 };
    await page.getByRole("button", { name: "打开更新中心" }).click();
    await dialog.getByRole("button", { name: "重新检查" }).click();
    await dialog.getByRole("button", { name: "下载更新" }).click();
    await dialog.getByTestId("update-error").waitFor();
    assert.doesNotMatch(await dialog.getByTestId("update-error").textContent(), /UPDATE\./);
    assert.equal(await badge.textContent(), "下载未完成");
    await dialog.getByRole("button", { name: "下载更新" }).waitFor();

    // The service going away is a check failure with the network's text.
    await server.stop();
    await dialog.getByRole("button", { name: "重新检查" }).click();
    await page.waitForFunction(() => document.querySelector("[data-testid=update-badge]")?.textContent === "检查失败");
    assert.match(await dialog.getByTestId("update-error").textContent(), /Couldn't connect to server/);
    assert.equal(await dialog.getByRole("button", { name: "下载更新" }).count(), 0);

    // With the package downloaded and a conversion running, install waits for the task.
    release = good;
    server = await startUpdateServer(key, () => release, new URL(server.manifestUrl).port);
    await dialog.getByRole("button", { name: "重新检查" }).click();
    await dialog.getByRole("button", { name: "下载更新" }).click();
    await dialog.getByText("安装包已验证").waitFor();
    const install = dialog.getByRole("button", { name: "安装并重新启动" });
    assert.equal(await install.isEnabled(), true);
    const jobId = await startLongJob(page);
    await dialog.getByText("有 1 个转换、拆分或合并任务正在运行。可以先下载，但必须安全停止任务后才能安装。").waitFor();
    assert.equal(await install.isDisabled(), true);
    await page.evaluate((jobId) => window.__MIROK_HOST__.invoke("cancel_job", { jobId }), jobId);
    await dialog.getByText(/^有 1 个/).waitFor({ state: "detached", timeout: 30000 });
    assert.equal(await install.isEnabled(), true);
  } finally {
    await app.context.close();
    await host.stop();
    await server.stop();
  }
});

test("switching the automatic check on runs a check 1.8 s later", async () => {
  const server = await startUpdateServer(key, () => ({ version: "0.11.9", body: installer(join(work, "unused")) }));
  const host = await startTestHost({
    args: ["--update-manifest-url", server.manifestUrl, "--update-public-key", key.publicBase64],
  });
  const app = await openSettings(host, { autoCheckUpdates: false });
  const { page } = app;
  try {
    await page.locator("[data-section=updates]").click();
    const badge = page.getByTestId("update-badge");
    await page.waitForTimeout(2200);
    assert.equal(await badge.textContent(), "尚未检查");
    // Both ends of the delay are taken in the page: the switch's change event and the badge's answer.
    // A timer never fires early, so the lower bound holds however slowly the test machine runs.
    await page.evaluate(() => {
      document.addEventListener("change", () => { window.__switchedAt ??= performance.now(); }, true);
    });
    await page.getByLabel("启动软件时自动检查更新").check();
    const delay = await page.waitForFunction(() =>
      document.querySelector("[data-testid=update-badge]")?.textContent === "当前已是最新" &&
      performance.now() - window.__switchedAt);
    assert.ok((await delay.jsonValue()) >= 1700);
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.equal(await page.getByTestId("update-service-missing").count(), 0);
  } finally {
    await app.context.close();
    await host.stop();
    await server.stop();
  }
});

test("the version cells stack in a window at most 980 style pixels wide, the page zoom included", async () => {
  const server = await startUpdateServer(key, () => ({ version: "0.12.0", body: installer(join(work, "unused")) }));
  const host = await startTestHost({
    args: ["--update-manifest-url", server.manifestUrl, "--update-public-key", key.publicBase64],
  });
  try {
    for (const [uiScalePercent, stacked] of [[125, true], [100, false]]) {
      const app = await openApp(chrome.browser, host, { preferences: { autoCheckUpdates: true, uiScalePercent } });
      try {
        await app.page.setViewportSize({ width: 1200, height: 800 });
        const cells = app.page.getByRole("dialog").locator(".mk-update-version-cell");
        await cells.nth(1).waitFor();
        const [current, latest] = await cells.evaluateAll((els) => els.map((el) => el.getBoundingClientRect()));
        assert.equal(current.left === latest.left && latest.top > current.top, stacked, `at ${uiScalePercent}%`);
      } finally {
        await app.context.close();
      }
    }
  } finally {
    await host.stop();
    await server.stop();
  }
});
