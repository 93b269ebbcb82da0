import type { FxtHeaderProperties, FxtSpreadSettings } from "./types";
import { FXT_TEXTS } from "./texts";

export const defaultFxtSpread: FxtSpreadSettings = { mode: "source_bid_ask", fixedPoints: 0, markupPoints: 0 };

// The generic environment for a symbol without a specification.
export function defaultFxtHeader(currency: string, digits: number): FxtHeaderProperties {
  return {
    lotMin: 0.01,
    lotMax: 1000,
    lotStep: 0.01,
    stopsLevel: 0,
    contractSize: 100000,
    tickValue: 1,
    // Read from text so that 5 digits give exactly 0.00001, not 10 ** -5.
    tickSize: Number(`1e-${Math.max(0, Math.trunc(digits) || 0)}`),
    profitMode: 0,
    swapEnabled: true,
    swapType: 0,
    swapLong: 0,
    swapShort: 0,
    swapRollover3Days: 3,
    leverage: 100,
    freeMarginMode: 1,
    marginMode: 0,
    marginStopout: 20,
    marginStopoutMode: 0,
    marginInitial: 0,
    marginMaintenance: 0,
    marginHedged: 0,
    marginCalcMode: 0,
    marginRatio: 1,
    marginCurrency: currency === "" ? "USD" : currency,
    commissionBase: 0,
    commissionType: 1,
    freezeLevel: 0,
  };
}

// A number in its shortest decimal form, never in exponent notation.
export function plainNumber(value: number): string {
  if (!Number.isFinite(value)) return String(value);
  const text = String(value);
  if (!/e/i.test(text)) return text;
  const [mantissa, exponentText] = text.toLowerCase().split("e");
  const exponent = Number(exponentText);
  const negative = mantissa.startsWith("-");
  const digits = mantissa.replace("-", "");
  const [whole, fraction = ""] = digits.split(".");
  const all = whole + fraction;
  const point = whole.length + exponent;
  let out: string;
  if (point <= 0) out = `0.${"0".repeat(-point)}${all}`;
  else if (point >= all.length) out = all + "0".repeat(point - all.length);
  else out = `${all.slice(0, point)}.${all.slice(point)}`;
  return negative ? `-${out}` : out;
}

export function spreadText(spread: FxtSpreadSettings): string {
  if (spread.mode === "fixed") return `固定 ${plainNumber(spread.fixedPoints)} points`;
  if (spread.mode === "source_plus_markup") return `源数据 + ${plainNumber(spread.markupPoints)} points`;
  return FXT_TEXTS.spreadFollowsCsv;
}

// Where the editor's values come from, as its summary names it.
export function environmentSourceText(spec: { label: string } | null, customized: boolean): string {
  if (spec) return spec.label + (customized ? FXT_TEXTS.customizedSuffix : FXT_TEXTS.templateSuffix);
  return FXT_TEXTS.manual + (customized ? FXT_TEXTS.customizedSuffix : FXT_TEXTS.genericSuffix);
}

// The four facts beside the summary.
export function environmentFacts(header: FxtHeaderProperties, spread: FxtSpreadSettings): string[] {
  return [
    spreadText(spread),
    FXT_TEXTS.commissionFact + plainNumber(header.commissionBase),
    `${FXT_TEXTS.swapFact}${plainNumber(header.swapLong)} / ${plainNumber(header.swapShort)}`,
    FXT_TEXTS.leverageFact + plainNumber(header.leverage),
  ];
}

export const showsNonForexWarning = (spec: { assetClass: string } | null) => spec !== null && spec.assetClass !== "forex";
