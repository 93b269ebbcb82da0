// The generic FXT environment and the text helpers shared with the job pages.
import type { FxtHeaderProperties, FxtSpreadSettings } from "./types";

export function defaultFxtSpread(): FxtSpreadSettings {
  return { mode: "source_bid_ask", fixedPoints: 0, markupPoints: 0 };
}

export function defaultFxtHeader(currency: string, digits: number): FxtHeaderProperties {
  return {
    lotMin: 0.01,
    lotMax: 1000,
    lotStep: 0.01,
    stopsLevel: 0,
    contractSize: 100000,
    tickValue: 1,
    // Read from text so that 5 digits give exactly 0.00001.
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

export function spreadText(spread: FxtSpreadSettings): string {
  if (spread.mode === "fixed") return `固定 ${spread.fixedPoints} points`;
  if (spread.mode === "source_plus_markup") return `源数据 + ${spread.markupPoints} points`;
  return "跟随 CSV 动态点差";
}

export function displayPath(path: string): string {
  if (path.startsWith("\\\\?\\UNC\\")) return "\\\\" + path.slice(8);
  if (path.startsWith("\\\\?\\")) return path.slice(4);
  return path;
}

export function shortPath(path: string): string {
  const shown = displayPath(path);
  const chars = [...shown];
  return chars.length > 44 ? `${chars.slice(0, 20).join("")}…${chars.slice(-20).join("")}` : shown;
}

export function formatCount(n: number): string {
  return n.toLocaleString("zh-CN", { maximumFractionDigits: 3 });
}

export function formatBytes(n: number | null | undefined): string {
  if (!n) return "0 B";
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let k = 0;
  while (k < 4 && n >= Math.pow(1024, k + 1)) k++;
  const value = n / Math.pow(1024, k);
  return `${value.toFixed(k < 2 ? 0 : 2)} ${units[k]}`;
}
