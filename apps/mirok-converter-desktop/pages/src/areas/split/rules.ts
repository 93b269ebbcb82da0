import { clamp01 } from "../csv-tools/format";
import { endedBadgeText, fill } from "../csv-tools/texts";
import { SPLIT_NOTICES, splitErrors, splitStageLabels, splitTexts, waitingLabel } from "./texts";
import type { CsvSplitMode, CsvSplitPreview, CsvSplitRun, CsvSplitSpec } from "./types";

const DAY_MILLIS = 86_400_000;

// Seconds east of UTC of a profile's source time zone.
export function zoneOffsetSeconds(zone: string): number {
  if (zone === "UTC") return 0;
  const match = /^UTC([+-])(\d{2}):(\d{2})$/.exec(zone);
  if (!match) throw new Error(fill(splitErrors.unsupportedZone, { zone }));
  const sign = match[1] === "-" ? -1 : 1;
  return sign * (Number(match[2]) * 3600 + Number(match[3]) * 60);
}

// UTC milliseconds of local midnight of the date (end: of the day after it).
export function dateToMillis(date: string, offsetSeconds: number, end: boolean): number {
  const [year, month, day] = date.split("-").map(Number);
  const value = Date.UTC(year, month - 1, day + (end ? 1 : 0)) - offsetSeconds * 1000;
  if (!Number.isFinite(value)) throw new Error(fill(splitErrors.badDate, { date }));
  return value;
}

// The local calendar date of a range end read back from a saved run.
export function millisToDate(millis: number, offsetSeconds: number, end: boolean): string {
  const local = millis + offsetSeconds * 1000 - (end ? DAY_MILLIS : 0);
  return new Date(local).toISOString().slice(0, 10);
}

export interface SplitFields {
  source: string;
  profile: string;
  outputDir: string;
  mode: CsvSplitMode;
  startDate: string;
  endDate: string;
  createYearDirectories: boolean;
  overwrite: boolean;
  hashOutputs: boolean;
}

// Builds the split request (a CsvSplitSpec); the profile's zone is read only in date-range mode.
export async function buildSplitSpec(
  fields: SplitFields,
  readZone: (profilePath: string) => Promise<string>,
): Promise<CsvSplitSpec> {
  if (!fields.source || !fields.profile || !fields.outputDir) throw new Error(splitErrors.missingFields);
  let rangeStart: number | null = null;
  let rangeEnd: number | null = null;
  if (fields.mode === "time_range") {
    if (!fields.startDate || !fields.endDate) throw new Error(splitErrors.missingDates);
    if (fields.endDate < fields.startDate) throw new Error(splitErrors.endBeforeStart);
    const offset = zoneOffsetSeconds(await readZone(fields.profile));
    rangeStart = dateToMillis(fields.startDate, offset, false);
    rangeEnd = dateToMillis(fields.endDate, offset, true);
  }
  return {
    input: fields.source,
    profile: fields.profile,
    outputDir: fields.outputDir,
    mode: fields.mode,
    rangeStartEpochMillis: rangeStart,
    rangeEndEpochMillis: rangeEnd,
    createYearDirectories: fields.createYearDirectories,
    overwrite: fields.overwrite,
    hashOutputs: fields.hashOutputs,
    progressEveryRecords: 100000,
    diskSafetyRatio: 1.05,
  };
}

// The shell's notice of a run's end.
export const splitEndNotice = (status: CsvSplitRun["status"]) =>
  status === "succeeded" ? SPLIT_NOTICES.succeeded : status === "cancelled" ? SPLIT_NOTICES.cancelled : SPLIT_NOTICES.other;

// An ended run is labelled by how it ended: its last stage is no longer under way.
export function splitStageLabel(run: CsvSplitRun | null | undefined): string {
  if (run && run.status !== "running") return splitEndNotice(run.status);
  if (!run || !run.progress) return waitingLabel;
  return splitStageLabels[run.progress.stage] ?? "";
}

// The hints under the partitions and progress tiles: where a running split is, or how an
// ended one ended in place of a wait that is over.
export function splitTileHints(run: CsvSplitRun): { partitions: string; progress: string } {
  const ended = endedBadgeText(run.status);
  return {
    partitions: ended ?? run.progress?.currentPartition ?? splitTexts.metricPartitionsHint,
    progress: ended ?? run.progress?.currentOutput ?? splitTexts.metricProgressHint,
  };
}

export function splitProgressFraction(run: CsvSplitRun | null | undefined): number {
  if (!run) return 0;
  if (run.status === "succeeded") return 1;
  const p = run.progress;
  if (!p) return 0;
  const f = p.totalBytes > 0 ? clamp01(p.bytesRead / p.totalBytes) : 0;
  const parts = p.totalPartitions > 0 ? Math.min(1, p.completedPartitions / p.totalPartitions) : f;
  switch (p.stage) {
    case "preflight":
      return 0.02;
    case "splitting":
      return 0.02 + 0.72 * f;
    case "verifying":
      return 0.74 + 0.24 * parts;
    case "finalizing":
      return 0.99;
    default:
      return 0;
  }
}

export function partitionsText(run: CsvSplitRun | null | undefined): string {
  const done = run?.progress?.completedPartitions ?? 0;
  const total = run?.progress?.totalPartitions ?? 0;
  return `${done} / ${total > 0 ? total : "-"}`;
}

export interface PreviewLines {
  lines: { text: string; path: string }[];
  more: number;
}

export function previewLines(
  preview: Pick<CsvSplitPreview, "outputs">,
  fileName: (path: string) => string,
): PreviewLines {
  return {
    lines: preview.outputs.slice(0, 5).map((o) => ({ text: `${o.partitionKey} · ${fileName(o.path)}`, path: o.path })),
    more: Math.max(0, preview.outputs.length - 5),
  };
}

export interface SplitView {
  running: boolean;
  ended: boolean;
  failedForGood: boolean;
  workbench: boolean;
  resumableEnded: boolean;
  publishing: boolean;
}

// A run needs its profile again only while it runs or can be resumed; one that ended for good
// is shown without it (the profile may have been deleted since).
export const splitRunNeedsProfile = (run: CsvSplitRun) => run.status === "running" || run.resumable;

export function splitView(run: CsvSplitRun | null | undefined): SplitView {
  const running = run?.status === "running";
  const ended = !!run && !running;
  const failedForGood = run?.status === "failed" && !run.resumable;
  return {
    running,
    ended,
    failedForGood,
    workbench: !running && (!run || failedForGood),
    resumableEnded: ended && !!run?.resumable,
    publishing: running && run?.progress?.stage === "finalizing",
  };
}
