import { clamp01 } from "../csv-tools/format";
import { endedBadgeText } from "../csv-tools/texts";
import { MERGE_NOTICES, mergeStageLabels, mergeTexts } from "./texts";
import type { CsvMergeRun, CsvMergeSpec } from "./types";

export interface MergeQueue {
  base: string;
  increments: string[];
}

function appendDistinct(list: string[], paths: string[], skip: string): string[] {
  const out = [...list];
  for (const path of paths) if (path !== skip && !out.includes(path)) out.push(path);
  return out;
}

// Chosen or dropped files: the first becomes the base when there is none, the others
// join the increments once each, in order.
export function addFiles(queue: MergeQueue, paths: string[]): MergeQueue {
  if (paths.length === 0) return queue;
  if (!queue.base) {
    const [base, ...rest] = paths;
    return { base, increments: appendDistinct(queue.increments.filter((p) => p !== base), rest, base) };
  }
  return { base: queue.base, increments: appendDistinct(queue.increments, paths, queue.base) };
}

export function replaceBase(queue: MergeQueue, path: string): MergeQueue {
  return { base: path, increments: queue.increments.filter((p) => p !== path) };
}

export function moveIncrement(queue: MergeQueue, index: number, delta: -1 | 1): MergeQueue {
  const target = index + delta;
  if (index < 0 || target < 0 || target >= queue.increments.length) return queue;
  const increments = [...queue.increments];
  [increments[index], increments[target]] = [increments[target], increments[index]];
  return { ...queue, increments };
}

export function removeIncrement(queue: MergeQueue, index: number): MergeQueue {
  return { ...queue, increments: queue.increments.filter((_, i) => i !== index) };
}

export function orderText(position: number): string {
  return String(position).padStart(2, "0");
}

export function queueFileCount(queue: MergeQueue): number {
  return queue.base ? queue.increments.length + 1 : 0;
}

export interface MergeFields extends MergeQueue {
  profile: string;
  output: string;
  overwrite: boolean;
  hashOutput: boolean;
}

// The merge request (a CsvMergeSpec) to start, or the text that refuses it.
export function buildMergeSpec(fields: MergeFields): { spec: CsvMergeSpec } | { error: string } {
  if (!fields.base || !fields.profile || !fields.output || fields.increments.length === 0) {
    return { error: mergeTexts.missingFields };
  }
  if (fields.increments.includes(fields.base)) return { error: mergeTexts.baseRepeated };
  return {
    spec: {
      inputs: [fields.base, ...fields.increments],
      profile: fields.profile,
      output: fields.output,
      overwrite: fields.overwrite,
      hashOutput: fields.hashOutput,
      progressEveryRecords: 100000,
      diskSafetyRatio: 1.05,
    },
  };
}

// The shell's notice of a run's end.
export const mergeEndNotice = (status: CsvMergeRun["status"]) =>
  status === "succeeded" ? MERGE_NOTICES.succeeded : status === "cancelled" ? MERGE_NOTICES.cancelled : MERGE_NOTICES.other;

// An ended run is labelled by how it ended: its last stage is no longer under way.
export function mergeStageLabel(run: CsvMergeRun | null | undefined): string {
  if (run && run.status !== "running") return mergeEndNotice(run.status);
  if (!run || !run.progress) return "等待开始";
  return mergeStageLabels[run.progress.stage] ?? "";
}

// The hint under the progress tile: the input a running merge reads, or how an ended one
// ended in place of a wait that is over.
export const mergeProgressHint = (run: CsvMergeRun) =>
  endedBadgeText(run.status) ?? run.progress?.currentInput ?? mergeTexts.metricProgressHint;

export function mergeProgressFraction(run: CsvMergeRun | null | undefined): number {
  if (!run) return 0;
  if (run.status === "succeeded") return 1;
  const p = run.progress;
  if (!p || p.totalBytes <= 0) return 0;
  const f = clamp01(p.bytesRead / p.totalBytes);
  switch (p.stage) {
    case "preflight":
      return 0.02;
    case "merging":
      return 0.02 + 0.68 * f;
    case "verifying":
      return 0.7 + 0.28 * f;
    case "hashing":
      return 0.9 + 0.08 * f;
    case "finalizing":
      return 0.99;
    default:
      return 0;
  }
}
