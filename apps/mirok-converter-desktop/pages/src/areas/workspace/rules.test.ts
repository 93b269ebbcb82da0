import { describe, expect, test } from "vitest";
import { defaultFxtHeader } from "../fxt";
import {
  applyInference,
  buildRequest,
  chooseSpec,
  detectionLine,
  editDigits,
  editSymbol,
  fileCount,
  headerMisfit,
  initialForm,
  isReady,
  inspectorRows,
  profileOptions,
  specGroups,
  toggleTimeframe,
  validateSubmission,
  wizardDigits,
  type NewJobForm,
} from "./rules";
import type {
  BuiltinTemplates,
  MarketContractInference,
  NewJobPreferences,
  ProfilePreflightReport,
  SymbolSpecEntry,
} from "./types";

function spec(id: string, symbol: string, currency: string, digits: number, assetClass: string): SymbolSpecEntry {
  return {
    id,
    label: `${symbol} · ${digits} 位`,
    path: `/specs/${id}.json`,
    symbol,
    currency,
    digits,
    assetClass,
    fxtHeader: { ...defaultFxtHeader(currency, digits), leverage: 50 + digits },
    defaultFxtTimeframes: ["M1", "H1"],
    defaultHstTimeframes: ["D1"],
  };
}

const specs = [
  spec("fx-gbpusd", "GBPUSD", "USD", 5, "forex"),
  spec("fx-eurusd", "EURUSD", "USD", 5, "forex"),
  spec("metal-xauusd", "XAUUSD", "USD", 3, "metal"),
  spec("idx-nikkei", "JP225", "JPY", 0, "index_cfd"),
  spec("odd", "ODD", "USD", 2, "bond"),
];

const templates: BuiltinTemplates = {
  csvProfiles: [
    { id: "a", label: "A", path: "/p/a.json", encoding: "UTF-8", builtIn: true },
    { id: "broken", label: "无法读取 · broken.json", path: "/p/custom/broken.json", encoding: "", builtIn: false, loadError: "JSON error" },
    { id: "c", label: "C", path: "/p/custom/c.json", encoding: "GBK", builtIn: false },
  ],
  symbolSpecs: specs,
};

const prefs: NewJobPreferences = {
  defaultProfilePath: "/p/custom/c.json",
  defaultOutputDir: "/out",
  defaultFxtTimeframes: ["M1"],
  defaultHstTimeframes: ["M1", "H1"],
  defaultMt5TickCsv: false,
  defaultMt5BarCsv: true,
  defaultHashOutputs: false,
  defaultOverwrite: false,
  defaultErrorPolicy: "stop",
  defaultFxtOverflowPolicy: "single",
};

function form(over: Partial<NewJobForm> = {}): NewJobForm {
  return { ...initialForm("/in/EURUSD.csv", templates, prefs), ...over };
}

const inference = (over: Partial<MarketContractInference>): MarketContractInference => ({
  symbol: null,
  currency: null,
  inferredDigits: null,
  recognitionRule: null,
  sampledRows: 10,
  sampledBytes: 100,
  symbolSpecId: null,
  symbolSpecPath: null,
  ...over,
});

describe("opening", () => {
  test("takes the EURUSD spec, but timeframes and the output folder from the preferences", () => {
    const f = form();
    expect(f).toMatchObject({ specId: "fx-eurusd", symbol: "EURUSD", currency: "USD", digits: "5", outputDir: "/out" });
    expect(f.fxtHeader.leverage).toBe(55);
    expect([f.fxtTimeframes, f.hstTimeframes, f.mt5BarCsv]).toEqual([["M1"], ["M1", "H1"], true]);
  });

  test.each([
    ["a default profile still in the catalogue", "/p/custom/c.json", "/p/custom/c.json"],
    ["a default profile gone from the catalogue", "/p/gone.json", "/p/a.json"],
    ["an unreadable default profile", "/p/custom/broken.json", "/p/a.json"],
  ])("%s", (_, defaultProfilePath, chosen) => {
    expect(initialForm("", templates, { ...prefs, defaultProfilePath }).profile).toBe(chosen);
  });

  test("an empty catalogue falls back to the generic contract", () => {
    const f = initialForm("", { csvProfiles: [], symbolSpecs: [] }, prefs);
    expect(f).toMatchObject({ profile: "", specId: "", symbol: "EURUSD", currency: "USD", digits: "5" });
    expect(f.fxtHeader).toEqual(defaultFxtHeader("USD", 5));
  });
});

describe("profile and spec choices", () => {
  test("unreadable profiles are not offered; a path outside the catalogue is", () => {
    expect(profileOptions(templates, "/p/a.json").map((o) => o.text)).toEqual(["A", "C"]);
    expect(profileOptions(templates, "").map((o) => o.text)).toEqual(["选择内置模板", "A", "C"]);
    expect(profileOptions(templates, "/elsewhere/mine.json").at(-1)).toEqual({
      value: "/elsewhere/mine.json",
      text: "自定义 · /elsewhere/mine.json",
    });
  });

  test("groups follow the fixed order and leave out unknown classes", () => {
    expect(specGroups(specs).map((g) => [g.label, g.specs.map((s) => s.id)])).toEqual([
      ["外汇", ["fx-gbpusd", "fx-eurusd"]],
      ["贵金属", ["metal-xauusd"]],
      ["指数", ["idx-nikkei"]],
    ]);
  });

  test("choosing XAUUSD then typing a letter falls back to the manual header", () => {
    const gold = chooseSpec(form(), specs, "metal-xauusd");
    expect(gold).toMatchObject({ symbol: "XAUUSD", digits: "3", fxtTimeframes: ["M1", "H1"], hstTimeframes: ["D1"] });
    expect(gold.fxtHeader.leverage).toBe(53);
    const typed = editSymbol({ ...gold, customized: true }, "XAUUSDX");
    expect(typed).toMatchObject({ specId: "", customized: false, fxtHeader: defaultFxtHeader("USD", 3) });
    const sent = buildRequest(typed, specs);
    expect([sent.symbolSpec, sent.settings.fxtProfileId, sent.settings.fxtProfileLabel]).toEqual([null, null, "手动设置"]);
  });

  test("a spec with 0 digits keeps 0 for the wizard and the request", () => {
    const f = chooseSpec(form(), specs, "idx-nikkei");
    expect(wizardDigits(f.digits)).toBe(0);
    const sent = buildRequest(f, specs);
    expect([sent.digits, sent.symbolSpec]).toEqual([0, "/specs/idx-nikkei.json"]);
  });

  test("manual digits that are not an integer give the header of 5 digits", () => {
    expect(editDigits(form(), "2.5").fxtHeader.tickSize).toBe(defaultFxtHeader("USD", 5).tickSize);
    expect(wizardDigits("")).toBe(5);
  });
});

describe("inference", () => {
  test.each([
    [
      "a matched spec wins over the answered values",
      inference({ symbol: "gbpusd", currency: "USD", inferredDigits: 5, symbolSpecId: "fx-gbpusd" }),
      { specId: "fx-gbpusd", symbol: "GBPUSD", digits: "5", leverage: 55 },
    ],
    [
      "no spec: the generic header of the answered contract",
      inference({ symbol: "USDJPY", currency: "JPY", inferredDigits: 3 }),
      { specId: "", symbol: "USDJPY", digits: "3", leverage: 100 },
    ],
    [
      "a spec id not in the catalogue keeps the rest as answered",
      inference({ symbol: "AUDUSD", inferredDigits: 4, symbolSpecId: "fx-unknown" }),
      { specId: "fx-unknown", symbol: "AUDUSD", digits: "4", leverage: 55 },
    ],
    ["nothing recognised keeps the form's contract", inference({}), { specId: "", symbol: "EURUSD", digits: "5", leverage: 100 }],
  ])("%s", (_, answer, want) => {
    const f = applyInference(form({ errorText: "old" }), specs, answer);
    expect({ specId: f.specId, symbol: f.symbol, digits: f.digits, leverage: f.fxtHeader.leverage }).toEqual(want);
    expect([f.errorText, f.inference]).toEqual([null, answer]);
  });

  test("the detection line", () => {
    expect(detectionLine(form({ detecting: true })).text).toBe("正在读取 CSV 样本并识别品种契约");
    expect(detectionLine(form()).text).toBe("选择 CSV 后自动识别品种、计价货币和报价位数");
    const matched = inference({ symbol: "EURUSD", currency: "USD", inferredDigits: 5, symbolSpecId: "fx-eurusd" });
    expect(detectionLine(form({ inference: matched })).text).toBe("已识别 EURUSD · USD · 5位报价 · 已匹配内置模板");
    expect(detectionLine(form({ inference: inference({ inferredDigits: 2 }) })).text).toBe("已识别 未识别品种 · 2位报价 · 使用通用品种头");
  });
});

describe("the profile against the file's header", () => {
  const report = (headerMatch: boolean, issues: [string, string][]): ProfilePreflightReport => ({
    schemaVersion: 1,
    contract: "stage4-profile-preflight-v1",
    input: "/in/EURUSD.csv",
    profileId: "p",
    inputBytes: 100,
    sampledBytes: 100,
    sampledRows: 1,
    validRows: 0,
    invalidRows: 1,
    truncated: true,
    bomPresent: false,
    headerMatch,
    passed: false,
    earliestEpochMillis: null,
    latestEpochMillis: null,
    inferredPriceDigits: null,
    issueCounts: issues.map(([code]) => ({ code, count: 1 })),
    issueExamples: issues.map(([code, message]) => ({ row: 1, code, field: null, message, raw: null })),
  });
  const tail = "。请换用匹配的模板，或用“智能适配”为此文件创建模板。";

  test.each<[string, ProfilePreflightReport, string | null]>([
    ["a matching header, bad rows aside", report(true, [["bad_price", "x"]]), null],
    [
      "another header",
      report(false, [["header_mismatch", "expected [时间, 买价], got [Time, Bid]"], ["bad_timestamp", "y"]]),
      "所选格式模板与此 CSV 的表头不符（expected [时间, 买价], got [Time, Bid]）" + tail,
    ],
    ["a BOM the profile does not expect", report(true, [["bom_mismatch", "Profile expects BOM=false, input has BOM=true"]]),
      "所选格式模板与此 CSV 的表头不符（Profile expects BOM=false, input has BOM=true）" + tail],
    ["no example kept", report(false, []), "所选格式模板与此 CSV 的表头不符" + tail],
  ])("%s", (_, answer, message) => {
    expect(headerMisfit(answer)).toBe(message);
  });

  test("a misfit or a check in flight is neither ready nor recognised", () => {
    const misfit = form({ headerMisfit: "表头不符", inference: inference({ symbol: "EURUSD" }) });
    expect([isReady(form()), isReady(misfit)]).toEqual([true, false]);
    expect(detectionLine(misfit)).toEqual({ kind: "misfit", text: "表头不符" });
    expect(detectionLine(form({ headerChecking: true })).kind).toBe("busy");
  });
});

describe("submission", () => {
  const passes = () => null;
  test.each<[string, Partial<NewJobForm>, string | null]>([
    ["complete", {}, null],
    ["no input", { input: "" }, "请完整选择 CSV、格式模板、输出目录并填写品种名称。"],
    ["no output folder", { outputDir: "" }, "请完整选择 CSV、格式模板、输出目录并填写品种名称。"],
    ["blank symbol", { symbol: "  " }, "请完整选择 CSV、格式模板、输出目录并填写品种名称。"],
    ["blank symbol before no outputs", { symbol: "", fxtTimeframes: [], hstTimeframes: [], mt5BarCsv: false }, "请完整选择 CSV、格式模板、输出目录并填写品种名称。"],
    ["no output at all", { fxtTimeframes: [], hstTimeframes: [], mt5BarCsv: false }, "至少选择一种输出格式。"],
    ["only the MT5 tick file", { fxtTimeframes: [], hstTimeframes: [], mt5BarCsv: false, mt5TickCsv: true }, null],
    ["no outputs before bad digits", { fxtTimeframes: [], hstTimeframes: [], mt5BarCsv: false, digits: "" }, "至少选择一种输出格式。"],
    ["empty digits", { digits: "" }, "报价位数必须是 0 到 10 的整数。"],
    ["digits 10", { digits: "10" }, null],
    ["digits 11", { digits: "11" }, "报价位数必须是 0 到 10 的整数。"],
    ["digits 2.5", { digits: "2.5" }, "报价位数必须是 0 到 10 的整数。"],
    ["digits -1", { digits: "-1" }, "报价位数必须是 0 到 10 的整数。"],
    ["a profile that cannot read the file", { headerMisfit: "表头不符", digits: "" }, "表头不符"],
    ["incomplete before the profile misfit", { headerMisfit: "表头不符", outputDir: "" }, "请完整选择 CSV、格式模板、输出目录并填写品种名称。"],
  ])("%s", (_, over, message) => {
    expect(validateSubmission(form(over), passes)).toBe(message);
  });

  test("the FXT check runs last and its message is shown", () => {
    expect(validateSubmission(form(), () => "杠杆必须是整数。")).toBe("杠杆必须是整数。");
    expect(validateSubmission(form({ digits: "x" }), () => "杠杆必须是整数。")).toBe("报价位数必须是 0 到 10 的整数。");
  });

  test("the request", () => {
    const sent = buildRequest(form({ symbol: " eurusd ", currency: "", hashOutputs: true, customized: true }), specs);
    expect(sent).toMatchObject({
      input: "/in/EURUSD.csv",
      profile: "/p/custom/c.json",
      outputDir: "/out",
      symbol: "EURUSD",
      currency: "USD",
      digits: 5,
      symbolSpec: "/specs/fx-eurusd.json",
    });
    expect(Object.keys(sent.settings)).toEqual([
      "fxtHeader", "fxtSpread", "fxtProfileId", "fxtProfileLabel", "fxtCustomized", "errorPolicy", "rejectPath",
      "overwrite", "fxtOverflowPolicy", "categorizedOutput", "fxtLimitBytes", "maxTicks", "mt5TickCsv", "mt5BarCsv",
      "hashOutputs", "verificationLevel", "progressEveryRecords", "checkpointEveryRecords", "preflightSampleBytes",
      "diskSafetyRatio",
    ]);
    expect(sent.settings).toMatchObject({
      fxtProfileId: "fx-eurusd",
      fxtProfileLabel: "EURUSD · 5 位",
      fxtCustomized: true,
      verificationLevel: "strict",
      fxtLimitBytes: 2 ** 53 - 1,
    });
    expect(buildRequest(form(), specs).settings.verificationLevel).toBe("standard");
    // A symbol specification whose digits no longer match the form is not sent with the job.
    expect(buildRequest(form({ digits: "4" }), specs).symbolSpec).toBeNull();
  });
});

describe("timeframes and the inspector", () => {
  test("ticking keeps the canonical order", () => {
    expect(toggleTimeframe(toggleTimeframe([], "H1", true), "M5", true)).toEqual(["M5", "H1"]);
    expect(toggleTimeframe(["M1", "H1", "MN1"], "H1", false)).toEqual(["M1", "MN1"]);
  });

  test("rows", () => {
    const f = form({ mt5TickCsv: true, errorPolicy: "skip", fxtOverflowPolicy: "split", outputDir: "/a/very/long/output/folder/that/goes/on/and/on/x" });
    expect(fileCount(f)).toBe(5);
    expect(inspectorRows(f).map((r) => r.value)).toEqual([
      "EURUSD · 5位报价",
      "FXT 1周期 · HST 2周期 · MT5 Tick · MT5 M1 · 约 5 个文件",
      "分段 FXT · 跳过坏行",
      "标准写后验证",
      "/a/very/long/output/…hat/goes/on/and/on/x",
    ]);
    const empty = inspectorRows(form({ fxtTimeframes: [], hstTimeframes: [], mt5BarCsv: false, outputDir: "", symbol: "" }));
    expect(empty.map((r) => r.value)).toEqual(["未填写品种 · 5位报价", "尚未选择输出格式", "单一标准 FXT · 坏行停止", "标准写后验证", "未设置"]);
  });
});
