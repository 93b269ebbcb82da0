import { describe, expect, it } from "vitest";
import {
  addFiles,
  buildMergeSpec,
  mergeProgressFraction,
  mergeProgressHint,
  mergeStageLabel,
  moveIncrement,
  orderText,
  queueFileCount,
  removeIncrement,
  replaceBase,
  type MergeFields,
} from "./rules";
import type { CsvMergeProgress, CsvMergeRun } from "./types";

const empty = { base: "", increments: [] as string[] };

describe("merge queue", () => {
  it.each([
    ["first file becomes the base", empty, ["/a.csv"], { base: "/a.csv", increments: [] }],
    ["the rest follow in order", empty, ["/a.csv", "/b.csv", "/c.csv"], { base: "/a.csv", increments: ["/b.csv", "/c.csv"] }],
    ["repeats are kept once", empty, ["/a.csv", "/b.csv", "/b.csv", "/a.csv"], { base: "/a.csv", increments: ["/b.csv"] }],
    ["the base is never an increment", { base: "/a.csv", increments: ["/b.csv"] }, ["/a.csv", "/c.csv", "/b.csv"], { base: "/a.csv", increments: ["/b.csv", "/c.csv"] }],
    ["nothing chosen changes nothing", { base: "/a.csv", increments: ["/b.csv"] }, [], { base: "/a.csv", increments: ["/b.csv"] }],
  ])("%s", (_, queue, paths, expected) => {
    expect(addFiles(queue, paths)).toEqual(expected);
  });

  it("replaces the base, dropping the old one and the new one from the increments", () => {
    expect(replaceBase({ base: "/a.csv", increments: ["/b.csv", "/c.csv"] }, "/c.csv")).toEqual({ base: "/c.csv", increments: ["/b.csv"] });
  });

  it("moves within the list and ignores moves past either end", () => {
    const q = { base: "/a", increments: ["/b", "/c", "/d"] };
    expect(moveIncrement(q, 1, -1).increments).toEqual(["/c", "/b", "/d"]);
    expect(moveIncrement(q, 1, 1).increments).toEqual(["/b", "/d", "/c"]);
    expect(moveIncrement(q, 0, -1)).toBe(q);
    expect(moveIncrement(q, 2, 1)).toBe(q);
    expect(removeIncrement(q, 1).increments).toEqual(["/b", "/d"]);
  });

  it("numbers rows with two digits and counts the base", () => {
    expect([2, 10, 12].map(orderText)).toEqual(["02", "10", "12"]);
    expect(queueFileCount(empty)).toBe(0);
    expect(queueFileCount({ base: "/a", increments: [] })).toBe(1);
  });
});

describe("merge spec", () => {
  const fields: MergeFields = { base: "/a.csv", increments: ["/b.csv"], profile: "/p.json", output: "/m.csv", overwrite: false, hashOutput: true };

  it("sends the queue in order with the fixed cadence and margin", () => {
    expect(buildMergeSpec(fields)).toEqual({
      spec: { inputs: ["/a.csv", "/b.csv"], profile: "/p.json", output: "/m.csv", overwrite: false, hashOutput: true, progressEveryRecords: 100000, diskSafetyRatio: 1.05 },
    });
  });

  it.each([
    [{ base: "" }, "请选择主数据、至少一个增量 CSV、格式模板和输出文件。"],
    [{ increments: [] }, "请选择主数据、至少一个增量 CSV、格式模板和输出文件。"],
    [{ profile: "" }, "请选择主数据、至少一个增量 CSV、格式模板和输出文件。"],
    [{ output: "" }, "请选择主数据、至少一个增量 CSV、格式模板和输出文件。"],
    [{ increments: ["/b.csv", "/a.csv"] }, "主数据不能同时作为增量数据重复选择。"],
  ])("refuses %o", (change, error) => {
    expect(buildMergeSpec({ ...fields, ...change })).toEqual({ error });
  });
});

// Loose builders: the rules also meet stages and gaps that the record types rule out.
const progress = (p: Record<string, unknown>) =>
  ({
  stage: "merging",
  recordsRead: 0,
  recordsWritten: 0,
  duplicatesRemoved: 0,
  bytesRead: 0,
  totalBytes: 100,
  currentInput: null,
  elapsedMillis: 0,
  ...p,
}) as unknown as CsvMergeProgress;
const run = (r: Record<string, unknown>) =>
  ({
  id: "csv-merge-1",
  status: "running",
  spec: {} as CsvMergeRun["spec"],
  progress: progress({}),
  report: null,
  error: null,
  resumable: false,
  startedUnixMillis: 1,
  finishedUnixMillis: null,
  ...r,
}) as unknown as CsvMergeRun;

describe("merge progress", () => {
  it.each([
    [null, 0],
    [run({ status: "succeeded", progress: null }), 1],
    [run({ progress: null }), 0],
    [run({ progress: progress({ totalBytes: 0, bytesRead: 5 }) }), 0],
    [run({ progress: progress({ stage: "preflight" }) }), 0.02],
    [run({ progress: progress({ bytesRead: 50 }) }), 0.36],
    [run({ progress: progress({ bytesRead: 150 }) }), 0.7],
    [run({ progress: progress({ stage: "verifying", bytesRead: 50 }) }), 0.84],
    [run({ progress: progress({ stage: "hashing", bytesRead: 50 }) }), 0.94],
    [run({ progress: progress({ stage: "finalizing" }) }), 0.99],
    [run({ progress: progress({ stage: "other" }) }), 0],
  ])("fraction of %o", (r, expected) => {
    expect(mergeProgressFraction(r)).toBeCloseTo(expected, 10);
  });

  it("labels stages", () => {
    expect(mergeStageLabel(null)).toBe("等待开始");
    expect(mergeStageLabel(run({ progress: progress({ stage: "hashing" }) }))).toBe("正在计算 SHA-256");
    expect(mergeStageLabel(run({ progress: progress({ stage: "x" }) }))).toBe("");
  });

  // An ended run's last progress still names the stage and the input it was in.
  it.each([
    ["running", null, "正在发布合并结果", "/in/2024-03.csv"],
    ["running", progress({ currentInput: null }), "正在流式合并", "等待输入文件"],
    ["succeeded", null, "CSV 合并完成", "已完成"],
    ["cancelled", null, "CSV 合并已安全停止", "已停止"],
    ["failed", null, "CSV 合并未完成", "失败"],
    ["interrupted", null, "CSV 合并未完成", "可恢复"],
  ])("a %s run's heading and progress hint", (status, p, heading, hint) => {
    const r = run({ status, progress: p ?? progress({ stage: "finalizing", currentInput: "/in/2024-03.csv" }) });
    expect([mergeStageLabel(r), mergeProgressHint(r)]).toEqual([heading, hint]);
  });
});
