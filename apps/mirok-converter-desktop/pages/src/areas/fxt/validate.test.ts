import { describe, expect, test } from "vitest";
import { defaultFxtHeader, defaultFxtSpread, plainNumber, spreadText } from "./environment";
import { readCurrencyEntry, readNumberEntry, readPointsEntry } from "./entry";
import type { FxtHeaderProperties, FxtSpreadSettings } from "./types";
import { validateFxtEnvironment } from "./validate";

const base = defaultFxtHeader("USD", 5);

type Case = [string, Partial<FxtHeaderProperties>, Partial<FxtSpreadSettings>, string | null];

// Each row changes the generic environment and names the one message the check answers.
const cases: Case[] = [
  ["the generic environment passes", {}, {}, null],
  ["emptied lot minimum", { lotMin: 0 }, {}, "最小手数必须大于 0。"],
  ["positive checks run before finiteness", { lotMax: NaN, swapLong: NaN }, {}, "最大手数必须大于 0。"],
  ["infinite lot step", { lotStep: Infinity }, {}, "手数步长必须大于 0。"],
  ["contract size", { contractSize: -1 }, {}, "合约大小必须大于 0。"],
  ["tick value", { tickValue: 0 }, {}, "Tick Value必须大于 0。"],
  ["tick size", { tickSize: 0 }, {}, "Tick Size必须大于 0。"],
  ["leverage", { leverage: 0 }, {}, "杠杆必须大于 0。"],
  ["margin ratio", { marginRatio: 0 }, {}, "保证金比例必须大于 0。"],
  ["swap long not a number", { swapLong: NaN }, {}, "多单 Swap必须是有效数字。"],
  ["swap short infinite", { swapShort: -Infinity }, {}, "空单 Swap必须是有效数字。"],
  ["negative swaps are fine", { swapLong: -3.5, swapShort: -1.25 }, {}, null],
  ["commission not a number", { commissionBase: NaN }, {}, "佣金基数必须是有效数字。"],
  ["negative hedged margin", { marginHedged: -1 }, {}, "锁仓保证金不能为负数。"],
  ["negative stops level", { stopsLevel: -2 }, {}, "Stops Level不能为负数。"],
  ["negative fixed points while following the source", {}, { mode: "source_bid_ask", fixedPoints: -1 }, "固定点差不能为负数。"],
  ["negative markup", {}, { markupPoints: -3 }, "额外加点不能为负数。"],
  ["fractional leverage", { leverage: 100.5 }, {}, "杠杆必须是整数。"],
  ["fractional rollover day", { swapRollover3Days: 2.5 }, {}, "三倍 Swap 日必须是整数。"],
  ["fractional free margin mode", { freeMarginMode: 1.5 }, {}, "可用保证金模式必须是整数。"],
  ["fractional markup", {}, { markupPoints: 0.5 }, "额外加点必须是整数。"],
  ["lot minimum above maximum", { lotMin: 2, lotMax: 1 }, {}, "最小手数和手数步长不能大于最大手数。"],
  ["lot step above maximum", { lotStep: 5, lotMax: 1 }, {}, "最小手数和手数步长不能大于最大手数。"],
  ["three decimals in the lot step", { lotStep: 0.015 }, {}, "手数参数最多保留两位小数。"],
  ["two decimals and whole lots pass", { lotMin: 0.01, lotStep: 0.07, lotMax: 100 }, {}, null],
  ["rollover day 7", { swapRollover3Days: 7 }, {}, "三倍 Swap 日必须是 0 到 6。"],
  ["profit mode 3", { profitMode: 3 }, {}, "盈亏模式参数无效。"],
  ["swap type 5", { swapType: 5 }, {}, "Swap 类型参数无效。"],
  ["free margin mode 4", { freeMarginMode: 4 }, {}, "可用保证金模式参数无效。"],
  ["margin calc mode 4", { marginMode: 0, marginCalcMode: 4 }, {}, "保证金计算模式参数无效。"],
  ["index CFD sets both modes", { marginMode: 3, marginCalcMode: 3 }, {}, null],
  ["two margin modes", { marginMode: 1, marginCalcMode: 2 }, {}, "FXT 只有一个保证金计算模式字段，请重新选择保证金计算模式。"],
  ["stop-out mode 2", { marginStopoutMode: 2 }, {}, "强平模式参数无效。"],
  ["commission type 3", { commissionType: 3 }, {}, "佣金类型参数无效。"],
  ["currency typed in lower case with blanks around", { marginCurrency: "  usdt " }, {}, null],
  ["currency with a blank inside", { marginCurrency: "US D" }, {}, "保证金币种只能使用 1–11 位英文字母、数字、点、下划线或连字符。"],
  ["empty currency", { marginCurrency: "" }, {}, "保证金币种只能使用 1–11 位英文字母、数字、点、下划线或连字符。"],
  ["twelve characters", { marginCurrency: "ABCDEFGHIJKL" }, {}, "保证金币种只能使用 1–11 位英文字母、数字、点、下划线或连字符。"],
  ["dots, underscores and dashes", { marginCurrency: "X.Y_Z-1" }, {}, null],
];

describe("validateFxtEnvironment", () => {
  test.each(cases)("%s", (_name, header, spread, expected) => {
    expect(validateFxtEnvironment({ ...base, ...header }, { ...defaultFxtSpread, ...spread })).toBe(expected);
  });
});

describe("generic environment", () => {
  test("defaults follow the currency and digits", () => {
    expect(defaultFxtHeader("", 3)).toMatchObject({ marginCurrency: "USD", tickSize: 0.001 });
    expect(defaultFxtHeader("JPY", 5)).toMatchObject({ marginCurrency: "JPY", tickSize: 0.00001, lotMax: 1000 });
    expect(Object.keys(base)).toHaveLength(27);
  });

  test.each([
    [{ mode: "fixed", fixedPoints: 12, markupPoints: 3 }, "固定 12 points"],
    [{ mode: "source_plus_markup", fixedPoints: 12, markupPoints: 3 }, "源数据 + 3 points"],
    [{ mode: "source_bid_ask", fixedPoints: 12, markupPoints: 3 }, "跟随 CSV 动态点差"],
  ] as [FxtSpreadSettings, string][])("spread text of %o", (spread, text) => {
    expect(spreadText(spread)).toBe(text);
  });

  test.each([
    [0.00001, "0.00001"],
    [1e-7, "0.0000001"],
    [1.5e-8, "0.000000015"],
    [100000, "100000"],
    [1e21, "1000000000000000000000"],
    [-2.5e-7, "-0.00000025"],
  ])("plainNumber(%d) = %s", (value, text) => {
    expect(plainNumber(value)).toBe(text);
  });
});

describe("number entries", () => {
  test.each([
    ["", 5, 0],
    ["12.5", 5, 12.5],
    ["-", 5, 5],
    ["1e3", 5, 1000],
    ["abc", 5, 5],
    ["0x10", 5, 5],
    [" 7 ", 5, 7],
    [null, 5, 5],
  ])("typed %j over %d reads %d", (text, current, expected) => {
    expect(readNumberEntry(text, current)).toBe(expected);
  });

  test("points entries and currency", () => {
    expect(readPointsEntry("-")).toBe(0);
    expect(readPointsEntry(null)).toBe(0);
    expect(readPointsEntry("15")).toBe(15);
    expect(readCurrencyEntry("usdt-extra-long")).toBe("USDT-EXTRA-");
  });
});
