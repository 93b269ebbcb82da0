import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { request } from "node:http";
import { eventually, openApp, startBrowser, startTestHost } from "./harness.mjs";

let host;
let chrome;
let app;
before(async () => {
  host = await startTestHost();
  chrome = await startBrowser();
  app = await openApp(chrome.browser, host);
  await app.page.locator(".mk-shell").waitFor();
});
after(async () => {
  await app?.context.close();
  await chrome?.stop();
  await host?.stop();
});

const invoke = (cmd, args) =>
  app.page.evaluate(
    ([c, a]) => window.__MIROK_HOST__.invoke(c, a).then((value) => ({ value }), (error) => ({ error })),
    [cmd, args],
  );

describe("command bridge", () => {
  test("a command round trip answers its value; an unknown name the shell's text", async () => {
    const info = await invoke("app_info", {});
    assert.equal(info.value.name, "弥罗数据转换");
    assert.equal(info.value.version, "0.11.9");
    assert.equal(info.value.maxConcurrency, 2);
    assert.deepEqual(await invoke("App_info", {}), { error: "command App_info not found" });
    assert.deepEqual(await invoke("list_jobs", {}), { value: [] });
  });

  test("events and a burst of channel messages reach the page in the order sent", async () => {
    const channelId = await app.page.evaluate(() => {
      window.__received = { channel: [], events: [] };
      window.__MIROK_HOST__.listen("mirok-test-event", (e) => window.__received.events.push(e.payload));
      return window.__MIROK_HOST__.createChannel((m) => window.__received.channel.push(m)).channelId;
    });
    const messages = Array.from({ length: 300 }, (_, i) => ({ seq: i, text: `消息 ${i}\n` }));
    const events = Array.from({ length: 20 }, (_, i) => ({ event: "mirok-test-event", payload: { seq: i } }));
    await host.call("/__test/emit", { events, channel: channelId, messages });
    await app.page.waitForFunction(() => window.__received.channel.length === 300 && window.__received.events.length === 20);
    const received = await app.page.evaluate(() => window.__received);
    assert.deepEqual(received.channel, messages);
    assert.deepEqual(received.events, events.map((e) => e.payload));
  });

  test("dialogs take the answers the test queued; a cancelled chooser answers null", async () => {
    await host.call("/__test/dialog-answers", { open: ["/data/EURUSD.csv", ["/a.csv", "/b.csv"]], save: ["/out/merged.csv"], message: [false] });
    assert.deepEqual(await invoke("plugin:dialog|open", { options: { filters: [{ name: "CSV 行情数据", extensions: ["csv", "txt"] }] } }), { value: "/data/EURUSD.csv" });
    assert.deepEqual(await invoke("plugin:dialog|open", { options: { multiple: true } }), { value: ["/a.csv", "/b.csv"] });
    assert.deepEqual(await invoke("plugin:dialog|save", { options: { defaultPath: "merged-history.csv" } }), { value: "/out/merged.csv" });
    assert.deepEqual(await invoke("plugin:dialog|message", { message: "继续？", buttons: "OkCancel" }), { value: false });
    assert.deepEqual(await invoke("plugin:dialog|open", { options: {} }), { value: null });
  });

  test("the opener takes web and mail addresses only; reveal calls are recorded", async () => {
    assert.deepEqual(await invoke("plugin:opener|open_url", { url: "https://example.com/docs" }), { value: null });
    assert.deepEqual(await invoke("plugin:opener|open_url", { url: "mailto:support@example.com" }), { value: null });
    assert.match((await invoke("plugin:opener|open_url", { url: "file:///etc/passwd" })).error, /does not open/);
    assert.deepEqual(await invoke("plugin:opener|reveal_item_in_dir", { paths: ["/data/out/EURUSD.fxt"] }), { value: null });
    // A plain click on an outside link goes to the opener; the page stays.
    await app.page.evaluate(() => {
      const a = document.createElement("a");
      a.href = "https://example.org/";
      a.id = "outside";
      a.textContent = "outside";
      document.body.appendChild(a);
    });
    await app.page.click("#outside");
    const calls = await eventually(async () => {
      const now = await host.call("/__test/opener-calls");
      return now.openUrl.length === 3 && now;
    }, { what: "the outside link at the opener" });
    assert.equal(new URL(app.page.url()).origin, host.origin);
    assert.deepEqual(calls, {
      openUrl: ["https://example.com/docs", "mailto:support@example.com", "https://example.org/"],
      reveal: [["/data/out/EURUSD.fxt"]],
    });
  });

  test("bridge requests without the token, or for another host name, are refused", async () => {
    const response = await fetch(new URL("/__bridge/invoke", host.origin), { method: "POST", body: '{"cmd":"app_info"}' });
    assert.equal(response.status, 403);
    // A page elsewhere whose name was rebound to 127.0.0.1 sends its own name as Host.
    const port = new URL(host.origin).port;
    const status = await new Promise((resolve, reject) => {
      const req = request(
        { host: "127.0.0.1", port, path: "/index.html", headers: { Host: `attacker.example:${port}`, "X-Mirok-Token": host.token } },
        (res) => resolve(res.statusCode),
      );
      req.on("error", reject);
      req.end();
    });
    assert.equal(status, 403);
  });

  test("a body over the host's 16 MiB limit is answered 413, not dropped", async () => {
    const port = new URL(host.origin).port;
    const status = await new Promise((resolve, reject) => {
      const req = request(
        {
          host: "127.0.0.1", port, path: "/__bridge/invoke", method: "POST",
          headers: { "X-Mirok-Token": host.token, "Content-Length": 16 * 1024 * 1024 + 1 },
        },
        (res) => {
          resolve(res.statusCode);
          req.destroy();
        },
      );
      req.on("error", reject);
      req.write(Buffer.alloc(64 * 1024, "x"));
    });
    assert.equal(status, 413);
    assert.equal((await invoke("app_info", {})).value.name, "弥罗数据转换");
  });
});
