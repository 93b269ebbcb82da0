import type { JobRecord, RecoveryReport } from "../../bridge";
import { isRecoverable } from "./list";

// The recovery banner counts every resumable job in the store, while the list holds only
// the newest page of jobs: these are the counted jobs the list does not hold yet.
export function missingCandidateIds(jobs: readonly { id: string }[], candidates: readonly { jobId: string }[]): string[] {
  const held = new Set(jobs.map((job) => job.id));
  return [...new Set(candidates.map((c) => c.jobId))].filter((id) => !held.has(id));
}

// A refreshed page of the newest jobs, followed by the older jobs fetched one by one that
// the page does not contain, so that a poll does not take them out of reach again.
export function keepFetchedJobs<T extends { id: string }>(page: readonly T[], previous: readonly T[], fetchedIds: ReadonlySet<string>): T[] {
  const inPage = new Set(page.map((job) => job.id));
  return [...page, ...previous.filter((job) => fetchedIds.has(job.id) && !inPage.has(job.id))];
}

// The checkpoints the recovery banner offers now, or null when it shows no longer. A listed
// job counts while it is recoverable (a resume to its end or a restart takes it out); one the
// list does not hold yet counts until it is read. A report of interrupted jobs without any
// checkpoint keeps its banner until it is closed.
export function recoveryBannerCount(report: RecoveryReport | null, jobs: readonly JobRecord[]): number | null {
  if (!report) return null;
  if (report.candidates.length === 0) return report.interruptedJobs > 0 ? 0 : null;
  const held = new Map(jobs.map((job) => [job.id, job]));
  const count = new Set(
    report.candidates.map((c) => c.jobId).filter((id) => {
      const job = held.get(id);
      return !job || isRecoverable(job);
    }),
  ).size;
  return count > 0 ? count : null;
}

// The report without a job whose record is gone.
export const withoutCandidate = (report: RecoveryReport | null, jobId: string): RecoveryReport | null =>
  report && { ...report, candidates: report.candidates.filter((c) => c.jobId !== jobId) };
