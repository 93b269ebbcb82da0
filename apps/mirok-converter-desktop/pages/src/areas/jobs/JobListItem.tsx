// One entry of the job list (stand-in until the job list lands).
import type { JobRecord, JobRuntime } from "../../bridge";

export interface JobListItemProps {
  job: JobRecord;
  selected: boolean;
  speed: number | undefined;
  runtime: JobRuntime | undefined;
  onSelect: () => void;
}

export function JobListItem({ job, selected, onSelect }: JobListItemProps) {
  return (
    <button
      type="button"
      className={`job-list-item mk-job-entry${selected ? " is-selected" : ""}`}
      data-job-id={job.id}
      aria-pressed={selected}
      onClick={onSelect}
    >
      <span className="mk-job-entry-symbol">{job.symbol}</span>
      <span className="mk-job-entry-status">{job.status}</span>
    </button>
  );
}
