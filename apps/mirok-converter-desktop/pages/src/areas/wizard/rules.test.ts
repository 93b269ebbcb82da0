import { describe, expect, test } from "vitest";
import {
  candidateText,
  customProfileIdFromPath,
  delimiterLabel,
  delimiterOptions,
  editProposal,
  encodingOptions,
  issueLabel,
  preflightLine,
  proposeProfile,
  summaryTiles,
} from "./rules";
import type { InspectionFields } from "./types";

function report(over: Partial<InspectionFields> = {}): InspectionFields {
  return {
    inputBytes: 3072,
    sampledRows: 40,
    truncated: false,
    bomPresent: false,
    selectedEncoding: "GBK",
    selectedDelimiter: ";",
    header: ["时间", "买价", "卖价", "量"],
    encodingCandidates: [
      { encoding: "GBK", score: 97.6, valid: true },
      { encoding: "UTF-8", score: 12.2, valid: false },
      { encoding: "GBK", score: 10, valid: true },
    ],
    delimiterCandidates: [
      { delimiter: ";", modalColumnCount: 4 },
      { delimiter: ",", modalColumnCount: 2 },
      { delimiter: "\t", modalColumnCount: 1 },
    ],
    columnSuggestions: [
      { role: "timestamp", columnName: "时间", selected: true },
      { role: "bid", columnName: "卖价", selected: true },
      { role: "ask", columnName: "买价", selected: true },
      { role: "volume", columnName: "时间", selected: false },
    ],
    timestampFormatSuggestions: [{ format: "yyyy-MM-dd HH:mm:ss" }],
    decimalSeparatorSuggestions: [{ separator: "," }],
    preview: [],
    warnings: [],
    ...over,
  };
}

describe("customProfileIdFromPath", () => {
  test.each([
    ["/data/EURUSD_GMT+0_NO-DST.csv", "eurusd_gmt_0_no-dst_v1"],
    ["C:\\行情\\历史数据.csv", "customer_v1"],
    ["/x/" + "A".repeat(60) + ".csv", "a".repeat(48) + "_v1"],
    ["/x/ticks", "ticks_v1"],
    ["/x/prices.2024.csv", "prices_2024_v1"],
    ["/x/.csv", "customer_v1"],
    ["/x/__EUR  USD__.txt", "eur_usd_v1"],
    ["C:\\data\\xau-2024.CSV", "xau-2024_v1"],
  ])("%s gives %s", (path, id) => {
    expect(customProfileIdFromPath(path)).toBe(id);
  });
});

describe("proposeProfile", () => {
  test("takes the selected suggestions, falling back to header positions", () => {
    const p = proposeProfile(report(), "/in/EURUSD.csv");
    expect(p).toMatchObject({
      profileVersion: 1,
      id: "eurusd_v1",
      encoding: "GBK",
      delimiter: ";",
      mapping: { timestamp: "时间", bid: "卖价", ask: "买价", volume: "量" },
      timestampFormat: "yyyy-MM-dd HH:mm:ss",
      sourceTimezone: "UTC",
      daylightSavingTime: false,
      ordering: "ascending",
      decimalSeparator: ",",
    });
    expect(p.notes).toEqual(["由弥罗数据转换阶段 4 智能适配向导创建；完整转换严格服从本格式模板。"]);
  });

  test("an empty report proposes the defaults and leaves missing columns empty", () => {
    const p = proposeProfile(
      report({
        selectedEncoding: null,
        selectedDelimiter: null,
        header: ["t", "b", "a"],
        columnSuggestions: [],
        timestampFormatSuggestions: [],
        decimalSeparatorSuggestions: [],
      }),
      "in.csv",
    );
    expect(p).toMatchObject({
      encoding: "UTF-8",
      delimiter: ",",
      mapping: { timestamp: "t", bid: "b", ask: "a", volume: "" },
      timestampFormat: "yyyy.MM.dd HH:mm:ss.SSS",
      decimalSeparator: ".",
    });
  });

  test("editing a mapping leaves the other roles", () => {
    const p = editProposal(proposeProfile(report(), "a.csv"), { field: "mapping", role: "bid", value: "买价" });
    expect(p.mapping).toEqual({ timestamp: "时间", bid: "买价", ask: "买价", volume: "量" });
  });
});

describe("labels and options", () => {
  test.each([
    ["\t", "Tab（制表符）"],
    [",", "逗号 ,"],
    [";", "分号 ;"],
    ["|", "竖线 |"],
    [":", ":"],
    ["", "需确认"],
    [null, "需确认"],
  ])("delimiter %j reads %s", (d, label) => {
    expect(delimiterLabel(d)).toBe(label);
  });

  test.each([
    ["time_order", "时间倒序"],
    ["bom_mismatch", "BOM 不匹配"],
    ["record_too_large", "record_too_large"],
  ])("issue %s reads %s", (code, label) => {
    expect(issueLabel(code)).toBe(label);
  });

  test("encodings are distinct in order; delimiters need more than one column", () => {
    expect(encodingOptions(report())).toEqual(["GBK", "UTF-8"]);
    expect(delimiterOptions(report())).toEqual([";", ","]);
    expect(delimiterOptions(report({ delimiterCandidates: [{ delimiter: ",", modalColumnCount: 1 }] }))).toEqual([]);
  });

  test("a candidate with decode errors says so", () => {
    expect(candidateText({ encoding: "UTF-8", score: 12.5, valid: false })).toBe("UTF-8 · 13 分 · 有解码错误");
    expect(candidateText({ encoding: "GBK", score: 97.4, valid: true })).toBe("GBK · 97 分");
  });

  test("summary tiles and the preflight line", () => {
    const tiles = summaryTiles(report({ truncated: true }), (n) => `${n} B`);
    expect(tiles.map((t) => [t.value, t.note])).toEqual([
      ["3072 B", "有界采样"],
      ["GBK", "98 分"],
      ["分号 ;", "4 列"],
      ["3 / 4", "40 行样本"],
    ]);
    const none = summaryTiles(report({ selectedEncoding: null, selectedDelimiter: null, encodingCandidates: [] }), String);
    expect(none.slice(1, 3).map((t) => [t.value, t.note])).toEqual([["需确认", "0 分"], ["需确认", "4 列"]]);
    const fmt = (n: number) => n.toLocaleString("zh-CN");
    const line = { passed: false, sampledRows: 1200, validRows: 1199, invalidRows: 1, truncated: true, issueCounts: [] };
    expect(preflightLine(line, fmt)).toBe("检查 1,200 行 · 有效 1,199 · 异常 1 · 文件尚未扫描完");
  });
});
