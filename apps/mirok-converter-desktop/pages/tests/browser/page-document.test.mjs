import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { openApp, startBrowser, startTestHost } from "./harness.mjs";

let host;
let chrome;
before(async () => {
  host = await startTestHost();
  chrome = await startBrowser();
});
after(async () => {
  await chrome?.stop();
  await host?.stop();
});

describe("page document", () => {
  const cases = [
    {
      name: "no stored record",
      preferences: undefined,
      expect: { theme: "light", density: "comfortable", zoom: "1", colorScheme: "light", themeColor: "#f5f7fa" },
    },
    {
      name: "stored dark, compact, 110 %",
      preferences: { themeMode: "dark", density: "compact", uiScalePercent: 110 },
      expect: { theme: "dark", density: "compact", zoom: "1.1", colorScheme: "dark", themeColor: "#11161c" },
    },
    {
      name: "system mode on a dark system",
      preferences: { themeMode: "system" },
      colorScheme: "dark",
      expect: { theme: "dark", density: "comfortable", zoom: "1", colorScheme: "dark", themeColor: "#11161c" },
    },
    {
      name: "system mode on a light system, scale as text",
      preferences: { themeMode: "system", uiScalePercent: "110" },
      expect: { theme: "light", density: "comfortable", zoom: "1", colorScheme: "light", themeColor: "#f5f7fa" },
    },
    {
      name: "unparsable record",
      preferences: "{not json",
      expect: { theme: "light", density: "comfortable", zoom: "", colorScheme: "", themeColor: "#f5f7fa" },
    },
  ];
  for (const c of cases) {
    test(`${c.name}: the stored appearance is on the root before the body is painted`, async () => {
      const { context, page } = await openApp(chrome.browser, host, c);
      try {
        assert.deepEqual(await page.evaluate(() => window.__firstPaintState), c.expect);
      } finally {
        await context.close();
      }
    });
  }

  test("the shell shows the product and the version answered through the bridge", async () => {
    const { context, page, errors } = await openApp(chrome.browser, host);
    try {
      await page.locator(".mk-shell").waitFor();
      assert.equal(await page.locator(".mk-brand-title").textContent(), "弥罗数据转换");
      assert.equal(await page.locator(".mk-status-version").textContent(), "v0.11.9");
      assert.equal(await page.title(), "弥罗数据转换");
      assert.equal(await page.evaluate(() => document.documentElement.dataset.ready), "true");
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  test("the tokens are declared and the dark set overrides the colours", async () => {
    const { context, page } = await openApp(chrome.browser, host, { preferences: { themeMode: "dark" } });
    try {
      const tokens = await page.evaluate(() => {
        const style = getComputedStyle(document.documentElement);
        const names = [...document.styleSheets]
          .flatMap((s) => [...s.cssRules])
          .filter((r) => r.selectorText === ":root")
          .flatMap((r) => [...r.style])
          .filter((n) => n.startsWith("--mk-"));
        return {
          count: new Set(names).size,
          canvas: style.getPropertyValue("--mk-canvas").trim(),
          space: style.getPropertyValue("--mk-space-4").trim(),
          background: getComputedStyle(document.body).backgroundColor,
        };
      });
      assert.deepEqual(tokens, { count: 50, canvas: "#11151a", space: "16px", background: "rgb(17, 21, 26)" });
    } finally {
      await context.close();
    }
  });

  test("the images are served as their decoded bytes", async () => {
    for (const name of ["app-mark.png", "favicon.ico"]) {
      const response = await fetch(new URL(`/${name}`, host.origin));
      assert.equal(response.status, 200);
      const served = Buffer.from(await response.arrayBuffer());
      assert.ok(served.equals(readFileSync(new URL(`../../public/${name}`, import.meta.url))), name);
    }
  });

  test("a script from another origin is blocked", async () => {
    const { context, page } = await openApp(chrome.browser, host);
    try {
      const blocked = await page.evaluate(
        () =>
          new Promise((resolve) => {
            document.addEventListener("securitypolicyviolation", (e) => resolve(e.blockedURI), { once: true });
            const script = document.createElement("script");
            script.src = "https://example.com/remote.js";
            document.head.appendChild(script);
            setTimeout(() => resolve(null), 2000);
          }),
      );
      assert.equal(blocked, "https://example.com/remote.js");
    } finally {
      await context.close();
    }
  });

  test("an inline script without its hash is blocked; inline styles are allowed", async () => {
    const { context, page } = await openApp(chrome.browser, host);
    try {
      await page.locator(".mk-shell").waitFor();
      const outcome = await page.evaluate(
        () =>
          new Promise((resolve) => {
            document.addEventListener("securitypolicyviolation", (e) => resolve({ blocked: e.effectiveDirective, ran: window.__injected === true }), { once: true });
            const script = document.createElement("script");
            script.textContent = "window.__injected = true;";
            document.head.appendChild(script);
            setTimeout(() => resolve({ blocked: null, ran: window.__injected === true }), 2000);
          }),
      );
      assert.deepEqual(outcome, { blocked: "script-src-elem", ran: false });
      const styled = await page.evaluate(() => {
        const div = document.createElement("div");
        div.setAttribute("style", "width: 123px");
        document.body.appendChild(div);
        return getComputedStyle(div).width;
      });
      assert.equal(styled, "123px");
    } finally {
      await context.close();
    }
  });
});
