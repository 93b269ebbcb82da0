// The job's progress figures, computed from the records at each render.
import { JOB_TEXTS as T } from "./texts";
import { formatBytes, formatPercent, formatSpeed, outputLabel, shortPath } from "./format";
import type { JobRecord, JobRuntime } from "./types";

type ProgressJob = Pick<JobRecord, "status" | "bytesRead" | "inputBytes">;
type Runtime = JobRuntime | null | undefined;

const clamp01 = (x: number) => Math.min(1, Math.max(0, x));

export function overallProgress(job: ProgressJob, runtime: Runtime): number {
  if (job.status === "succeeded") return 1;
  if (runtime && runtime.stage !== "converting") {
    if (runtime.stageTotalBytes) return clamp01(runtime.stageCompletedBytes / runtime.stageTotalBytes);
    return runtime.stage === "finalizing" ? 1 : 0;
  }
  return job.inputBytes ? clamp01(job.bytesRead / job.inputBytes) : 0;
}

export function isReadingDone(job: ProgressJob, runtime: Runtime): boolean {
  return (
    job.status === "running" && runtime?.stage === "converting" && job.inputBytes > 0 && job.bytesRead >= job.inputBytes
  );
}

export function verifyingOrdinal(runtime: Runtime): number {
  if (!runtime || runtime.stage !== "verifying") return 0;
  const next = runtime.stageCompletedItems + 1;
  return runtime.stageTotalItems > 0 ? Math.min(next, runtime.stageTotalItems) : next;
}

export const stageTotal = (runtime: Runtime): number => runtime?.stageTotalItems ?? 0;

// Only a running job carries a runtime; a record left behind for any other status is
// not looked at.
export function liveRuntime(job: Pick<JobRecord, "status">, runtime: Runtime): JobRuntime | null {
  return job.status === "running" && runtime ? runtime : null;
}

// The status line of a running job's list entry.
export function listStatusLine(job: ProgressJob, runtime: Runtime, speed: number | null | undefined): string {
  const fraction = overallProgress(job, runtime);
  if (runtime?.stage === "verifying") {
    const total = stageTotal(runtime);
    return T.verifyingPrefix + formatPercent(fraction) + (total ? ` · ${verifyingOrdinal(runtime)}/${total}` : "");
  }
  if (runtime?.stage === "finalizing") return T.publishing;
  if (isReadingDone(job, runtime)) return T.readingDone;
  return formatPercent(fraction) + (speed ? ` · ${formatSpeed(speed)}` : "");
}

export interface ProgressHeading {
  heading: string;
  line: string;
  figure: string;
  // The figure names a stage instead of a percentage.
  stageLabel: boolean;
}

const byteLine = (job: ProgressJob) =>
  `${formatBytes(job.bytesRead)} / ${job.inputBytes ? formatBytes(job.inputBytes) : T.awaitingPreflight}`;

export function progressHeading(
  job: ProgressJob & Pick<JobRecord, "resumable">,
  runtime: Runtime,
): ProgressHeading {
  const live = liveRuntime(job, runtime);
  switch (job.status) {
    case "succeeded":
      return { heading: T.succeededHeading, line: T.succeededLine, figure: T.succeededFigure, stageLabel: true };
    case "failed":
      return {
        heading: T.failedHeading,
        line: job.inputBytes > 0 && job.bytesRead >= job.inputBytes ? T.failedReadLine : byteLine(job),
        figure: T.failedFigure,
        stageLabel: false,
      };
    case "cancelled":
      return { heading: T.cancelledHeading, line: T.cancelledLine, figure: T.cancelledFigure, stageLabel: false };
    case "interrupted":
      return {
        heading: T.interruptedHeading,
        line: job.resumable ? T.interruptedResumable : T.interruptedNotResumable,
        figure: T.interruptedFigure,
        stageLabel: false,
      };
  }
  const percent = formatPercent(overallProgress(job, live));
  if (live?.stage === "verifying") {
    const total = stageTotal(live);
    const current = live.currentOutput ? T.currentPrefix + outputLabel(live.currentOutput) : T.preparingFirstOutput;
    const bytes = live.stageTotalBytes
      ? ` · ${formatBytes(live.stageCompletedBytes)} / ${formatBytes(live.stageTotalBytes)}`
      : "";
    return {
      heading: total > 0 ? T.verifyingHeadingCount(total) : T.verifyingHeading,
      line: current + bytes,
      figure: T.verifyingPrefix + percent,
      stageLabel: true,
    };
  }
  if (live?.stage === "finalizing") {
    return { heading: T.finalizingHeading, line: T.finalizingLine, figure: T.publishing, stageLabel: true };
  }
  if (isReadingDone(job, live)) {
    return { heading: T.readingDoneHeading, line: T.readingDoneLine, figure: T.readingDone, stageLabel: true };
  }
  return {
    heading: job.status === "running" ? T.runningHeading : T.queuedHeading,
    line: byteLine(job),
    figure: percent,
    stageLabel: false,
  };
}

export interface MetricTile {
  label: string;
  value: string;
  hint: string;
}

// The third metric tile: what the running job does now.
export function stageTile(
  job: ProgressJob,
  runtime: Runtime,
  speed: number | null | undefined,
): MetricTile {
  const live = liveRuntime(job as ProgressJob & Pick<JobRecord, "status">, runtime);
  if (live?.stage === "verifying") {
    const total = stageTotal(live);
    return {
      label: T.currentCheck,
      value: live.currentOutput ? outputLabel(live.currentOutput) : T.preparing,
      hint: T.verifyingHint(formatPercent(overallProgress(job, live)), verifyingOrdinal(live), total ? String(total) : "-"),
    };
  }
  if (live?.stage === "finalizing") return { label: T.currentStage, value: T.publishStage, hint: T.publishHint };
  if (isReadingDone(job, live)) return { label: T.nextStage, value: T.outputCheck, hint: T.nextStageHint };
  return {
    label: T.speed,
    value: speed ? formatSpeed(speed) : job.status === "running" ? T.computing : "-",
    hint: T.speedHint,
  };
}

// A job names a checkpoint only once one was written; a named one that does not resume
// is there but unusable, not missing.
function checkpointState(job: Pick<JobRecord, "status" | "resumable" | "checkpointPath">): string {
  if (job.resumable) return T.checkpointAvailable;
  if (job.status === "succeeded") return T.checkpointNotNeeded;
  return job.checkpointPath ? T.checkpointUnusable : T.checkpointNone;
}

export function checkpointTile(job: Pick<JobRecord, "status" | "resumable" | "checkpointPath">): MetricTile {
  return {
    label: T.checkpoint,
    value: checkpointState(job),
    hint: job.checkpointPath ? shortPath(job.checkpointPath) : T.checkpointCleaned,
  };
}

export type StageClass = "stage-succeeded" | "stage-verifying" | "stage-finalizing" | "stage-converting";

export function stageClass(job: Pick<JobRecord, "status">, runtime: Runtime): StageClass {
  if (job.status === "succeeded") return "stage-succeeded";
  const stage = liveRuntime(job, runtime)?.stage ?? "converting";
  return `stage-${stage}`;
}
