// What the user sees rather than what the pages hold: the first paint's theme, the delete
// fade, figures, message bars, the settings header, disabled controls and the compact density,
// each read from the rendered page.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openApp, startBrowser, startTestHost } from "./harness.mjs";
import { jobRequest, writeProfile, writeTickCsv } from "./job-fixtures.mjs";

let host;
let chrome;
let work;
let input;
let profile;

before(async () => {
  work = mkdtempSync(join(tmpdir(), "mirok-page-appearance-"));
  input = writeTickCsv(work, "EURUSD.csv", 3000);
  profile = writeProfile(work);
  host = await startTestHost();
  chrome = await startBrowser();
});
after(async () => {
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function withApp(options, body) {
  const app = await openApp(chrome.browser, host, options);
  try {
    await app.page.getByRole("button", { name: "刷新任务" }).waitFor();
    return await body(app.page);
  } finally {
    await app.context.close();
  }
}

const navigate = (page, name) => page.getByRole("navigation", { name: "主要功能" }).getByRole("button", { name }).click();

// A job made through the program's own command and run to its end from the page.
async function runJob(page, id, fields = {}) {
  await host.invoke("create_job", { request: jobRequest({ id, input, profile, outputDir: join(work, id), ...fields }) });
  await page.getByRole("button", { name: "刷新任务" }).click();
  await page.locator(`.job-list-item[data-job-id="${id}"]`).click();
  await page.locator(".job-detail").getByRole("button", { name: "开始转换", exact: true }).click();
  await page.locator(`.job-list-item[data-job-id="${id}"] .job-status-badge`, { hasText: "已完成" }).waitFor({ timeout: 30_000 });
}

// Each element whose text the element's own clipping cuts: the text's box (the font's full
// height, commas' tails included) must lie inside the element, and nothing may be cut short.
function clippedTexts(page, selector) {
  return page.locator(selector).evaluateAll((elements) =>
    elements.flatMap((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      const text = range.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      const cut =
        text.top < box.top - 0.5 || text.bottom > box.bottom + 0.5 || el.scrollWidth > el.clientWidth;
      return cut ? [`${el.textContent} ${JSON.stringify({ text: [text.top, text.bottom], box: [box.top, box.bottom] })}`] : [];
    }),
  );
}

// The computed value of each [selector, property] row's first element.
const readStyles = (page, rows) =>
  page.evaluate((rows) => rows.map(([sel, prop]) => document.querySelector(sel) && getComputedStyle(document.querySelector(sel)).getPropertyValue(prop)), rows);

describe("the theme", () => {
  test("following a dark system is dark from the first paint to the ready shell", async () => {
    const app = await openApp(chrome.browser, host, { preferences: { themeMode: "system" }, colorScheme: "dark" });
    try {
      // Every value the root's data-theme took, on every change of the document from the
      // body's start (the head's start-up script has then set it; nothing is painted before).
      await app.context.addInitScript(() => {
        const seen = (window.__themesSeen = []);
        new MutationObserver(() => {
          if (document.body) seen.push(document.documentElement.getAttribute("data-theme"));
        }).observe(document, { subtree: true, childList: true, attributes: true });
      });
      const { page } = app;
      await page.reload();
      await page.getByRole("button", { name: "刷新任务" }).waitFor();
      const seen = await page.evaluate(() => window.__themesSeen);
      assert.ok(seen.length > 0);
      assert.deepEqual([...new Set(seen)], ["dark"], seen.join(" "));
    } finally {
      await app.context.close();
    }
  });
});

describe("the compact density", () => {
  // The spacing each page takes in the compact density, read from the rendered elements.
  const compact = {
    数据转换: [
      [".mk-topbar", "height", "48px"],
      [".mk-statusbar", "height", "26px"],
      [".mk-sidebar-heading", "min-height", "46px"],
      [".mk-sidebar-heading", "padding-top", "9px"],
      [".conversion-workbench-empty", "padding-top", "20px"],
      [".workbench-steps", "margin-top", "16px"],
      [".workbench-step", "min-height", "116px"],
      [".workbench-overview", "margin-top", "16px"],
      [".workbench-lower", "margin-top", "16px"],
    ],
    "CSV 拆分": [
      [".mk-module-heading", "padding-top", "18px"],
      [".mk-module-heading", "padding-bottom", "12px"],
      [".mk-module-body", "padding-top", "12px"],
      [".mk-module-body", "padding-bottom", "12px"],
      [".mk-module-commandbar", "height", "56px"],
    ],
    "CSV 合并": [
      [".mk-module-heading", "padding-top", "18px"],
      [".mk-module-body", "padding-bottom", "12px"],
      [".mk-module-commandbar", "height", "56px"],
    ],
    设置: [
      [".mk-settings-sidebar", "padding-top", "18px"],
      [".mk-settings-header", "height", "70px"],
      [".mk-settings-header", "padding-top", "12px"],
      [".mk-library", "padding-top", "16px"],
    ],
  };
  // Before any job exists, so the conversion workspace shows its workbench.
  test("every page that names a compact spacing takes it", async () => {
    await withApp({ preferences: { density: "compact" } }, async (page) => {
      for (const [workspace, rows] of Object.entries(compact)) {
        await navigate(page, workspace);
        await page.locator(rows[rows.length - 1][0]).first().waitFor();
        assert.deepEqual(await readStyles(page, rows), rows.map((r) => r[2]), workspace);
      }
    });
  });
});

// The job list and detail's spacing in the compact density.
const compactJobDetail = [
  [".job-list-item", "padding", "8px 10px"],
  [".job-item-footer", "margin-top", "6px"],
  [".job-detail", "padding", "16px 20px 22px"],
  [".job-metric", "min-height", "92px"],
  [".job-metric-value", "font-size", "22px"],
];

describe("job records", { concurrency: false }, () => {
  test("large figures keep their commas whole at both densities and every scale", async () => {
    for (const preferences of [{}, { density: "compact", uiScalePercent: 125 }, { uiScalePercent: 90 }]) {
      await withApp({ preferences }, async (page) => {
        if (!(await page.locator('.job-list-item[data-job-id="figures"]').count())) await runJob(page, "figures");
        await page.locator('.job-list-item[data-job-id="figures"]').click();
        await page.locator(".job-metric-value", { hasText: "3,000" }).waitFor();
        assert.deepEqual(await clippedTexts(page, ".job-metric-value"), [], JSON.stringify(preferences));
        if (preferences.density === "compact") {
          assert.deepEqual(await readStyles(page, compactJobDetail), compactJobDetail.map((r) => r[2]));
        }
      });
    }
  });

  test("a deleted entry is seen fading out, and only the list entry fades", async () => {
    await withApp({}, async (page) => {
      await runJob(page, "fade-a");
      await runJob(page, "fade-b", { symbol: "GBPUSD", input: writeTickCsv(work, "GBPUSD.csv", 300) });
      // The entry's opacity at each frame and 100 ms after it is marked, until it leaves.
      await page.evaluate(() => {
        const entry = document.querySelector('.job-list-item[data-job-id="fade-a"]');
        const samples = (window.__fadeSamples = []);
        const take = () => entry.isConnected && samples.push(Number(getComputedStyle(entry).opacity));
        const observer = new MutationObserver(() => {
          if (!entry.classList.contains("is-removing")) return;
          observer.disconnect();
          setTimeout(take, 100);
          const frame = () => take() && requestAnimationFrame(frame);
          requestAnimationFrame(frame);
        });
        observer.observe(entry, { attributes: true });
      });
      await page.locator('.job-list-item[data-job-id="fade-a"]').click();
      await host.call("/__test/dialog-answers", { message: [true] });
      await page.locator(".job-detail").getByRole("button", { name: "删除记录" }).click();
      await page.locator('.job-list-item[data-job-id="fade-a"]').waitFor({ state: "detached" });
      const samples = await page.evaluate(() => window.__fadeSamples);
      assert.ok(samples.length > 0 && Math.min(...samples) < 0.9, samples.join(" "));

      // A selected job the search hides from the list: its detail stays whole while it goes.
      await page.locator('.job-list-item[data-job-id="fade-b"]').click();
      await page.getByRole("searchbox").or(page.getByPlaceholder("搜索品种或任务编号")).first().fill("EURUSD");
      await page.locator('.job-list-item[data-job-id="fade-b"]').waitFor({ state: "detached" });
      await page.evaluate(() => {
        const detail = document.querySelector('.job-detail[data-job-id="fade-b"]');
        window.__detailFaded = false;
        new MutationObserver(() => (window.__detailFaded ||= detail.classList.contains("is-removing"))).observe(detail, { attributes: true });
      });
      await host.call("/__test/dialog-answers", { message: [true] });
      await page.locator(".job-detail").getByRole("button", { name: "删除记录" }).click();
      await page.getByText("已删除任务记录：GBPUSD").waitFor();
      assert.equal(await page.evaluate(() => window.__detailFaded), false);
    });
  });
});

// The contrast ratio of an element's text against the first opaque background behind it.
function textContrast(locator) {
  return locator.evaluate((el) => {
    const rgb = (text) => text.match(/[\d.]+/g).map(Number);
    const luminance = ([r, g, b]) => {
      const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    let back = el;
    while (back && (rgb(getComputedStyle(back).backgroundColor)[3] ?? 1) === 0) back = back.parentElement;
    const [a, b] = [luminance(rgb(getComputedStyle(el).color)), luminance(rgb(getComputedStyle(back ?? document.body).backgroundColor))];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  });
}

describe("bars, headers and controls", () => {
  test("a disabled button stays readable in both themes", async () => {
    for (const themeMode of ["light", "dark"]) {
      await withApp({ preferences: { themeMode } }, async (page) => {
        await navigate(page, "CSV 拆分");
        const preview = page.getByRole("button", { name: "预览输出计划" });
        assert.equal(await preview.isDisabled(), true);
        const ratio = await textContrast(preview);
        assert.ok(ratio >= 3, `${themeMode}: ${ratio.toFixed(2)}`);
      });
    }
  });

  test("a settings heading scrolled to shows below the header with room to spare", async () => {
    await withApp({ preferences: { uiScalePercent: 125 } }, async (page) => {
      await page.setViewportSize({ width: 1024, height: 640 });
      await navigate(page, "设置");
      await page.locator(".mk-library-group-title").first().waitFor();
      const gaps = await page.evaluate(() => {
        const header = document.querySelector(".mk-settings-header").getBoundingClientRect();
        return [...document.querySelectorAll(".mk-library-title, .mk-library-group-title")].map((title) => {
          title.scrollIntoView();
          const top = title.getBoundingClientRect().top;
          const shown = document.elementFromPoint(title.getBoundingClientRect().left + 2, top + 2) === title;
          return shown ? top - header.bottom : -1;
        });
      });
      assert.ok(gaps.every((gap) => gap >= 16), gaps.join(" "));
    });
  });

  test("a two-line refusal in the new-job dialog grows its bar instead of spilling over the form", async () => {
    await withApp({ preferences: { defaultOutputDir: work } }, async (page) => {
      await page.setViewportSize({ width: 1280, height: 720 });
      // The program's refusal of a profile whose timestamp format it does not read.
      const refusal =
        "invalid profile: unsupported timestamp format unixseconds; supported: yyyy.MM.dd HH:mm:ss.SSS, " +
        "yyyy-MM-dd HH:mm:ss.SSS, yyyy/MM/dd HH:mm:ss.SSS, yyyy.MM.dd HH:mm:ss, yyyy-MM-dd HH:mm:ss, " +
        "yyyy/MM/dd HH:mm:ss, yyyy-MM-dd'T'HH:mm:ss.SSS'Z', unixMillis, unixSeconds";
      await page.route("**/__bridge/**", async (route) => {
        if (!(route.request().postData() ?? "").includes('"create_job"')) return route.continue();
        return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: refusal }) });
      });
      const dialog = page.locator(".new-job-dialog");
      await page.getByRole("button", { name: "新建转换", exact: true }).first().click();
      await host.call("/__test/dialog-answers", { open: [input] });
      await dialog.getByRole("button", { name: "源 CSV选择", exact: true }).click();
      await host.call("/__test/dialog-answers", { open: [profile] });
      await dialog.getByRole("button", { name: "浏览其他" }).click();
      await dialog.getByText(/^已识别 EURUSD/).waitFor();
      await dialog.getByRole("button", { name: "仅创建任务" }).click();
      const bar = dialog.locator(".new-job-error");
      await bar.getByText(refusal).waitFor();
      const layout = await bar.evaluate((el) => ({
        bottom: el.getBoundingClientRect().bottom,
        height: el.clientHeight,
        content: el.scrollHeight,
        next: el.nextElementSibling.getBoundingClientRect().top,
      }));
      assert.ok(layout.content <= layout.height && layout.bottom <= layout.next, JSON.stringify(layout));
    });
  });
});

