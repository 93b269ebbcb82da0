import { describe, expect, test } from "vitest";
import { jobActions } from "./actions";
import {
  checkpointTile,
  isReadingDone,
  listStatusLine,
  overallProgress,
  progressHeading,
  stageClass,
  stageTile,
  verifyingOrdinal,
} from "./progress";
import { contractRows, fxtRows, legacyFxtWarning, storedSettings } from "./settings";
import type { FxtHeaderProperties } from "../fxt/types";
import type { JobRecord, JobRuntime, JobStatus } from "./types";

function job(fields: Partial<JobRecord> = {}): JobRecord {
  return {
    id: "job-1", status: "running", createdUnixMillis: 0, updatedUnixMillis: 0, startedUnixMillis: null,
    finishedUnixMillis: null, input: "/in/EURUSD.csv", profile: "/p.json", outputDir: "/out", symbol: "EURUSD",
    currency: "USD", digits: 5, fxtTimeframes: ["M1", "M5"], hstTimeframes: ["M1"], validTicks: 0, skippedRows: 0,
    bytesRead: 0, inputBytes: 0, lastError: null, reportPath: null, checkpointPath: null, resumable: false,
    attemptCount: 0, requestJson: {}, ...fields,
  };
}

// Records as older versions stored them: the settings as JSON text, or none at all.
const loose = (value: unknown) => value as JobRecord["requestJson"];
// A stored header with only some members: the generic ones fill in the rest.
const partialHeader = (value: Partial<FxtHeaderProperties>) => value as FxtHeaderProperties;

function runtime(fields: Partial<JobRuntime>): JobRuntime {
  return {
    stage: "converting", stageCompletedBytes: 0, stageTotalBytes: 0, stageCompletedItems: 0,
    stageTotalItems: 0, currentOutput: null, elapsedMillis: 0, ...fields,
  };
}

const verifying = (fields: Partial<JobRuntime> = {}) => runtime({ stage: "verifying", ...fields });
const finalizing = runtime({ stage: "finalizing" });

describe("overall progress", () => {
  test.each([
    ["succeeded is whole", job({ status: "succeeded" }), undefined, 1],
    ["no runtime yet reads bytes", job({ bytesRead: 25, inputBytes: 100 }), undefined, 0.25],
    ["no input size yet", job({ bytesRead: 25 }), undefined, 0],
    ["converting runtime reads the job's bytes", job({ bytesRead: 10, inputBytes: 40 }), runtime({ stageCompletedBytes: 39, stageTotalBytes: 40 }), 0.25],
    ["read past the size is clamped", job({ bytesRead: 50, inputBytes: 40 }), undefined, 1],
    ["verifying by stage bytes", job({ bytesRead: 40, inputBytes: 40 }), verifying({ stageCompletedBytes: 30, stageTotalBytes: 120 }), 0.25],
    ["verifying without stage bytes", job({ bytesRead: 40, inputBytes: 40 }), verifying(), 0],
    ["finalizing without stage bytes", job(), finalizing, 1],
  ] as const)("%s", (_n, j, r, expected) => expect(overallProgress(j, r)).toBe(expected));

  test.each([
    [verifying({ stageCompletedItems: 0, stageTotalItems: 3 }), 1],
    [verifying({ stageCompletedItems: 3, stageTotalItems: 3 }), 3],
    [verifying({ stageCompletedItems: 4, stageTotalItems: 0 }), 5],
    [runtime({ stageCompletedItems: 2, stageTotalItems: 3 }), 0],
    [undefined, 0],
  ])("verifying ordinal %#", (r, ordinal) => expect(verifyingOrdinal(r)).toBe(ordinal));

  test("reading is done only while converting a running job with a known size", () => {
    const done = job({ bytesRead: 40, inputBytes: 40 });
    expect(isReadingDone(done, runtime({}))).toBe(true);
    expect(isReadingDone(done, undefined)).toBe(false);
    expect(isReadingDone({ ...done, status: "failed" }, runtime({}))).toBe(false);
    expect(isReadingDone(job(), runtime({}))).toBe(false);
  });
});

describe("list status line", () => {
  test.each([
    ["no runtime, no size", job(), undefined, 0, "0.0%"],
    ["converting with a speed", job({ bytesRead: 1, inputBytes: 4 }), runtime({}), 12345.4, "25.0% · 12,345 /秒"],
    ["converting, speed not measured", job({ bytesRead: 1, inputBytes: 4 }), runtime({}), 0, "25.0%"],
    ["reading done", job({ bytesRead: 4, inputBytes: 4 }), runtime({}), 99, "读取完成"],
    ["verifying, capped ordinal", job(), verifying({ stageCompletedItems: 3, stageTotalItems: 3, stageCompletedBytes: 1, stageTotalBytes: 2 }), 0, "校验 50.0% · 3/3"],
    ["verifying, no total", job(), verifying({ stageCompletedItems: 1 }), 0, "校验 0.0%"],
    ["finalizing", job(), finalizing, 0, "正在发布"],
  ] as const)("%s", (_n, j, r, speed, text) => expect(listStatusLine(j, r, speed)).toBe(text));
});

describe("detail heading, line and figure", () => {
  test.each([
    ["succeeded", job({ status: "succeeded" }), undefined, ["转换与校验已完成", "正式文件和校验报告已经发布", "已完成", true]],
    ["failed after reading", job({ status: "failed", bytesRead: 9, inputBytes: 9 }), undefined, ["转换未完成", "CSV 已读取完成，但输出校验或正式发布未完成", "失败", false]],
    ["failed early", job({ status: "failed", bytesRead: 1024, inputBytes: 4096 }), undefined, ["转换未完成", "1 KiB / 4 KiB", "失败", false]],
    ["cancelled", job({ status: "cancelled" }), undefined, ["转换已停止", "任务已安全停止，可重新开始或删除记录", "已停止", false]],
    ["interrupted, resumable", job({ status: "interrupted", resumable: true }), undefined, ["转换已中断", "存在有效检查点，可以继续转换", "已中断", false]],
    ["interrupted, no checkpoint", job({ status: "interrupted" }), undefined, ["转换已中断", "检查点不可用，可以重新开始或删除记录", "已中断", false]],
    ["verifying 3 outputs", job(), verifying({ stageTotalItems: 3, stageCompletedItems: 1, currentOutput: "/out/FXT/EURUSD1_0.fxt", stageCompletedBytes: 1024, stageTotalBytes: 2048 }), ["正在校验 3 个输出文件", "当前：FXT / EURUSD1_0 · 1 KiB / 2 KiB", "校验 50.0%", true]],
    ["verifying, nothing known", job(), verifying(), ["正在校验输出文件", "正在准备第一个输出文件", "校验 0.0%", true]],
    ["finalizing", job(), finalizing, ["所有输出校验通过", "正在将已验证文件发布到正式分类目录，请勿关闭软件", "正在发布", true]],
    ["reading done", job({ bytesRead: 5, inputBytes: 5 }), runtime({}), ["CSV 读取完成", "正在关闭临时输出并准备完整性校验", "读取完成", true]],
    ["streaming", job({ bytesRead: 1024, inputBytes: 4096 }), runtime({}), ["正在流式转换 CSV", "1 KiB / 4 KiB", "25.0%", false]],
    ["queued", job({ status: "queued" }), undefined, ["等待开始", "0 B / 等待预检", "0.0%", false]],
    ["queued ignores a stale runtime", job({ status: "queued" }), finalizing, ["等待开始", "0 B / 等待预检", "0.0%", false]],
  ] as const)("%s", (_n, j, r, [heading, line, figure, stageLabel]) => {
    expect(progressHeading(j, r)).toEqual({ heading, line, figure, stageLabel });
  });
});

describe("metric tiles and stage class", () => {
  test.each([
    ["verifying, no total", job(), verifying(), 0, ["当前校验", "准备中", "已校验 0.0% · 第 1 / - 个输出 · 独立 Reader 正在完整读回校验"]],
    ["verifying", job(), verifying({ stageTotalItems: 2, currentOutput: "/o/HST/EURUSD60.hst" }), 0, ["当前校验", "HST / EURUSD60", "已校验 0.0% · 第 1 / 2 个输出 · 独立 Reader 正在完整读回校验"]],
    ["finalizing", job(), finalizing, 0, ["当前阶段", "分类发布", "全部输出已校验，正在发布正式文件和报告"]],
    ["reading done", job({ bytesRead: 1, inputBytes: 1 }), runtime({}), 0, ["下一阶段", "输出校验", "正在整理实际输出清单，随后逐个校验 FXT / HST / MT5 文件"]],
    ["running, speed known", job(), runtime({}), 2500, ["实时速度", "2,500 /秒", "转换内核处理速度"]],
    ["running, not measured", job(), undefined, 0, ["实时速度", "计算中", "转换内核处理速度"]],
    ["finished", job({ status: "succeeded" }), undefined, undefined, ["实时速度", "-", "转换内核处理速度"]],
  ] as const)("%s", (_n, j, r, speed, [label, value, hint]) => {
    expect(stageTile(j, r, speed)).toEqual({ label, value, hint });
  });

  test.each([
    [{ status: "running", resumable: true, checkpointPath: "/out/.mirok-jobs/job-1/checkpoint.json" }, "可用", "/out/.mirok-jobs/job-1/checkpoint.json"],
    [{ status: "succeeded", resumable: false, checkpointPath: null }, "无需恢复", "任务结束后清理检查点"],
    [{ status: "failed", resumable: false, checkpointPath: null }, "未建立", "任务结束后清理检查点"],
    // A checkpoint on record that does not resume is there, not missing.
    [{ status: "failed", resumable: false, checkpointPath: "/out/.mirok-jobs/job-1/checkpoint.json" }, "不可用", "/out/.mirok-jobs/job-1/checkpoint.json"],
    [{ status: "cancelled", resumable: true, checkpointPath: "/out/.mirok-jobs/job-1/checkpoint.json" }, "可用", "/out/.mirok-jobs/job-1/checkpoint.json"],
  ] as const)("checkpoint tile %#", (j, value, hint) => {
    expect(checkpointTile(j)).toMatchObject({ label: "断点恢复", value, hint });
  });

  test("stage class", () => {
    expect(stageClass(job({ status: "succeeded" }), undefined)).toBe("stage-succeeded");
    expect(stageClass(job(), undefined)).toBe("stage-converting");
    expect(stageClass(job(), verifying())).toBe("stage-verifying");
    expect(stageClass(job(), finalizing)).toBe("stage-finalizing");
  });
});

describe("actions by status", () => {
  const labels = (status: JobStatus, resumable = false, reportPath: string | null = null) =>
    jobActions({ status, resumable, reportPath }).map((a) => a.label);
  test.each([
    ["queued", false, null, ["开始转换", "删除记录"]],
    ["running", true, null, ["安全停止"]],
    ["succeeded", false, "/out/r.json", ["查看报告", "删除记录"]],
    ["succeeded", false, null, ["删除记录"]],
    ["failed", true, null, ["从检查点继续", "重新开始", "删除记录"]],
    ["cancelled", true, null, ["从检查点继续", "重新开始", "删除记录"]],
    ["interrupted", false, null, ["重新开始", "删除记录"]],
  ] as const)("%s resumable=%s report=%s", (status, resumable, report, expected) => {
    expect(labels(status, resumable, report)).toEqual(expected);
  });

  test("start modes", () => {
    const modes = jobActions({ status: "cancelled", resumable: true, reportPath: null }).flatMap((a) => (a.kind === "start" ? [a.mode] : []));
    expect(modes).toEqual(["resume", "restart"]);
  });
});

describe("stored settings", () => {
  test("legacy FXT warning names the stored rule", () => {
    expect(legacyFxtWarning(storedSettings(job({ requestJson: { fxtOverflowPolicy: "single" } })))).toBeNull();
    expect(legacyFxtWarning(storedSettings(job({ requestJson: { fxtOverflowPolicy: "split" } })))).toContain("“分段文件”");
    expect(legacyFxtWarning(storedSettings(job({ requestJson: loose('{"fxtOverflowPolicy":"error"}') })))).toContain("“达到上限时停止”");
  });

  test("contract rows", () => {
    const s = storedSettings(job({ requestJson: { errorPolicy: "skip", mt5TickCsv: true, categorizedOutput: true, fxtOverflowPolicy: "single" } }));
    expect(contractRows(job({ hstTimeframes: [] }), s).map((r) => r.value)).toEqual([
      "M1 · M5", "不生成", "生成 · 完整逐笔 Bid/Ask", "不生成", "FXT / HST / MT5 Tick / MT5 M1 / 报告",
      "单一标准文件，可超过 4 GiB", "跳过并记录（输出可能不完整）",
    ]);
  });

  test("FXT rows fall back to the generic environment and write shortest numbers", () => {
    expect(fxtRows(job({ requestJson: loose(null) }), storedSettings(job({ requestJson: loose("not json") }))).map((r) => r.value)).toEqual([
      "通用自动参数", "跟随 CSV 动态点差", "佣金 0 · 多 0 / 空 0", "100000 · Tick Size 0.00001 · Tick Value 1",
      "0.01–1000 · 步长 0.01 · 1:100", "Stops 0 · Freeze 0",
    ]);
    const stored = storedSettings(job({
      requestJson: {
        fxtProfileLabel: "XAUUSD 黄金", fxtCustomized: true, fxtSpread: { mode: "fixed", fixedPoints: 25, markupPoints: 0 },
        fxtHeader: partialHeader({ lotMin: 0.1, lotMax: 50, lotStep: 0.1, leverage: 200, contractSize: 100, tickSize: 1e-7, tickValue: 0.5, swapLong: -3.25, swapShort: 1.5, commissionBase: 7, stopsLevel: 10, freezeLevel: 5 }),
      },
    }));
    expect(fxtRows(job(), stored).map((r) => r.value)).toEqual([
      "XAUUSD 黄金 · 已自定义", "固定 25 points", "佣金 7 · 多 -3.25 / 空 1.5", "100 · Tick Size 0.0000001 · Tick Value 0.5",
      "0.1–50 · 步长 0.1 · 1:200", "Stops 10 · Freeze 5",
    ]);
  });
});
