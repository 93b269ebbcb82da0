import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { eventually, openApp, startBrowser, startTestHost } from "./harness.mjs";

// The settings workspace, once the shell has its first answers.
async function showSettings(page) {
  await page.locator("html[data-ready=true]").waitFor();
  await page.locator(".mk-nav-entry", { hasText: "设置" }).click();
  await page.locator(".mk-settings").waitFor();
}

let host;
let chrome;
let work;
before(async () => {
  host = await startTestHost();
  chrome = await startBrowser();
  work = mkdtempSync(join(tmpdir(), "mirok-settings-"));
});
after(async () => {
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function openSettings(options) {
  const app = await openApp(chrome.browser, host, options);
  await showSettings(app.page);
  await app.page.locator(".mk-library-entry").first().waitFor();
  return app;
}

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("mirok-converter-preferences-v1")));
const root = (page) =>
  page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    density: document.documentElement.dataset.density,
    zoom: document.documentElement.style.zoom,
    themeColor: document.querySelector('meta[name="theme-color"]').content,
  }));

test("every setting is stored at once, applies, and holds across a reload", async () => {
  // Nothing stored beforehand, so that the reload reads what the page wrote.
  const app = await openSettings();
  const { page } = app;
  try {
    const section = (id) => page.locator(`[data-section=${id}]`).click();
    const choice = (label) => page.locator(".mk-choice", { hasText: label });

    await section("appearance");
    await choice("深色").click();
    await choice("紧凑").click();
    await choice("110%").click();
    assert.deepEqual(await root(page), { theme: "dark", density: "compact", zoom: "1.1", themeColor: "#11161c" });
    assert.equal(await choice("深色").getAttribute("aria-pressed"), "true");
    await page.getByLabel("默认工作区").selectOption("merge");

    await section("defaults");
    const box = (group, tf) => page.getByRole("group", { name: group }).getByLabel(tf, { exact: true });
    await box("默认 FXT 周期", "H1").check();
    await box("默认 FXT 周期", "M1").uncheck();
    await box("默认 HST 周期", "MN1").uncheck();
    await page.getByLabel("默认生成 MT5 Tick CSV").check();
    const clear = page.getByRole("button", { name: "清除" });
    assert.equal(await clear.isDisabled(), true);
    await host.call("/__test/dialog-answers", { open: [join(work, "out")] });
    await page.getByRole("button", { name: "选择" }).click();
    await page.locator(`input[value="${join(work, "out")}"]`).waitFor();
    assert.equal(await clear.isEnabled(), true);

    await section("paths");
    assert.equal(await page.locator(`input[value="${join(work, "out")}"]`).count(), 1);
    const database = page.getByTestId("database-path");
    assert.equal(await database.textContent(), join(host.dataDir, "jobs.sqlite3"));
    await page.getByRole("button", { name: "打开位置" }).click();
    const revealed = await eventually(async () => (await host.call("/__test/opener-calls")).reveal.at(-1), { what: "the reveal" });
    assert.deepEqual(revealed, [join(host.dataDir, "jobs.sqlite3")]);

    await section("safety");
    await page.getByLabel("遇到坏行时").selectOption("skip");
    await page.getByLabel("FXT 输出方式").selectOption("split");
    await page.getByLabel("默认允许覆盖同名文件").check();
    await page.getByLabel("完成后校验文件完整性").check();

    const expected = {
      themeMode: "dark", density: "compact", uiScalePercent: 110, startupWorkspace: "merge",
      defaultProfilePath: "", defaultOutputDir: join(work, "out"),
      defaultFxtTimeframes: ["H1"], defaultHstTimeframes: ["M1", "M5", "M15", "M30", "H1", "H4", "D1", "W1"],
      defaultMt5TickCsv: true, defaultMt5BarCsv: false, defaultHashOutputs: true, defaultOverwrite: true,
      defaultErrorPolicy: "skip", defaultFxtOverflowPolicy: "split", autoCheckUpdates: true,
    };
    assert.deepEqual(await stored(page), expected);

    await page.reload();
    await page.locator("html[data-ready=true]").waitFor();
    // The startup workspace chosen above is the one the shell opens on.
    assert.equal(await page.locator(".mk-nav-entry[aria-current=page]").textContent(), "CSV 合并");
    await showSettings(page);
    assert.deepEqual(await page.evaluate(() => window.__firstPaintState), {
      theme: "dark", density: "compact", zoom: "1.1", colorScheme: "dark", themeColor: "#11161c",
    });
    assert.deepEqual(await stored(page), expected);
    await section("defaults");
    assert.equal(await box("默认 FXT 周期", "H1").isChecked(), true);
    assert.equal(await box("默认 FXT 周期", "M1").isChecked(), false);
    await page.getByRole("button", { name: "清除" }).click();
    assert.equal((await stored(page)).defaultOutputDir, "");

    // "跟随系统" follows the system's scheme while the page runs.
    await section("appearance");
    await choice("跟随系统").click();
    await app.page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    // In light, subtle buttons are drawn in the disabled grey: with nothing to clear, "清除"
    // must not look like a subtle button that can be used.
    await section("defaults");
    assert.equal(await clear.isDisabled(), true);
    const [shown, available] = await clear.evaluate((button) => {
      const probe = button.parentElement.appendChild(document.createElement("span"));
      probe.style.color = "var(--colorNeutralForeground2)";
      const colours = [getComputedStyle(button).color, getComputedStyle(probe).color];
      probe.remove();
      return colours;
    });
    assert.notEqual(shown, available);
    await app.page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  } finally {
    await app.context.close();
  }
});

test("a build without an update service never checks by itself and says so in one sentence", async () => {
  const app = await openSettings({ preferences: { autoCheckUpdates: false } });
  const { page } = app;
  const sentence = "此版本未配置更新服务，无法检查或安装更新。";
  try {
    await page.locator("[data-section=updates]").click();
    assert.equal(await page.getByTestId("current-version").textContent(), "v0.11.9");
    // The test host here has no update service: the section says so before any check.
    const badge = page.getByTestId("update-badge");
    assert.equal(await badge.textContent(), "未配置更新服务");
    assert.equal(await page.getByTestId("update-service-missing").textContent(), sentence);
    await page.getByLabel("启动软件时自动检查更新").check();
    await page.waitForTimeout(2200);
    assert.equal(await badge.textContent(), "未配置更新服务");
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.equal((await stored(page)).autoCheckUpdates, true);

    // A manual check answers the same sentence, in the section and in the update centre.
    await page.getByRole("button", { name: "立即检查更新" }).click();
    assert.equal(await page.getByTestId("update-service-missing").textContent(), sentence);
    assert.equal(await page.locator(".mk-settings-stack .fui-MessageBar").count(), 1);
    await page.getByRole("button", { name: "打开更新中心" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: "重新检查" }).click();
    assert.equal(await dialog.getByTestId("update-service-missing").textContent(), sentence);
    assert.equal(await dialog.getByTestId("update-error").count(), 0);
  } finally {
    await app.context.close();
  }
});

function writeProfileFixtures() {
  const rows = ["Time,Bid,Ask,Volume"];
  for (let i = 0; i < 200; i++) {
    const s = String(i % 60).padStart(2, "0");
    const m = String(Math.floor(i / 60)).padStart(2, "0");
    rows.push(`2024.01.02 10:${m}:${s}.000,1.10${String(i % 90).padStart(3, "0")},1.10${String((i % 90) + 5).padStart(3, "0")},1`);
  }
  writeFileSync(join(work, "ticks.csv"), rows.join("\n") + "\n");
  const profile = {
    profileVersion: 1, id: "my-ticks", encoding: "UTF-8", bom: false, delimiter: ",",
    header: ["Time", "Bid", "Ask", "Volume"],
    mapping: { timestamp: "Time", bid: "Bid", ask: "Ask", volume: "Volume" },
    timestampFormat: "yyyy.MM.dd HH:mm:ss.SSS", sourceTimezone: "UTC", daylightSavingTime: false,
    ordering: "ascending", decimalSeparator: ".",
  };
  writeFileSync(join(work, "my-ticks.json"), JSON.stringify(profile));
  writeFileSync(join(work, "my-ticks-shifted.json"), JSON.stringify({ ...profile, sourceTimezone: "UTC+02:00" }));
}

test("profile library: browse, default, import that asks before replacing, duplicate, export, delete, broken entries", async () => {
  writeProfileFixtures();
  const custom = join(host.dataDir, "profiles", "custom");
  mkdirSync(custom, { recursive: true });
  writeFileSync(join(custom, "broken.json"), "{ not json");
  const app = await openSettings({ preferences: { autoCheckUpdates: false } });
  const { page } = app;
  const entries = page.locator(".mk-library-entry");
  const entry = (id) => page.locator(`.mk-library-entry[data-profile-id="${id}"]`);
  const notice = page.locator(".mk-notice-bar .mk-bar-text");
  const error = page.locator(".mk-error-bar .mk-bar-text");
  const detail = page.locator(".mk-library-detail");
  const answer = (answers) => host.call("/__test/dialog-answers", answers);
  try {
    // Three built-in templates and the broken custom file beside them.
    assert.equal(await entries.count(), 4);
    assert.equal(await page.getByTestId("library-count").textContent(), "4 个模板");
    await entry("broken").click();
    assert.match(await detail.textContent(), /这个自定义格式模板无法读取，只能删除。/);
    assert.deepEqual(await detail.getByRole("button").allTextContents(), ["删除"]);
    // Nor is it offered as the default for new jobs.
    await page.locator("[data-section=defaults]").click();
    const options = await page.getByLabel("默认 CSV 格式模板").locator("option").allTextContents();
    assert.equal(options.length, 4);
    assert.ok(options.every((o) => !o.includes("无法读取")));
    await page.locator("[data-section=profiles]").click();

    const first = entries.first();
    await first.click();
    await detail.getByText("模板详情").waitFor();
    assert.equal(await detail.getByRole("button", { name: "删除" }).count(), 0);
    assert.equal(await detail.getByText("复制自定义模板").count(), 0);
    await detail.getByRole("button", { name: "设为默认" }).click();
    await first.getByText("当前默认").waitFor();
    const firstId = await first.getAttribute("data-profile-id");
    assert.ok((await stored(page)).defaultProfilePath.endsWith(`${firstId}.json`));
    assert.equal(await detail.getByRole("button", { name: "当前默认" }).isDisabled(), true);

    // A search that matches nothing empties the grid and keeps the detail.
    await page.getByLabel("搜索格式模板").fill("no such template");
    assert.equal(await page.getByTestId("library-count").textContent(), "0 个模板");
    assert.equal(await entries.count(), 0);
    await detail.getByText("模板详情").waitFor();
    await page.getByLabel("搜索格式模板").fill("");

    // Incomplete import is refused before any command; then a real import.
    await page.getByRole("button", { name: "预检并导入" }).click();
    assert.equal(await error.textContent(), "导入时必须选择模板 JSON、参考 CSV，并填写 0–10 的报价位数。");
    const chooseButtons = page.locator(".mk-library-import").getByRole("button", { name: "选择" });
    // One chooser at a time, each until its path shows: the answers are handed out in the
    // order the choosers reach the program.
    const choose = async (nth, path) => {
      await chooseButtons.nth(nth).click();
      await page.locator(".mk-library-import").locator(`input[value="${path}"]`).waitFor();
    };
    await answer({ open: [join(work, "my-ticks.json"), join(work, "ticks.csv")] });
    await choose(0, join(work, "my-ticks.json"));
    await choose(1, join(work, "ticks.csv"));
    // A digits box holding only "-" is refused like any other malformed entry, not sent as 0.
    const digits = page.locator(".mk-library-import").getByLabel("报价位数");
    await page.getByRole("button", { name: "关闭错误" }).click();
    await digits.press("ControlOrMeta+a");
    await digits.press("-");
    await page.getByRole("button", { name: "预检并导入" }).click();
    await error.getByText("导入时必须选择模板 JSON、参考 CSV，并填写 0–10 的报价位数。").waitFor();
    assert.equal(existsSync(join(custom, "my-ticks.json")), false);
    await digits.fill("5");
    await page.locator(".mk-library-import").getByLabel("显示名称").fill(" 我的行情 ");
    await page.getByRole("button", { name: "预检并导入" }).click();
    await notice.getByText("格式模板导入并预检通过：我的行情").waitFor();
    await detail.getByText("UTC", { exact: true }).waitFor();

    // The same id again: the user is asked, and only a yes replaces it.
    await answer({ open: [join(work, "my-ticks-shifted.json"), join(work, "ticks.csv")], message: [false] });
    await choose(0, join(work, "my-ticks-shifted.json"));
    await choose(1, join(work, "ticks.csv"));
    await page.getByRole("button", { name: "预检并导入" }).click();
    await page.getByRole("button", { name: "预检并导入" }).and(page.locator(":enabled")).waitFor();
    assert.equal(await detail.getByText("UTC", { exact: true }).count(), 1);
    await answer({ message: [true] });
    await page.getByRole("button", { name: "预检并导入" }).click();
    await notice.getByText("格式模板导入并预检通过：").waitFor();
    await detail.getByText("UTC+02:00", { exact: true }).waitFor();
    assert.equal(JSON.parse(readFileSync(join(custom, "my-ticks.json"), "utf8")).sourceTimezone, "UTC+02:00");
    assert.equal(await entry("my-ticks").count(), 1);

    // Duplicate: an empty id is refused; a name of blanks sends no label.
    await detail.getByRole("button", { name: "复制模板" }).click();
    assert.equal(await error.textContent(), "请填写新的模板 ID。");
    await detail.getByLabel("新模板 ID").fill("my-ticks-copy");
    await detail.getByLabel("显示名称").fill("   ");
    await detail.getByRole("button", { name: "复制模板" }).click();
    await notice.getByText(/^已复制格式模板：/).waitFor();
    await entry("my-ticks-copy").and(page.locator("[aria-current]")).waitFor();

    // Export: a cancelled save sends nothing; a chosen path gets the profile.
    const noticeBefore = await notice.textContent();
    await detail.getByRole("button", { name: "导出 JSON" }).click();
    await detail.getByRole("button", { name: "导出 JSON" }).and(page.locator(":enabled")).waitFor();
    assert.equal(await notice.textContent(), noticeBefore);
    const destination = join(work, "exported.json");
    await answer({ save: [destination] });
    await detail.getByRole("button", { name: "导出 JSON" }).click();
    await notice.getByText(`格式模板已导出到 ${destination}`).waitFor();
    assert.equal(JSON.parse(readFileSync(destination, "utf8")).id, "my-ticks-copy");

    // Deleting the default clears it and the selection falls back to the first entry.
    await detail.getByRole("button", { name: "设为默认" }).click();
    await answer({ message: [true] });
    await detail.getByRole("button", { name: "删除" }).click();
    await notice.getByText(/^已删除格式模板：/).waitFor();
    assert.equal(await entry("my-ticks-copy").count(), 0);
    assert.equal((await stored(page)).defaultProfilePath, "");
    assert.equal(await entries.first().getAttribute("aria-current"), "true");

    // The broken file can be deleted too.
    await entry("broken").click();
    await answer({ message: [true] });
    await detail.getByRole("button", { name: "删除" }).click();
    await notice.getByText(/^已删除格式模板：无法读取/).waitFor();
    assert.equal(existsSync(join(custom, "broken.json")), false);
  } finally {
    await app.context.close();
  }
});

test("a stored default profile that is gone or unreadable shows as such, never as a blank choice", async () => {
  const custom = join(host.dataDir, "profiles", "custom");
  mkdirSync(custom, { recursive: true });
  writeFileSync(join(custom, "unreadable.json"), "{ not json");
  try {
    const listed = await host.invoke("list_custom_profiles", {});
    const broken = listed.find((p) => p.id === "unreadable");
    for (const [path, shown] of [
      [join(custom, "gone.json"), "自动使用第一个可用模板"],
      [broken.path, broken.label],
    ]) {
      const app = await openSettings({ preferences: { autoCheckUpdates: false, defaultProfilePath: path } });
      try {
        await app.page.locator("[data-section=defaults]").click();
        const choice = app.page.getByLabel("默认 CSV 格式模板");
        assert.equal(await choice.evaluate((s) => s.selectedOptions[0]?.textContent ?? ""), shown);
      } finally {
        await app.context.close();
      }
    }
    assert.match(broken.label, /无法读取/);
  } finally {
    rmSync(join(custom, "unreadable.json"), { force: true });
  }
});
