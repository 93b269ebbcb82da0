import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openApp, startBrowser, startTestHost } from "./harness.mjs";

let host;
let chrome;
let app;
let work;
before(async () => {
  host = await startTestHost();
  chrome = await startBrowser();
  app = await openApp(chrome.browser, host);
  await app.page.locator(".mk-shell").waitFor();
  work = mkdtempSync(join(tmpdir(), "mirok-job-run-"));
});
after(async () => {
  await app?.context.close();
  await chrome?.stop();
  await host?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

// A small tick file and its profile, as the pages would pick them.
function writeInputs() {
  const rows = ["Time,Bid,Ask,Volume"];
  let t = Date.UTC(2024, 0, 2);
  for (let i = 0; i < 2000; i++) {
    t += 700;
    const d = new Date(t);
    const stamp = `${d.getUTCFullYear()}.${String(d.getUTCMonth() + 1).padStart(2, "0")}.${String(d.getUTCDate()).padStart(2, "0")} ` +
      `${d.toISOString().slice(11, 19)}.${String(d.getUTCMilliseconds()).padStart(3, "0")}`;
    const bid = 1.1 + (i % 50) / 100000;
    rows.push(`${stamp},${bid.toFixed(5)},${(bid + 0.00012).toFixed(5)},1`);
  }
  writeFileSync(join(work, "EURUSD.csv"), rows.join("\n") + "\n");
  const profile = {
    profileVersion: 1, id: "browser-test", encoding: "UTF-8", bom: false, delimiter: ",",
    header: ["Time", "Bid", "Ask", "Volume"],
    mapping: { timestamp: "Time", bid: "Bid", ask: "Ask", volume: "Volume" },
    timestampFormat: "yyyy.MM.dd HH:mm:ss.SSS", sourceTimezone: "UTC", daylightSavingTime: false,
    ordering: "ascending", decimalSeparator: ".",
  };
  writeFileSync(join(work, "profile.json"), JSON.stringify(profile));
}

test("a job started from the page reports on its channel and as global events, in the same order", async () => {
  writeInputs();
  const request = {
    id: "browser-run", input: join(work, "EURUSD.csv"), profile: join(work, "profile.json"),
    outputDir: join(work, "out"), symbol: "EURUSD", currency: "USD", digits: 5,
    fxtTimeframes: ["H1"], hstTimeframes: ["M1"], settings: {},
  };
  const outcome = await app.page.evaluate(async (request) => {
    const bridge = window.__MIROK_HOST__;
    const onChannel = [];
    const onEvent = [];
    await bridge.listen("mirok-converter-job-notification", (e) => onEvent.push(e.payload));
    const created = await bridge.invoke("create_job", { request });
    let finished;
    const done = new Promise((resolve) => (finished = resolve));
    const channel = bridge.createChannel((m) => {
      onChannel.push(m);
      if (m.type === "terminal") finished();
    });
    const started = await bridge.invoke("start_job", { jobId: created.id, mode: "fresh", onEvent: channel });
    await done;
    const kinds = (list) => list.map((m) => m.type);
    return {
      started: started.status,
      channel: kinds(onChannel),
      events: kinds(onEvent),
      final: onChannel.at(-1).job.status,
      progress: onChannel.filter((m) => m.type === "progress"),
    };
  }, request);
  assert.equal(outcome.started, "running");
  assert.equal(outcome.channel[0], "state");
  assert.equal(outcome.channel.at(-1), "terminal");
  assert.ok(outcome.channel.slice(1, -1).every((k) => k === "progress"), outcome.channel.join());
  assert.equal(outcome.final, "succeeded");
  // Every global event of the run has already arrived before its channel's terminal message.
  assert.deepEqual(outcome.events, outcome.channel);
  // The stage's members stand beside `progress`, which holds the run's four counters.
  for (const message of outcome.progress) {
    assert.deepEqual(Object.keys(message), [
      "type", "jobId", "progress", "stage", "stageCompletedBytes", "stageTotalBytes", "stageCompletedItems",
      "stageTotalItems", "currentOutput", "elapsedMillis", "recordsPerSecond",
    ]);
    assert.deepEqual(Object.keys(message.progress), ["validTicks", "skippedRows", "bytesRead", "inputBytes"]);
  }
  assert.equal(outcome.progress.at(-1).progress.validTicks, 2000);
});
