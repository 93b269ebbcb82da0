// Pure rules of the frame.
import type { JobRecord } from "../../bridge";
import { hasEnded } from "../jobs/list";

// The CSV files among dropped paths, compared without regard to case, in the dropped order.
export const csvPaths = (paths: readonly string[]) => paths.filter((p) => p.toLowerCase().endsWith(".csv"));

// The ids of a close request that still run: a job, merge or split run the page holds as ended
// has stopped since; an id the page does not hold stays, as the program named it.
export function stillRunningIds(
  ids: readonly string[],
  jobs: readonly JobRecord[],
  runs: readonly ({ id: string; status: string } | null)[],
): string[] {
  return ids.filter((id) => {
    const job = jobs.find((j) => j.id === id);
    if (job) return !hasEnded(job);
    const run = runs.find((r) => r?.id === id);
    return !run || run.status === "running";
  });
}

// The notice bar for an outcome: green only for a success; a run that failed, stopped or was
// interrupted keeps its text under a warning.
export const outcomeNotice = (text: string, success: boolean) => ({ noticeText: text, warningNotice: success ? null : text });
