import { ProgressBar } from "@fluentui/react-components";
import { formatAge, formatCount } from "./format";
import { listStatusLine, liveRuntime, overallProgress } from "./progress";
import { StatusBadge } from "./StatusBadge";
import { JOB_TEXTS as T } from "./texts";
import type { JobRecord, JobRuntime } from "./types";
import "./jobs.css";

export interface JobListItemProps {
  job: JobRecord;
  selected: boolean;
  speed?: number | null;
  runtime?: JobRuntime | null;
  onSelect: () => void;
}

// A deleted job's entry is faded out by the shell, which adds is-removing to the list entry
// carrying its data-job-id (the job's detail carries the same attribute and is left alone).
export function JobListItem({ job, selected, speed, runtime, onSelect }: JobListItemProps) {
  const live = liveRuntime(job, runtime);
  const fxt = job.fxtTimeframes?.length ? T.fxtPrefix + job.fxtTimeframes.join("/") : T.noFxt;
  const classes = selected ? "job-list-item is-selected" : "job-list-item";
  return (
    <button
      type="button"
      role="listitem"
      className={classes}
      data-job-id={job.id}
      aria-current={selected ? "true" : undefined}
      onClick={onSelect}
    >
      <span className="job-item-top">
        <span className="job-item-symbol">{job.symbol}</span>
        <StatusBadge status={job.status} />
      </span>
      <span className="job-item-id" title={job.id}>
        {job.id}
      </span>
      <span className="job-item-meta">
        <span>{fxt}</span>
        <span>{T.hstPrefix + (job.hstTimeframes?.length ?? 0)}</span>
      </span>
      {job.status === "running" ? (
        <span className="job-item-progress">
          <ProgressBar
            thickness="medium"
            className={`job-progress stage-${live?.stage ?? "converting"}`}
            value={live?.stage === "finalizing" ? undefined : overallProgress(job, live)}
            max={1}
            aria-label={T.progressLabel(job.symbol)}
          />
          <span className="job-item-status">{listStatusLine(job, live, speed)}</span>
        </span>
      ) : (
        <span className="job-item-footer">
          <span>{formatCount(job.validTicks) + T.tickSuffix}</span>
          <span>{formatAge(job.updatedUnixMillis)}</span>
        </span>
      )}
    </button>
  );
}
