import { updateBadgeTexts as badge, updateTexts as t } from "./texts";
import type { UpdateProgress } from "../../bridge";
import type { UpdateErrorStage, UpdateStatus } from "./slice";

// An error text as the pages show it: without a leading "Error:" and without the
// updater's "UPDATE.<CODE>:" prefixes.
export function cleanErrorText(text: string): string {
  return text.replace(/^error:\s*/i, "").replace(/UPDATE\.[A-Z_]+:\s*/g, "");
}

const SIZE_UNITS = ["B", "KB", "MB", "GB"] as const;

export function formatUpdateSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? value.toFixed(0) : value.toFixed(1)} ${SIZE_UNITS[unit]}`;
}

export function shownPercent(progress: UpdateProgress | null): number {
  const percent = progress?.percent ?? 0;
  if (!Number.isFinite(percent)) return 0;
  return Math.min(100, Math.max(0, percent));
}

export function transferLine(progress: UpdateProgress | null): string {
  if (!progress) return t.waitingForService;
  const done = formatUpdateSize(progress.downloadedBytes);
  if (progress.totalBytes != null && progress.totalBytes !== 0) {
    return t.downloadedOf(done, formatUpdateSize(progress.totalBytes));
  }
  return t.downloadedOnly(done);
}

export type BadgeColor = "subtle" | "success" | "warning" | "danger";

export function updateBadge(
  status: UpdateStatus,
  errorStage: UpdateErrorStage | null,
  latestVersion: string | null | undefined,
): { color: BadgeColor; text: string } {
  switch (status) {
    case "checking":
      return { color: "subtle", text: badge.checking };
    case "no-update":
      return { color: "success", text: badge.noUpdate };
    case "unavailable":
      return { color: "subtle", text: badge.serviceMissing };
    case "available":
      return { color: "warning", text: badge.availableTo(latestVersion || badge.newVersion) };
    case "downloading":
      return { color: "warning", text: badge.downloading };
    case "downloaded":
      return { color: "success", text: badge.downloaded };
    case "installing":
      return { color: "warning", text: badge.installing };
    case "error":
      return {
        color: "danger",
        text:
          errorStage === "download"
            ? badge.downloadFailed
            : errorStage === "install"
              ? badge.installFailed
              : badge.checkFailed,
      };
    default:
      return { color: "subtle", text: badge.idle };
  }
}
