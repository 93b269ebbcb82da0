import type { FxtHeaderProperties, FxtSpreadSettings } from "./types";
import { FXT_CHECK_TEXTS as T } from "./texts";

type FieldPath =
  | (typeof T.positive)[number][0]
  | (typeof T.finite)[number][0]
  | (typeof T.integer)[number][0]
  | (typeof T.nonNegative)[number][0];

function read(header: FxtHeaderProperties, spread: FxtSpreadSettings, path: FieldPath): number {
  if (path === "spread.fixedPoints") return spread.fixedPoints;
  if (path === "spread.markupPoints") return spread.markupPoints;
  return header[path as keyof FxtHeaderProperties] as number;
}

const outside = (value: number, low: number, high: number) => value < low || value > high;

// The check the new-job dialog runs before it sends a request: the first failing
// message, or null. The program checks the header again when it stores the job.
export function validateFxtEnvironment(header: FxtHeaderProperties, spread: FxtSpreadSettings): string | null {
  const value = (path: FieldPath) => read(header, spread, path);
  for (const [path, label] of T.positive) {
    const v = value(path);
    if (!Number.isFinite(v) || !(v > 0)) return T.mustBePositive(label);
  }
  for (const [path, label] of T.finite) {
    if (!Number.isFinite(value(path))) return T.mustBeFinite(label);
  }
  for (const [path, label] of T.nonNegative) {
    // NaN is caught here too: it is neither a count nor a distance.
    const v = value(path);
    if (!(v >= 0)) return T.mustNotBeNegative(label);
  }
  for (const [path, label] of T.integer) {
    if (!Number.isInteger(value(path))) return T.mustBeInteger(label);
  }
  if (header.lotMin > header.lotMax || header.lotStep > header.lotMax) return T.lotOrder;
  for (const lot of [header.lotMin, header.lotMax, header.lotStep]) {
    if (Math.abs(lot * 100 - Math.round(lot * 100)) > 1e-8) return T.lotDecimals;
  }
  if (outside(header.swapRollover3Days, 0, 6)) return T.rollover;
  if (outside(header.profitMode, 0, 2)) return T.profitMode;
  if (outside(header.swapType, 0, 4)) return T.swapType;
  if (outside(header.freeMarginMode, 0, 3)) return T.freeMarginMode;
  if (outside(header.marginMode, 0, 3) || outside(header.marginCalcMode, 0, 3)) return T.marginModeRange;
  if (header.marginMode !== header.marginCalcMode) return T.marginModeMismatch;
  if (outside(header.marginStopoutMode, 0, 1)) return T.stopoutMode;
  if (outside(header.commissionType, 0, 2)) return T.commissionType;
  const currency = String(header.marginCurrency ?? "").trim().toUpperCase();
  if (!/^[A-Z0-9._-]{1,11}$/.test(currency)) return T.marginCurrency;
  return null;
}
