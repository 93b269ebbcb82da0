import { describe, expect, test } from "vitest";
import {
  displayPath,
  formatAge,
  formatBytes,
  formatCount,
  formatEventTime,
  formatPercent,
  formatSpeed,
  jobErrorText,
  jobEventLabel,
  outputLabel,
  shortPath,
} from "./format";
import { JOB_TEXTS } from "./texts";

describe("numbers", () => {
  test.each([
    [1234567, "1,234,567"],
    [0, "0"],
    [1.23456, "1.235"],
    [999, "999"],
  ])("formatCount(%d) = %s", (n, text) => expect(formatCount(n)).toBe(text));

  test("formatSpeed rounds to a whole rate", () => {
    expect(formatSpeed(12345.6)).toBe("12,346 /秒");
  });

  test.each([
    [0, "0.0%"],
    [0.004, "0.40%"],
    [0.0099, "0.99%"],
    [0.01, "1.0%"],
    [0.5, "50.0%"],
    [1, "100.0%"],
  ])("formatPercent(%d) = %s", (f, text) => expect(formatPercent(f)).toBe(text));

  test.each([
    [0, "0 B"],
    [undefined, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1 KiB"],
    [3072, "3 KiB"],
    [1048575, "1024 KiB"],
    [1048576, "1.00 MiB"],
    [1.5 * 1024 ** 3, "1.50 GiB"],
    [1024 ** 4, "1.00 TiB"],
    [1024 ** 5, "1024.00 TiB"],
    [3 * 1024 ** 6, "3145728.00 TiB"],
  ])("formatBytes(%s) = %s", (n, text) => expect(formatBytes(n)).toBe(text));
});

describe("times", () => {
  test("event time is month/day and a 24-hour clock, local", () => {
    expect(formatEventTime(new Date(2024, 7, 4, 18, 55, 0).getTime())).toBe("08/04 18:55:00");
    expect(formatEventTime(new Date(2024, 0, 9, 0, 5, 7).getTime())).toBe("01/09 00:05:07");
  });

  const now = 1_700_000_000_000;
  test.each([
    [0, "刚刚"],
    [-5000, "刚刚"],
    [59_999, "刚刚"],
    [60_000, "1 分钟前"],
    [300_000, "5 分钟前"],
    [3_599_999, "59 分钟前"],
    [3_600_000, "1 小时前"],
    [86_399_000, "23 小时前"],
    [86_400_000, "1 天前"],
    [10 * 86_400_000, "10 天前"],
  ])("%d ms ago is %s", (ago, text) => expect(formatAge(now - ago, now)).toBe(text));
});

describe("paths", () => {
  test.each([
    ["\\\\?\\UNC\\server\\share\\a.csv", "\\\\server\\share\\a.csv"],
    ["\\\\?\\C:\\data\\a.csv", "C:\\data\\a.csv"],
    ["/home/trader/a.csv", "/home/trader/a.csv"],
  ])("displayPath(%s)", (path, shown) => expect(displayPath(path)).toBe(shown));

  test("shortPath keeps 44 characters and cuts 45 to 20 … 20", () => {
    const p44 = "/" + "a".repeat(43);
    const p45 = "/abcdefghijklmnopqrs" + "x".repeat(5) + "ABCDEFGHIJKLMNOPQRST";
    expect(p45).toHaveLength(45);
    expect(shortPath(p44)).toBe(p44);
    expect(shortPath(p45)).toBe("/abcdefghijklmnopqrs…ABCDEFGHIJKLMNOPQRST");
    expect(shortPath("\\\\?\\" + p44)).toBe(p44);
  });

  test.each([
    ["/out/FXT/EURUSD1_0.fxt", "FXT / EURUSD1_0"],
    ["C:\\out\\MT5 Tick\\EURUSD.csv", "MT5 Tick / EURUSD"],
    ["/out/mt5 m1/EURUSD.CSV", "MT5 M1 / EURUSD"],
    ["/out/EURUSD-MT5-M1.csv", "MT5 M1 / EURUSD-MT5-M1"],
    ["/out/eurusd-mt5-ticks.csv", "MT5 Tick / eurusd-mt5-ticks"],
    ["/out/EURUSD60.HST", "HST / EURUSD60"],
    ["/out/notes.txt", "输出 / notes.txt"],
    ["EURUSD1.fxt", "FXT / EURUSD1"],
    ["\\\\?\\D:\\out\\HST\\x.hst", "HST / x"],
  ])("outputLabel(%s) = %s", (path, label) => expect(outputLabel(path)).toBe(label));
});

describe("labels and errors", () => {
  test.each([
    ["created", "任务已创建"],
    ["cancellation_requested", "已请求安全停止"],
    ["interrupted", "检测到异常中断"],
    ["resumed_from_checkpoint", "resumed_from_checkpoint"],
    ["toString", "toString"],
  ])("event %s", (kind, label) => expect(jobEventLabel(kind)).toBe(label));

  test.each([
    ["C:\\OUT\\.MIROK-JOBS\\job-1\\checkpoint.json: 系统找不到指定的路径。 (OS ERROR 3)", true],
    ["open D:\\out\\.mirok-jobs\\j\\fxt.part: The system cannot find the path specified.", true],
    ["/out/.mirok-jobs/j/checkpoint.json: No such file or directory (os error 2)", true],
    ["/out/checkpoint.json: No such file or directory (os error 2)", false],
    ["C:\\out\\x.csv (os error 3)", false],
    ["/out/.mirok-jobs/j/x: Permission denied (os error 13)", false],
    ["I/O error at /out/.mirok-jobs: Read-only file system (os error 30)", false],
    ["I/O error at /out/.mirok-jobs: Too many links (os error 31)", false],
    ["I/O error at /out/.mirok-jobs: Broken pipe (os error 32)", false],
    ["I/O error at /out/.mirok-jobs: Directory not empty (os error 39)", false],
    ["C:\\out\\.mirok-jobs\\j: 文件名、目录名或卷标语法不正确。 (os error 123)", false],
    ["C:\\out\\.mirok-jobs\\j\\fxt.part (os error 3)", true],
    ["I/O error at /out/.mirok-jobs/j: entry vanished (os error 2)", true],
    ["任务工作文件已被删除，转换无法继续。请不要在任务运行时删除输出目录中的 .mirok-jobs 临时工作区。", false],
  ])("%s", (lastError, mapped) => {
    expect(jobErrorText({ lastError })).toBe(mapped ? JOB_TEXTS.workAreaDeleted : lastError);
  });
});
