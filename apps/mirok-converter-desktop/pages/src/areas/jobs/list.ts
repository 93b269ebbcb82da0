// Pure rules of the job list: upsert and order, counts, filter and search,
// the polled speed samples and the live stage of running jobs.
import type { JobNotification, JobRecord, JobRuntime } from "../../bridge";

export type JobFilter = "all" | "active" | "recoverable" | "finished";

export interface SpeedSample {
  validTicks: number;
  capturedAt: number;
}

export const isActive = (job: JobRecord) => job.status === "queued" || job.status === "running";
export const isFinished = (job: JobRecord) =>
  job.status === "succeeded" || job.status === "failed" || job.status === "cancelled";
// The jobs the start-up recovery offers: any stopped job that still has a valid checkpoint.
export const isRecoverable = (job: JobRecord) =>
  job.resumable && (job.status === "interrupted" || job.status === "failed" || job.status === "cancelled");

const FILTERS: Record<JobFilter, (job: JobRecord) => boolean> = {
  all: () => true,
  active: isActive,
  recoverable: isRecoverable,
  finished: isFinished,
};

export type JobCounts = Record<JobFilter, number>;

export function jobCounts(jobs: readonly JobRecord[]): JobCounts {
  const counts: JobCounts = { all: 0, active: 0, recoverable: 0, finished: 0 };
  for (const job of jobs) {
    counts.all++;
    if (isActive(job)) counts.active++;
    if (isRecoverable(job)) counts.recoverable++;
    if (isFinished(job)) counts.finished++;
  }
  return counts;
}

export const runningJobCount = (jobs: readonly JobRecord[]) => jobs.filter((j) => j.status === "running").length;

// The search text, trimmed and lower-cased, is contained in the symbol, id or input path.
export function filterJobs(jobs: readonly JobRecord[], filter: JobFilter, search: string): JobRecord[] {
  const needle = search.trim().toLowerCase();
  return jobs.filter(
    (job) =>
      FILTERS[filter](job) &&
      (needle === "" ||
        job.symbol.toLowerCase().includes(needle) ||
        job.id.toLowerCase().includes(needle) ||
        job.input.toLowerCase().includes(needle)),
  );
}

export const hasEnded = (job: JobRecord | undefined) => !!job && job.status !== "queued" && job.status !== "running";

// Whether `held` is a later state of the job than `incoming`, by what the records say: a later
// attempt, or within one attempt an end, or else a later update. A start's answer (the job as
// its run began) can land after the run's own messages have reported its end.
export function isLaterJobState(held: JobRecord, incoming: JobRecord): boolean {
  if (held.attemptCount !== incoming.attemptCount) return held.attemptCount > incoming.attemptCount;
  if (hasEnded(held) !== hasEnded(incoming)) return hasEnded(held);
  return held.updatedUnixMillis > incoming.updatedUnixMillis;
}

// Replaces the job with the same id in place, unless the list already holds a later state of
// it, or puts the record first; then newest first by creation time (a stable sort).
export function upsertJob(jobs: readonly JobRecord[], job: JobRecord): JobRecord[] {
  const index = jobs.findIndex((j) => j.id === job.id);
  if (index >= 0 && isLaterJobState(jobs[index], job)) return [...jobs];
  const next = index >= 0 ? jobs.map((j, i) => (i === index ? job : j)) : [job, ...jobs];
  return next.sort((a, b) => b.createdUnixMillis - a.createdUnixMillis);
}

export interface PolledLiveState {
  speeds: Record<string, number>;
  speedSamples: Record<string, SpeedSample>;
  runtimes: Record<string, JobRuntime>;
}

// What one poll of the job list does to the live state of running jobs: speeds from the
// difference to the last sample, a converting runtime from the stored counters (a later stage
// set by a notification stays), and nothing kept for jobs that no longer run.
export function applyPolledJobs(previous: PolledLiveState, jobs: readonly JobRecord[], now: number): PolledLiveState {
  const speeds: Record<string, number> = {};
  const speedSamples: Record<string, SpeedSample> = {};
  const runtimes: Record<string, JobRuntime> = {};
  for (const job of jobs) {
    if (job.status !== "running") continue;
    const sample = previous.speedSamples[job.id];
    if (sample && now > sample.capturedAt && job.validTicks > sample.validTicks) {
      speeds[job.id] = ((job.validTicks - sample.validTicks) * 1000) / (now - sample.capturedAt);
    } else if (job.id in previous.speeds) {
      speeds[job.id] = previous.speeds[job.id];
    }
    speedSamples[job.id] = { validTicks: job.validTicks, capturedAt: now };
    const runtime = previous.runtimes[job.id];
    if (!runtime || runtime.stage === "converting") {
      runtimes[job.id] = {
        stage: "converting",
        stageCompletedBytes: job.bytesRead,
        stageTotalBytes: job.inputBytes,
        stageCompletedItems: 0,
        stageTotalItems: 0,
        currentOutput: null,
        elapsedMillis: job.startedUnixMillis == null ? 0 : Math.max(0, now - job.startedUnixMillis),
      };
    } else {
      runtimes[job.id] = runtime;
    }
  }
  return { speeds, speedSamples, runtimes };
}

type ProgressMessage = Extract<JobNotification, { type: "progress" }>;

export const runtimeOf = (m: ProgressMessage): JobRuntime => ({
  stage: m.stage,
  stageCompletedBytes: m.stageCompletedBytes,
  stageTotalBytes: m.stageTotalBytes,
  stageCompletedItems: m.stageCompletedItems,
  stageTotalItems: m.stageTotalItems,
  currentOutput: m.currentOutput,
  elapsedMillis: m.elapsedMillis,
});

// The job's list entry after a progress message: running, with the message's counters.
export function jobWithProgress(job: JobRecord, m: ProgressMessage, now: number): JobRecord {
  return {
    ...job,
    status: "running",
    validTicks: m.progress.validTicks,
    skippedRows: m.progress.skippedRows,
    bytesRead: m.progress.bytesRead,
    inputBytes: m.progress.inputBytes,
    updatedUnixMillis: now,
  };
}
