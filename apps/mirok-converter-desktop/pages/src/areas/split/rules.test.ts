import { describe, expect, it, vi } from "vitest";
import { CommandRejection, rejectionText } from "../../bridge";
import { lastSegment } from "../csv-tools/format";
import {
  buildSplitSpec,
  millisToDate,
  partitionsText,
  previewLines,
  splitProgressFraction,
  splitStageLabel,
  splitTileHints,
  splitView,
  zoneOffsetSeconds,
  type SplitFields,
} from "./rules";
import type { CsvSplitProgress, CsvSplitRun } from "./types";

const fields: SplitFields = {
  source: "/d/EURUSD.csv",
  profile: "/p/mt5.json",
  outputDir: "/d/out",
  mode: "time_range",
  startDate: "2024-01-01",
  endDate: "2024-01-31",
  createYearDirectories: true,
  overwrite: false,
  hashOutputs: true,
};

const iso = (ms: number | null | undefined = null) => (ms === null ? null : new Date(ms).toISOString());

describe("split spec", () => {
  it.each([
    ["UTC+08:00", "2023-12-31T16:00:00.000Z", "2024-01-31T16:00:00.000Z"],
    ["UTC-05:00", "2024-01-01T05:00:00.000Z", "2024-02-01T05:00:00.000Z"],
    ["UTC", "2024-01-01T00:00:00.000Z", "2024-02-01T00:00:00.000Z"],
    ["UTC+05:30", "2023-12-31T18:30:00.000Z", "2024-01-31T18:30:00.000Z"],
  ])("range in %s", async (zone, start, end) => {
    const spec = await buildSplitSpec(fields, async () => zone);
    expect([iso(spec.rangeStartEpochMillis), iso(spec.rangeEndEpochMillis)]).toEqual([start, end]);
  });

  it("takes one whole day when both dates are equal", async () => {
    const spec = await buildSplitSpec({ ...fields, endDate: "2024-01-01" }, async () => "UTC+08:00");
    expect(spec.rangeEndEpochMillis! - spec.rangeStartEpochMillis!).toBe(86_400_000);
  });

  it("sends null range ends and the directory switch in the calendar modes, without reading the profile", async () => {
    const readZone = vi.fn(async () => "UTC");
    const spec = await buildSplitSpec({ ...fields, mode: "month", createYearDirectories: false }, readZone);
    expect(readZone).not.toHaveBeenCalled();
    expect(spec).toEqual({
      input: "/d/EURUSD.csv",
      profile: "/p/mt5.json",
      outputDir: "/d/out",
      mode: "month",
      rangeStartEpochMillis: null,
      rangeEndEpochMillis: null,
      createYearDirectories: false,
      overwrite: false,
      hashOutputs: true,
      progressEveryRecords: 100000,
      diskSafetyRatio: 1.05,
    });
  });

  it.each([
    [{ outputDir: "" }, "UTC", "Error: 请选择源 CSV、格式模板和输出目录。"],
    [{ mode: "year" as const, source: "" }, "UTC", "Error: 请选择源 CSV、格式模板和输出目录。"],
    [{ endDate: "" }, "UTC", "Error: 指定时间段模式需要填写开始日期和结束日期。"],
    [{ endDate: "2023-12-31" }, "UTC", "Error: 结束日期不能早于开始日期。"],
    [{}, "Asia/Shanghai", "Error: 不支持的源时区：Asia/Shanghai"],
    [{}, "UTC+8:00", "Error: 不支持的源时区：UTC+8:00"],
    [{ endDate: "2024-02-x1" }, "UTC", "Error: 日期无效：2024-02-x1"],
  ])("refuses %o under %s", async (change, zone, text) => {
    await expect(buildSplitSpec({ ...fields, ...change }, async () => zone).catch(rejectionText)).resolves.toBe(text);
  });

  it("passes a profile read's rejection text unchanged", async () => {
    const refused = buildSplitSpec(fields, () => Promise.reject(new CommandRejection("无法读取格式模板")));
    await expect(refused.catch(rejectionText)).resolves.toBe("无法读取格式模板");
  });

  it.each([
    ["UTC+08:00", 28800],
    ["UTC-05:00", -18000],
  ])("reads %s as %d seconds and restores the dates it was saved from", (zone, offset) => {
    expect(zoneOffsetSeconds(zone)).toBe(offset);
  });

  it("restores a saved range to the dates typed", () => {
    const start = Date.parse("2023-12-31T16:00:00Z");
    const end = Date.parse("2024-01-31T16:00:00Z");
    expect([millisToDate(start, 28800, false), millisToDate(end, 28800, true)]).toEqual(["2024-01-01", "2024-01-31"]);
  });
});

// Loose builders: the rules also meet stages and gaps that the record types rule out.
const progress = (p: Record<string, unknown>) =>
  ({
  stage: "splitting",
  recordsRead: 0,
  recordsWritten: 0,
  recordsSkipped: 0,
  bytesRead: 0,
  totalBytes: 0,
  completedPartitions: 0,
  totalPartitions: 0,
  currentPartition: null,
  currentOutput: null,
  elapsedMillis: 0,
  ...p,
}) as unknown as CsvSplitProgress;

const run = (r: Record<string, unknown>) =>
  ({
  id: "csv-split-1",
  status: "running",
  spec: {} as CsvSplitRun["spec"],
  progress: progress({}),
  report: null,
  error: null,
  resumable: false,
  startedUnixMillis: 1,
  finishedUnixMillis: null,
  ...r,
}) as unknown as CsvSplitRun;

describe("split progress", () => {
  it.each([
    [null, 0],
    [run({ status: "succeeded", progress: progress({ stage: "verifying" }) }), 1],
    [run({ progress: null }), 0],
    [run({ progress: progress({ stage: "preflight", bytesRead: 50, totalBytes: 100 }) }), 0.02],
    [run({ progress: progress({ bytesRead: 50, totalBytes: 100 }) }), 0.38],
    [run({ progress: progress({ bytesRead: 500, totalBytes: 100 }) }), 0.74],
    [run({ progress: progress({ bytesRead: 50, totalBytes: 0 }) }), 0.02],
    [run({ progress: progress({ stage: "verifying", completedPartitions: 1, totalPartitions: 4 }) }), 0.8],
    [run({ progress: progress({ stage: "verifying", bytesRead: 1, totalBytes: 2 }) }), 0.86],
    [run({ progress: progress({ stage: "finalizing" }) }), 0.99],
    [run({ progress: progress({ stage: "other" }) }), 0],
  ])("fraction of %o", (r, expected) => {
    expect(splitProgressFraction(r)).toBeCloseTo(expected, 10);
  });

  it("labels stages and partitions", () => {
    expect(splitStageLabel(null)).toBe("等待开始");
    expect(splitStageLabel(run({ progress: progress({ stage: "verifying" }) }))).toBe("正在校验输出并与源 CSV 逐条对照");
    expect(splitStageLabel(run({ progress: progress({ stage: "unknown" }) }))).toBe("");
    expect(partitionsText(run({ progress: progress({ completedPartitions: 0, totalPartitions: 0 }) }))).toBe("0 / -");
    expect(partitionsText(run({ progress: progress({ completedPartitions: 3, totalPartitions: 12 }) }))).toBe("3 / 12");
  });

  // An ended run's last progress still names the stage and the partition it was in.
  const last = progress({ stage: "finalizing", completedPartitions: 3, totalPartitions: 3, currentPartition: "2024-03", currentOutput: "/o/EURUSD_2024-03.csv" });
  it.each([
    ["running", "正在原子发布全部结果", "2024-03", "/o/EURUSD_2024-03.csv"],
    ["succeeded", "CSV 拆分完成", "已完成", "已完成"],
    ["cancelled", "CSV 拆分已安全停止", "已停止", "已停止"],
    ["failed", "CSV 拆分未完成", "失败", "失败"],
    ["interrupted", "CSV 拆分未完成", "可恢复", "可恢复"],
  ])("a %s run's heading and tile hints", (status, heading, partitions, output) => {
    const r = run({ status, progress: last });
    expect([splitStageLabel(r), splitTileHints(r)]).toEqual([heading, { partitions, progress: output }]);
  });

  it("a running run without a partition or output yet waits for them", () => {
    expect(splitTileHints(run({}))).toEqual({ partitions: "等待分区", progress: "等待输出" });
  });

  it("lists five planned outputs and counts the rest", () => {
    const outputs = Array.from({ length: 7 }, (_, i) => ({
      partitionKey: `2024-0${i + 1}`,
      path: `/o/EURUSD_2024-0${i + 1}.csv`,
      startEpochMillis: 0,
      endEpochMillis: 0,
    }));
    const lines = previewLines({ outputs }, lastSegment);
    expect(lines.lines.map((l) => l.text)).toEqual([
      "2024-01 · EURUSD_2024-01.csv",
      "2024-02 · EURUSD_2024-02.csv",
      "2024-03 · EURUSD_2024-03.csv",
      "2024-04 · EURUSD_2024-04.csv",
      "2024-05 · EURUSD_2024-05.csv",
    ]);
    expect(lines.more).toBe(2);
  });

  it.each([
    ["none", null, { running: false, ended: false, workbench: true, resumableEnded: false, failedForGood: false, publishing: false }],
    ["publishing", run({ progress: progress({ stage: "finalizing" }) }), { running: true, workbench: false, publishing: true }],
    ["failed for good", run({ status: "failed" }), { ended: true, workbench: true, failedForGood: true, resumableEnded: false }],
    ["failed resumable", run({ status: "failed", resumable: true }), { workbench: false, failedForGood: false, resumableEnded: true }],
    ["succeeded", run({ status: "succeeded" }), { ended: true, workbench: false, resumableEnded: false }],
  ])("view when %s", (_, r, expected) => {
    expect(splitView(r)).toMatchObject(expected);
  });
});
