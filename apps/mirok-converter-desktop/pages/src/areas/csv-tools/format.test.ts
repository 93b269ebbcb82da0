import { describe, expect, it } from "vitest";
import { afterLastSeparator, formatCount, formatPercent, formatSize, lastSegment } from "./format";

describe("run texts", () => {
  it.each([
    [0, "0 B"],
    [undefined, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1.5 * 1024 ** 3, "1.5 GB"],
    [3 * 1024 ** 5, "3072.0 TB"],
  ])("size %s reads %s", (size, text) => {
    expect(formatSize(size)).toBe(text);
  });

  it("groups counts and writes percents with one decimal", () => {
    expect(formatCount(1234567)).toBe("1,234,567");
    expect(formatCount(undefined)).toBe("0");
    expect(formatPercent(0.375)).toBe("37.5%");
    expect(formatPercent(1)).toBe("100.0%");
  });

  it.each([
    ["/data/ticks/EURUSD.csv", "EURUSD.csv", "EURUSD.csv"],
    ["C:\\ticks\\EURUSD.csv", "EURUSD.csv", "EURUSD.csv"],
    ["/data/out/", "out", "/data/out/"],
    ["plain.csv", "plain.csv", "plain.csv"],
  ])("file name of %s", (path, segment, tail) => {
    expect(lastSegment(path)).toBe(segment);
    expect(afterLastSeparator(path)).toBe(tail);
  });
});
