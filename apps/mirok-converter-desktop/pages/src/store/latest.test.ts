// The latest-request rule, then answers fed out of order where the pages use it: a start's
// answer after its channel has moved on, a read after the run ended, an older request's
// answer after a newer one's, an action during another.
import { beforeEach, describe, expect, it } from "vitest";
import type { CsvMergeRun, CsvSplitRun, JobEventRecord, UpdateCheckResult } from "../bridge";
import { installFakeHost, type FakeHost } from "../testing/fakeHost";
import { latestRequest } from "./latest";
import { createAppStore, type AppStore } from "./store";

describe("latest request", () => {
  // Each step: take a ticket (its name), or "drop"; then which tickets are still the latest.
  it.each([
    ["a single request", ["a"], ["a"]],
    ["a newer request overtakes an older one", ["a", "b"], ["b"]],
    ["a drop leaves no pending answer", ["a", "drop"], []],
    ["a request after a drop is the latest", ["a", "drop", "b"], ["b"]],
  ])("%s", (_, steps, expected) => {
    const kind = latestRequest();
    const tickets = new Map<string, ReturnType<typeof kind.take>>();
    for (const step of steps) {
      if (step === "drop") kind.drop();
      else tickets.set(step, kind.take());
    }
    expect([...tickets].filter(([, t]) => t.isLatest()).map(([name]) => name)).toEqual(expected);
  });

  it("keeps kinds apart", () => {
    const preview = latestRequest();
    const events = latestRequest();
    const p = preview.take();
    events.take();
    events.drop();
    expect(p.isLatest()).toBe(true);
  });
});

interface Waiting {
  cmd: string;
  resolve: (value: unknown) => void;
}

let fake: FakeHost;
let waiting: Waiting[];
let store: AppStore;
const s = () => store.getState();
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  waiting = [];
  fake = installFakeHost((cmd) => new Promise((resolve) => waiting.push({ cmd, resolve })));
  store = createAppStore();
});

// Answers the `nth` (from 0) of the still-waiting calls of `cmd`.
async function answer(cmd: string, value: unknown, nth = 0) {
  await settle();
  const calls = waiting.filter((w) => w.cmd === cmd);
  expect(calls.length, `${cmd} waiting`).toBeGreaterThan(nth);
  waiting.splice(waiting.indexOf(calls[nth]), 1);
  calls[nth].resolve(value);
  await settle();
}

const progress = (recordsRead: number) => ({ stage: "merging", recordsRead, bytesRead: recordsRead * 40, elapsedMillis: recordsRead });
const toolRun = (id: string, status: CsvMergeRun["status"], recordsRead = 0, resumable = false) =>
  ({ id, status, spec: { input: "/a.csv", inputs: ["/a.csv", "/b.csv"] }, progress: progress(recordsRead), resumable }) as unknown as CsvMergeRun &
    CsvSplitRun;

describe("a run's start answer never replaces a newer state of the run", () => {
  const tools = [
    ["merge start", "mergeRun", null, () => s().startMerge({} as never), "start_csv_merge"],
    ["merge resume", "mergeRun", toolRun("r1", "cancelled", 300, true), () => s().resumeMerge(), "start_csv_merge"],
    ["split start", "splitRun", null, () => s().startSplit({} as never), "start_csv_split"],
    ["split resume", "splitRun", toolRun("r1", "interrupted", 300, true), () => s().resumeSplit(), "start_csv_split"],
    ["split restart", "splitRun", toolRun("r1", "failed", 300, true), () => s().restartSplit(), "start_csv_split"],
  ] as const;
  // What the channel sends before the start answers (the run as it was at its start), and
  // what then shows.
  const orders = [
    ["the end", ["state", "progress", "terminal"], { status: "succeeded", recordsRead: 1000 }],
    ["progress", ["state", "progress"], { status: "running", recordsRead: 700 }],
    ["nothing", [], { status: "running", recordsRead: 300 }],
  ] as const;

  describe.each(tools)("%s", (_, key, held, act, cmd) => {
    it.each(orders)("with %s first", async (_order, messages, shown) => {
      store.setState({ [key]: held });
      const pending = act();
      await settle();
      const channel = fake.channels.at(-1)!;
      for (const type of messages) {
        if (type === "state") channel({ type, run: toolRun("r1", "running", 300) });
        if (type === "progress") channel({ type, runId: "r1", progress: progress(700) });
        if (type === "terminal") channel({ type, run: toolRun("r1", "succeeded", 1000) });
      }
      await answer(cmd, toolRun("r1", "running", 300));
      await pending;
      const run = s()[key];
      expect({ status: run?.status, recordsRead: run?.progress.recordsRead }).toEqual(shown);
    });
  });

  it("a read of the current run asked before the run ended does not bring it back", async () => {
    store.setState({ mergeRun: toolRun("r1", "running", 300) });
    const pending = s().cancelMerge();
    await answer("cancel_csv_merge", null);
    s().handleMergeEvent({ type: "terminal", run: toolRun("r1", "cancelled", 400, true) });
    await answer("current_csv_merge", toolRun("r1", "running", 350));
    await pending;
    expect(s().mergeRun?.status).toBe("cancelled");
  });
});

describe("only the latest request's answer is applied", () => {
  it("a new merge during a resume neither hides the run nor sets it aside", async () => {
    store.setState({ mergeRun: toolRun("r1", "cancelled", 300, true) });
    const pending = s().resumeMerge();
    s().resetMerge();
    await answer("start_csv_merge", toolRun("r1", "running", 300));
    await pending;
    expect(s()).toMatchObject({ mergeRun: { id: "r1", status: "running" }, mergeSetAsideId: null });
  });

  it("of two event reads for a job, the older answer landing last is dropped", async () => {
    const events = (kind: string) => [{ id: 1, jobId: "a", kind }] as unknown as JobEventRecord[];
    store.setState({ selectedJobId: "a" });
    const first = s().loadSelectedJobEvents();
    const second = s().loadSelectedJobEvents();
    await answer("list_job_events", events("succeeded"), 1);
    await answer("list_job_events", events("running"));
    await Promise.all([first, second]);
    expect(s().selectedJobEvents).toEqual(events("succeeded"));
  });

  it("a check firing during a download leaves the download and its dialog alone", async () => {
    const pkg = { version: "0.12.0", downloadUrl: "u", fileName: "p", fileSize: 1, sha256: "ab", signature: null };
    const result = { currentVersion: "0.11.9", latestVersion: "0.12.0", updateAvailable: true, package: pkg } as UpdateCheckResult;
    store.setState({ updateResult: result, updateStatus: "available", updateDialogOpen: true });
    const download = s().downloadUpdate();
    const check = s().checkForUpdates();
    expect(s()).toMatchObject({ updateStatus: "downloading", updateDialogOpen: true, updateResult: result });
    const downloaded = { version: "0.12.0", path: "/u/p" };
    await answer("converter_download_update", downloaded);
    await Promise.all([download, check]);
    expect(s()).toMatchObject({ updateStatus: "downloaded", updateDownloaded: downloaded });
    expect(fake.calls.map((c) => c.cmd)).not.toContain("converter_check_update");
  });
});
