// The job pages' text helpers. Split and merge format their own bytes; these are the
// job list's and the job detail's.
import { JOB_EVENT_LABELS, JOB_TEXTS as T } from "./texts";
import type { JobRecord } from "./types";

const countFormat = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 3 });
const eventTimeFormat = new Intl.DateTimeFormat("zh-CN", {
  month: "2-digit",
  day: "2-digit",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hourCycle: "h23",
});

export function formatCount(n: number | null | undefined): string {
  return countFormat.format(n ?? 0);
}

export function formatSpeed(perSecond: number): string {
  return formatCount(Math.round(perSecond)) + T.perSecond;
}

export function formatPercent(fraction: number): string {
  const percent = fraction * 100;
  return (fraction > 0 && fraction < 0.01 ? percent.toFixed(2) : percent.toFixed(1)) + "%";
}

const BYTE_UNITS = ["B", "KiB", "MiB", "GiB", "TiB"] as const;

export function formatBytes(n: number | null | undefined): string {
  if (!n) return "0 B";
  const k = Math.max(0, Math.min(Math.floor(Math.log(n) / Math.log(1024)), 4));
  // log() can land just under a whole power; the unit must not exceed the value.
  const unit = k < 4 && n >= 1024 ** (k + 1) ? k + 1 : n < 1024 ** k ? k - 1 : k;
  const value = n / 1024 ** unit;
  return `${unit < 2 ? value.toFixed(0) : value.toFixed(2)} ${BYTE_UNITS[unit]}`;
}

export function formatEventTime(unixMillis: number): string {
  const parts = Object.fromEntries(eventTimeFormat.formatToParts(new Date(unixMillis)).map((p) => [p.type, p.value]));
  return `${parts.month}/${parts.day} ${parts.hour}:${parts.minute}:${parts.second}`;
}

export function formatAge(unixMillis: number, now: number = Date.now()): string {
  const t = Math.max(0, Math.floor((now - unixMillis) / 1000));
  if (t < 60) return T.justNow;
  if (t < 3600) return Math.floor(t / 60) + T.minutesAgo;
  if (t < 86400) return Math.floor(t / 3600) + T.hoursAgo;
  return Math.floor(t / 86400) + T.daysAgo;
}

const UNC_PREFIX = "\\\\?\\UNC\\";
const LONG_PREFIX = "\\\\?\\";

export function displayPath(path: string): string {
  if (path.startsWith(UNC_PREFIX)) return "\\\\" + path.slice(UNC_PREFIX.length);
  if (path.startsWith(LONG_PREFIX)) return path.slice(LONG_PREFIX.length);
  return path;
}

export function shortPath(path: string): string {
  const shown = displayPath(path);
  // Counted in characters, so a CJK or astral character is never cut in half.
  const chars = Array.from(shown);
  if (chars.length <= 44) return shown;
  return chars.slice(0, 20).join("") + "…" + chars.slice(-20).join("");
}

const OUTPUT_FOLDERS = ["FXT", "HST", "MT5 Tick", "MT5 M1"];

export function outputLabel(path: string): string {
  const shown = displayPath(path);
  const parts = shown.split(/[\\/]/).filter((part) => part !== "");
  const name = parts.at(-1) ?? shown;
  const folder = parts.length > 1 ? parts[parts.length - 2] : "";
  const stem = name.replace(/\.(fxt|hst|csv)$/i, "");
  const lowerName = name.toLowerCase();
  const kind =
    OUTPUT_FOLDERS.find((known) => known.toLowerCase() === folder.toLowerCase()) ??
    (lowerName.endsWith(".fxt")
      ? "FXT"
      : lowerName.endsWith(".hst")
        ? "HST"
        : lowerName.includes("mt5-ticks")
          ? "MT5 Tick"
          : lowerName.includes("mt5-m1")
            ? "MT5 M1"
            : T.otherOutput);
  return `${kind} / ${stem}`;
}

export function jobEventLabel(kind: string): string {
  return Object.hasOwn(JOB_EVENT_LABELS, kind) ? JOB_EVENT_LABELS[kind] : kind;
}

// A missing path inside the job's work area, as Windows and Linux word it. The codes are
// whole numbers: "os error 3" must not match "os error 30" (a read-only file system).
const MISSING_PATH_TEXTS = ["找不到指定的路径", "cannot find the path", "no such file or directory"];
const MISSING_PATH_CODE = /os error [23](?!\d)/;

export function jobErrorText(job: Pick<JobRecord, "lastError">): string {
  const text = job.lastError ?? "";
  const lower = text.toLowerCase();
  const missing = MISSING_PATH_CODE.test(lower) || MISSING_PATH_TEXTS.some((marker) => lower.includes(marker));
  if (lower.includes(".mirok-jobs") && missing) {
    return T.workAreaDeleted;
  }
  return text;
}
