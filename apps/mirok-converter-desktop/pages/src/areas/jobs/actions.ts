// Which actions the job detail offers for a job: they follow the job manager's
// transitions, so a button shown is one the program accepts for that status.
import { JOB_TEXTS as T } from "./texts";
import type { JobRecord, JobStatus, StartMode } from "./types";

export type JobAction =
  | { kind: "start"; mode: StartMode; label: string; appearance: "primary" | "secondary"; icon: "play" | "restart" }
  | { kind: "cancel"; label: string; appearance: "secondary"; icon: "stop" }
  | { kind: "report"; label: string; appearance: "secondary"; icon: "open" }
  | { kind: "delete"; label: string; appearance: "subtle"; icon: "delete" };

const RECOVERABLE: JobStatus[] = ["failed", "cancelled", "interrupted"];

// Every job but a running one: a queued job may be one that can never start (its input or
// profile gone, refused at its start), and only deleting it takes it out of the list.
export const isDeletableStatus = (status: JobStatus) => status !== "running";

export function jobActions(job: Pick<JobRecord, "status" | "resumable" | "reportPath">): JobAction[] {
  const actions: JobAction[] = [];
  if (job.status === "queued") actions.push({ kind: "start", mode: "fresh", label: T.start, appearance: "primary", icon: "play" });
  if (job.status === "running") actions.push({ kind: "cancel", label: T.stop, appearance: "secondary", icon: "stop" });
  if (job.resumable && RECOVERABLE.includes(job.status)) {
    actions.push({ kind: "start", mode: "resume", label: T.resume, appearance: "primary", icon: "play" });
  }
  if (RECOVERABLE.includes(job.status)) {
    actions.push({ kind: "start", mode: "restart", label: T.restart, appearance: "secondary", icon: "restart" });
  }
  if (job.status === "succeeded" && job.reportPath) {
    actions.push({ kind: "report", label: T.viewReport, appearance: "secondary", icon: "open" });
  }
  if (isDeletableStatus(job.status)) actions.push({ kind: "delete", label: T.deleteRecord, appearance: "subtle", icon: "delete" });
  return actions;
}
