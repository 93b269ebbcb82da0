import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { CsvMergeRun, CsvSplitRun, JobNotification, RecoveryReport } from "../bridge";
import { CommandRejection } from "../bridge";
import { job } from "../testing/records";
import type { Client } from "./deps";
import { startShell } from "./routing";
import { workableProfiles, withProfile } from "../areas/library/rules";
import { createAppStore } from "./store";
import { selectCloseIds } from "./selectors";

// A command client whose every operation refuses unless the test gives it.
function fakeClient(given: Partial<Record<keyof Client, (...args: never[]) => unknown>>): Client & { sent: string[] } {
  const sent: string[] = [];
  const target = { sent };
  return new Proxy(target, {
    get(_target, name: string) {
      if (name === "sent") return target.sent;
      return (...args: never[]) => {
        sent.push(name);
        const op = given[name as keyof Client];
        return op ? Promise.resolve().then(() => op(...args)) : Promise.reject(new CommandRejection(`${name} not expected`));
      };
    },
  }) as unknown as Client & { sent: string[] };
}

const progress = (jobId: string, stage: "converting" | "verifying", validTicks: number): JobNotification => ({
  type: "progress",
  jobId,
  progress: { validTicks, skippedRows: 1, bytesRead: 60, inputBytes: 100 },
  stage,
  stageCompletedBytes: 60,
  stageTotalBytes: 100,
  stageCompletedItems: 0,
  stageTotalItems: 0,
  currentOutput: null,
  elapsedMillis: 900,
  recordsPerSecond: 1234.5,
});

beforeEach(() => vi.useFakeTimers({ now: 50_000 }));
afterEach(() => vi.useRealTimers());

describe("the job notification handler", () => {
  const sequence: JobNotification[] = [
    { type: "state", job: job("j", { status: "running", createdUnixMillis: 5, symbol: "XAUUSD" }) },
    progress("j", "converting", 10),
    progress("j", "verifying", 20),
  ];

  test("each message handled twice (event and channel) gives the state of handling it once", () => {
    const once = createAppStore({ now: () => 7 });
    const twice = createAppStore({ now: () => 7 });
    for (const m of sequence) {
      once.getState().handleJobNotification(m);
      twice.getState().handleJobNotification(m);
      twice.getState().handleJobNotification(m);
    }
    const pick = (s: ReturnType<typeof once.getState>) => ({ jobs: s.jobs, runtimes: s.runtimes, speeds: s.speeds, notice: s.noticeText });
    expect(pick(twice.getState())).toEqual(pick(once.getState()));
    expect(once.getState().jobs).toHaveLength(1);
    expect(once.getState().jobs[0]).toMatchObject({ status: "running", validTicks: 20, skippedRows: 1, bytesRead: 60, updatedUnixMillis: 7 });
    expect(once.getState().runtimes.j.stage).toBe("verifying");
    expect(once.getState().speeds.j).toBe(0); // only a converting stage has a speed
  });

  // Only a success shows in green; any other end keeps its text under a warning.
  test.each([
    ["succeeded", "XAUUSD 转换完成", null],
    ["failed", "XAUUSD 状态已更新", "XAUUSD 状态已更新"],
    ["cancelled", "XAUUSD 状态已更新", "XAUUSD 状态已更新"],
  ] as const)("a terminal %s job gets its notice and loses its live speed and stage", (status, notice, warning) => {
    const store = createAppStore();
    store.setState({ noticeText: "XAUUSD 状态已更新", warningNotice: "XAUUSD 状态已更新" });
    for (const m of sequence) store.getState().handleJobNotification(m);
    store.getState().handleJobNotification({ type: "terminal", job: job("j", { status, symbol: "XAUUSD", createdUnixMillis: 5 }) });
    expect(store.getState()).toMatchObject({ noticeText: notice, warningNotice: warning, runtimes: {}, speeds: {} });
    expect(store.getState().jobs.map((j) => j.status)).toEqual([status]);
  });

  test("a persistence warning goes to the error bar; progress for an unknown job keeps the list", () => {
    const store = createAppStore();
    store.getState().handleJobNotification({ type: "persistence_warning", jobId: "j", message: "disk I/O error" });
    store.getState().handleJobNotification(progress("other", "converting", 3));
    expect(store.getState().errorText).toBe("任务 j 的历史记录写入异常: disk I/O error");
    expect(store.getState().jobs).toEqual([]);
    expect(store.getState().speeds.other).toBe(1234.5);
  });
});

describe("start-up", () => {
  const recovery: RecoveryReport = { interruptedJobs: 1, candidates: [] };
  const answers = {
    getAppInfo: () => ({ name: "弥罗数据转换", version: "0.11.9", databasePath: "/d/jobs.sqlite3", maxConcurrency: 2 }),
    listJobs: () => [job("a"), job("b")],
    getStartupRecovery: () => recovery,
    loadTemplates: () => ({ csvProfiles: [], symbolSpecs: [] }),
    onCloseRequested: () => () => {},
    onJobNotification: () => () => {},
    onFileDrag: () => () => {},
    getCurrentCsvMerge: () => null,
    getCurrentCsvSplit: () => null,
  };

  test("one failing load leaves the others shown and one error in the bar", async () => {
    const client = fakeClient({
      ...answers,
      getStartupRecovery: () => {
        throw new CommandRejection("SQLite error: database is locked");
      },
      loadTemplates: () => {
        throw new CommandRejection("读取自定义模板失败");
      },
    });
    const store = createAppStore({ client });
    const stop = startShell(store, client);
    await vi.runOnlyPendingTimersAsync();
    expect(store.getState()).toMatchObject({
      loading: false,
      appInfo: { version: "0.11.9" },
      selectedJobId: "a",
      recovery: null,
      errorText: "SQLite error: database is locked",
    });
    expect(store.getState().jobs.map((j) => j.id)).toEqual(["a", "b"]);
    stop();
  });

  test("while a job runs the list is polled every second; when none runs the polling stops", async () => {
    let polled = 0;
    let status: "running" | "succeeded" = "running";
    const client = fakeClient({
      ...answers,
      listJobs: () => {
        polled++;
        return [job("a", { status })];
      },
      listJobEvents: () => [],
    });
    const store = createAppStore({ client });
    const stop = startShell(store, client);
    await vi.advanceTimersByTimeAsync(0);
    expect(polled).toBe(2); // the start-up load, then the immediate refresh
    await vi.advanceTimersByTimeAsync(3_000);
    expect(polled).toBe(5);
    status = "succeeded";
    await vi.advanceTimersByTimeAsync(1_000);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(polled).toBe(6);
    stop();
  });
});

describe("file drops", () => {
  test.each([
    ["convert", ["/a.txt", "/b.CSV", "/c.csv"], { newJobOpen: true, newJobInput: "/b.CSV", fileDrop: null }],
    ["merge", ["/a.csv", "/b.csv"], { newJobOpen: false, fileDrop: { target: "merge", paths: ["/a.csv", "/b.csv"], id: 42 } }],
    ["split", ["/a.csv"], { fileDrop: { target: "split", paths: ["/a.csv"], id: 42 } }],
    ["settings", ["/a.csv"], { newJobOpen: false, fileDrop: null, errorText: null }],
    ["convert", ["/a.txt"], { newJobOpen: false, errorText: "请拖入 CSV 文件。其他格式不会加入当前任务。" }],
  ] as const)("on %s, dropping %j", (workspace, paths, expected) => {
    const store = createAppStore({ now: () => 42 });
    store.setState({ workspace, dragging: true });
    store.getState().drop(paths);
    expect(store.getState()).toMatchObject({ dragging: false, workspace, ...expected });
  });
});

test("the same files dropped twice in one millisecond reach the merge page twice, with two ids", () => {
  const store = createAppStore({ now: () => 42 });
  store.setState({ workspace: "merge" });
  store.getState().drop(["/a.csv", "/b.csv"]);
  const first = store.getState().fileDrop;
  store.getState().drop(["/a.csv", "/b.csv"]);
  expect(store.getState().fileDrop).toEqual({ target: "merge", paths: ["/a.csv", "/b.csv"], id: 43 });
  expect(first?.id).toBe(42);
});

describe("job actions", () => {
  test("deleting asks first; a refusal sends nothing; a running job is not offered at all", async () => {
    let confirmed = false;
    const marked: string[] = [];
    const client = fakeClient({ confirmMessage: () => confirmed, deleteJobRecord: () => null });
    const store = createAppStore({ client, markRemoving: (id) => marked.push(id) });
    store.setState({ jobs: [job("done", { status: "succeeded", symbol: "EURUSD" }), job("busy", { status: "running" })], selectedJobId: "done" });
    await store.getState().deleteJob("busy");
    await store.getState().deleteJob("done");
    expect(client.sent).toEqual(["confirmMessage"]);
    confirmed = true;
    const deleting = store.getState().deleteJob("done");
    await vi.advanceTimersByTimeAsync(169);
    expect(marked).toEqual(["done"]);
    expect(store.getState().jobs).toHaveLength(2); // still fading out
    await vi.advanceTimersByTimeAsync(1);
    await deleting;
    expect(store.getState()).toMatchObject({ selectedJobId: null, noticeText: "已删除任务记录：EURUSD" });
    expect(store.getState().jobs.map((j) => j.id)).toEqual(["busy"]);
  });

  test("creating a job selects it and may start it; a refused create reaches the dialog", async () => {
    const created = job("EURUSD-1", { createdUnixMillis: 9 });
    const client = fakeClient({ createJob: () => created, startJob: () => ({ ...created, status: "running" }) });
    const store = createAppStore({ client });
    store.setState({ newJobOpen: true, newJobInput: "/a.csv", errorText: "old" });
    await store.getState().createJob({} as never, true);
    expect(store.getState()).toMatchObject({ selectedJobId: "EURUSD-1", newJobOpen: false, newJobInput: "", errorText: null, noticeText: "任务 EURUSD-1 已创建" });
    expect(store.getState().jobs[0].status).toBe("running");
    const refusing = createAppStore({ client: fakeClient({}) });
    await expect(refusing.getState().createJob({} as never, false)).rejects.toEqual(new CommandRejection("createJob not expected"));
    expect(refusing.getState().errorText).toBeNull();
  });
});

describe("merge and split runs", () => {
  const mergeRun = (id: string, status: CsvMergeRun["status"] = "running") =>
    ({ id, status, progress: { recordsRead: 0 }, resumable: true, spec: { inputs: [] } }) as unknown as CsvMergeRun;
  const splitRun = (id: string, status: CsvSplitRun["status"]) =>
    ({ id, status, resumable: false, spec: { input: "/a.csv" } }) as unknown as CsvSplitRun;

  test("a merge progress message for another run changes nothing", () => {
    const store = createAppStore();
    store.setState({ mergeRun: mergeRun("m1") });
    const before = store.getState().mergeRun;
    store.getState().handleMergeEvent({ type: "progress", runId: "m2", progress: { recordsRead: 5 } as never });
    expect(store.getState().mergeRun).toBe(before);
    store.getState().handleMergeEvent({ type: "progress", runId: "m1", progress: { recordsRead: 5 } as never });
    expect(store.getState().mergeRun?.progress.recordsRead).toBe(5);
    store.getState().handleMergeEvent({ type: "terminal", run: mergeRun("m1", "cancelled") });
    expect(store.getState().noticeText).toBe("CSV 合并已安全停止");
  });

  test("starting a split while an ended run is held discards it first, and that stays even when the start fails", async () => {
    const client = fakeClient({ discardCsvSplit: () => null });
    const store = createAppStore({ client });
    store.setState({ splitRun: splitRun("s1", "failed"), workspace: "convert" });
    await expect(store.getState().startSplit({} as never)).rejects.toBeInstanceOf(CommandRejection);
    expect(client.sent).toEqual(["discardCsvSplit", "startCsvSplit"]);
    expect(store.getState()).toMatchObject({ splitRun: null, errorText: "startCsvSplit not expected", workspace: "convert" });
  });

  test.each([
    ["merge", "cancelCsvMerge", "已请求安全停止 CSV 合并，正在保存检查点"],
    ["split", "cancelCsvSplit", "已请求安全停止 CSV 拆分，正在保存检查点"],
  ] as const)("an accepted %s cancel shows its notice even when reading the run back fails", async (kind, cancel, notice) => {
    const client = fakeClient({ [cancel]: () => null });
    const store = createAppStore({ client });
    store.setState({ mergeRun: mergeRun("m1"), splitRun: splitRun("s1", "running"), errorText: null });
    await (kind === "merge" ? store.getState().cancelMerge() : store.getState().cancelSplit());
    expect(client.sent).toEqual([cancel, kind === "merge" ? "getCurrentCsvMerge" : "getCurrentCsvSplit"]);
    expect(store.getState()).toMatchObject({ noticeText: notice, errorText: null });
    expect(store.getState()[kind === "merge" ? "mergeRun" : "splitRun"]?.status).toBe("running");
  });

  // The run ended before the cancel's answer came, or the page learns of its end only by
  // reading it back: the notice says how it ended, not that a stop is being saved.
  test.each([
    ["merge", "terminal first", "CSV 合并已安全停止"],
    ["merge", "read back", "CSV 合并已安全停止"],
    ["split", "terminal first", "CSV 拆分已安全停止"],
    ["split", "read back", "CSV 拆分已安全停止"],
  ] as const)("a %s stopped with the %s keeps no notice of a stop under way", async (kind, road, notice) => {
    const ended = kind === "merge" ? mergeRun("r1", "cancelled") : splitRun("r1", "cancelled");
    let current = kind === "merge" ? mergeRun("r1") : splitRun("r1", "running");
    const client = fakeClient({
      cancelCsvMerge: () => (road === "terminal first" ? store.getState().handleMergeEvent({ type: "terminal", run: ended as CsvMergeRun }) : null),
      cancelCsvSplit: () => (road === "terminal first" ? store.getState().handleSplitEvent({ type: "terminal", run: ended as CsvSplitRun }) : null),
      getCurrentCsvMerge: () => current,
      getCurrentCsvSplit: () => current,
    });
    const store = createAppStore({ client });
    store.setState(kind === "merge" ? { mergeRun: current as CsvMergeRun } : { splitRun: current as CsvSplitRun });
    if (road === "terminal first") current = ended;
    await (kind === "merge" ? store.getState().cancelMerge() : store.getState().cancelSplit());
    if (road === "read back") {
      expect(store.getState().noticeText).toMatch(/^已请求安全停止/);
      current = ended;
      await (kind === "merge" ? store.getState().refreshMergeRun() : store.getState().refreshSplitRun());
    }
    expect(store.getState()).toMatchObject({ noticeText: notice, warningNotice: notice });
  });

  test("a started merge switches to the merge workspace; a refused one shows and passes the text on", async () => {
    const run = mergeRun("m9");
    const store = createAppStore({ client: fakeClient({ startCsvMerge: () => run }) });
    await expect(store.getState().startMerge({} as never)).resolves.toBe(run);
    expect(store.getState()).toMatchObject({ mergeRun: run, workspace: "merge" });
    const refusing = createAppStore({ client: fakeClient({}) });
    await expect(refusing.getState().startMerge({} as never)).rejects.toBeInstanceOf(CommandRejection);
    expect(refusing.getState().errorText).toBe("startCsvMerge not expected");
  });
});

describe("the close dialog", () => {
  test("lists what still runs and closes itself once nothing it named runs, unless stopping", async () => {
    const client = fakeClient({ listJobs: () => [job("a", { status: "running" })], listJobEvents: () => [], shutdownAndExit: () => null });
    const store = createAppStore({ client });
    store.setState({ jobs: [job("a", { status: "running" })], mergeRun: { id: "m", status: "running" } as CsvMergeRun });
    const stop = startShell(store, client);
    store.getState().openCloseDialog(["a", "m"]);
    store.getState().handleJobNotification({ type: "terminal", job: job("a", { status: "succeeded" }) });
    expect(store.getState().closeDialogOpen).toBe(true);
    expect(selectCloseIds(store.getState())).toEqual(["m"]);
    store.getState().handleMergeEvent({ type: "terminal", run: { id: "m", status: "cancelled" } as CsvMergeRun });
    expect(store.getState().closeDialogOpen).toBe(false);

    store.setState({ mergeRun: { id: "m", status: "running" } as CsvMergeRun });
    store.getState().openCloseDialog(["m"]);
    await store.getState().stopAndExit();
    store.getState().handleMergeEvent({ type: "terminal", run: { id: "m", status: "cancelled" } as CsvMergeRun });
    expect(store.getState()).toMatchObject({ closeDialogOpen: true, stopping: true });
    stop();
  });

  test("stopping cannot be dismissed, counts seconds, and a refused shutdown returns to open", async () => {
    let refuse = true;
    const client = fakeClient({
      shutdownAndExit: () => {
        if (refuse) throw new CommandRejection("shutdown already requested");
        return new Promise(() => {});
      },
    });
    const store = createAppStore({ client });
    store.getState().openCloseDialog(["a", "b"]);
    await store.getState().stopAndExit();
    expect(store.getState()).toMatchObject({ closeDialogOpen: true, stopping: false, errorText: "shutdown already requested" });
    refuse = false;
    void store.getState().stopAndExit();
    store.getState().closeCloseDialog();
    store.getState().tickStopSeconds();
    expect(store.getState()).toMatchObject({ closeDialogOpen: true, stopping: true, stopSeconds: 1 });
  });
});

test("the catalogue: a saved custom profile replaces its own entry at the end; broken ones are never offered", () => {
  const summary = (id: string, builtIn: boolean, loadError?: string) => ({ id, label: id, path: `/${id}`, encoding: "UTF-8", builtIn, loadError });
  const templates = { csvProfiles: [summary("x", true), summary("c", false), summary("d", false, "bad JSON")], symbolSpecs: [] };
  expect(withProfile(templates, summary("x", false)).csvProfiles.map((p) => [p.id, p.builtIn])).toEqual([
    ["x", true],
    ["c", false],
    ["d", false],
    ["x", false],
  ]);
  expect(withProfile(templates, summary("c", false)).csvProfiles.map((p) => p.id)).toEqual(["x", "d", "c"]);
  expect(workableProfiles(templates).map((p) => p.id)).toEqual(["x", "c"]);
});
