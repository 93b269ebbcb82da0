// Which of two records of a split or merge run is the newer, by what the records say rather
// than by when they arrived: a start's answer (the run as it was at its start) can land after
// the run's channel has already reported progress or its end.
import type { CsvToolRunStatus } from "../../bridge";
import { latestRequest, type Ticket } from "../../store/latest";

export interface ToolRunRecord {
  id: string;
  status: CsvToolRunStatus;
  progress: { bytesRead: number; recordsRead: number; elapsedMillis: number };
}

const ended = (run: ToolRunRecord) => run.status !== "running";

// Whether `incoming` may replace `held`, both from the same start of the run. Another run
// always may (whether it should show is the caller's choice); an ended run stays ended;
// a running record never goes back in its progress.
export function isNotOlderRun(held: ToolRunRecord | null, incoming: ToolRunRecord): boolean {
  if (!held || held.id !== incoming.id) return true;
  if (ended(held)) return ended(incoming);
  if (ended(incoming)) return true;
  const a = held.progress;
  const b = incoming.progress;
  return b.bytesRead >= a.bytesRead && b.recordsRead >= a.recordsRead && b.elapsedMillis >= a.elapsedMillis;
}

// The shown run of one tool across its starts. A resume or restart keeps the run's id, so
// its running answer must replace the ended record of the start before it; within one start
// the records are ordered by `isNotOlderRun`. Every start takes a ticket; its answer and its
// channel's messages carry it, and those of an older start are dropped.
// A read of the current run asked before a start began is dropped as well.
export function toolRunGate(held: () => ToolRunRecord | null) {
  const starts = latestRequest();
  const reads = latestRequest();
  let shownStart: Ticket | null = null;
  let pendingStarts = 0;
  return {
    // A start's ticket, for its answer and its channel's messages.
    beginStart(): Ticket {
      reads.drop();
      pendingStarts++;
      return starts.take();
    },
    // The start's command has answered or failed.
    settleStart(): void {
      pendingStarts--;
    },
    get starting(): boolean {
      return pendingStarts > 0;
    },
    beginRead: (): Ticket => reads.take(),
    // Whether `run` may be shown: `start` is the start whose answer or channel brought it,
    // `read` the read that answered it. When it answers true the caller shows `run`.
    admits(run: ToolRunRecord, from: { start?: Ticket; read?: Ticket }): boolean {
      const { start, read } = from;
      if ((start && !start.isLatest()) || (read && !read.isLatest())) return false;
      const newerStart = start !== undefined && start !== shownStart;
      if (!newerStart && !isNotOlderRun(held(), run)) return false;
      if (start) shownStart = start;
      return true;
    },
    // Whether a progress message of `start`'s channel belongs to the shown run.
    admitsProgress(runId: string, start: Ticket | undefined): boolean {
      const run = held();
      return (!start || start.isLatest()) && run !== null && run.id === runId && !ended(run);
    },
  };
}
