import { Button, CounterBadge, SearchBox, Tooltip } from "@fluentui/react-components";
import { AddRegular, ArrowClockwiseRegular, DocumentSearchRegular } from "@fluentui/react-icons";
import { useLayoutEffect, useRef } from "react";
import { useShallow } from "zustand/react/shallow";
import { JobDetailPanel } from "../jobs/JobDetailPanel";
import { JobListItem } from "../jobs/JobListItem";
import { ConversionWorkbench } from "../workspace/ConversionWorkbench";
import { selectFilteredJobs, selectJobCounts, selectRunningJobs, selectSelectedJob, useStore } from "../../store";
import type { JobFilter } from "../jobs/list";
import * as T from "./texts";

const FILTERS: JobFilter[] = ["all", "active", "recoverable", "finished"];

// The job sidebar and, beside it, the selected job's detail or the workbench.
export function ConversionWorkspace() {
  const hasSelection = useStore((s) => selectSelectedJob(s) !== null);
  const selectedId = useStore((s) => s.selectedJobId);
  const pane = useRef<HTMLDivElement>(null);
  // Another job opens at its top, with its status and error, not where the last one was left.
  useLayoutEffect(() => {
    pane.current?.scrollTo({ top: 0 });
  }, [selectedId]);
  return (
    <div className="mk-convert">
      <JobSidebar />
      <div className="mk-detail-pane" ref={pane}>
        {hasSelection ? <JobDetailPanel /> : <ConversionWorkbench />}
      </div>
    </div>
  );
}

function JobSidebar() {
  const total = useStore((s) => s.jobs.length);
  const running = useStore(selectRunningJobs);
  const counts = useStore(useShallow(selectJobCounts));
  const filtered = useStore(useShallow(selectFilteredJobs));
  const filter = useStore((s) => s.jobFilter);
  const search = useStore((s) => s.jobSearch);
  const selectedJobId = useStore((s) => s.selectedJobId);
  const speeds = useStore((s) => s.speeds);
  const runtimes = useStore((s) => s.runtimes);
  const { setJobFilter, setJobSearch, selectJob, refreshJobsShowingErrors, openNewJob } = useStore(
    useShallow((s) => ({
      setJobFilter: s.setJobFilter,
      setJobSearch: s.setJobSearch,
      selectJob: s.selectJob,
      refreshJobsShowingErrors: s.refreshJobsShowingErrors,
      openNewJob: s.openNewJob,
    })),
  );
  const narrowed = search.trim() !== "" || filter !== "all";

  return (
    <aside className="mk-job-sidebar" aria-label={T.SIDEBAR_TITLE}>
      <div className="mk-sidebar-heading">
        <div className="mk-sidebar-title">
          <h2>{T.SIDEBAR_TITLE}</h2>
          <span className="mk-sidebar-caption">{running > 0 ? T.runningCaption(running) : T.recordsCaption(total)}</span>
        </div>
        <Tooltip content={T.REFRESH_TOOLTIP} relationship="description">
          <Button
            appearance="subtle"
            icon={<ArrowClockwiseRegular />}
            aria-label={T.REFRESH_NAME}
            onClick={() => void refreshJobsShowingErrors()}
          />
        </Tooltip>
        <Tooltip content={T.NEW_JOB_ICON} relationship="label">
          <Button appearance="subtle" icon={<AddRegular />} onClick={() => openNewJob("")} />
        </Tooltip>
      </div>
      <SearchBox
        className="mk-job-search"
        placeholder={T.SEARCH_PLACEHOLDER}
        aria-label={T.SEARCH_PLACEHOLDER}
        value={search}
        onChange={(_, data) => setJobSearch(data.value)}
      />
      <div className="mk-job-filters" role="group" aria-label={T.FILTERS_LABEL}>
        {FILTERS.map((f) => (
          <button
            key={f}
            type="button"
            className={`mk-job-filter${f === filter ? " is-selected" : ""}`}
            aria-pressed={f === filter}
            onClick={() => setJobFilter(f)}
          >
            {T.FILTER_LABELS[f]}
            <CounterBadge
              className="mk-job-filter-count"
              count={counts[f]}
              showZero
              size="small"
              appearance={f === filter ? "filled" : "ghost"}
              color={f === filter ? "brand" : "informative"}
            />
          </button>
        ))}
      </div>
      {/* Without entries the empty state stands in the scrolling box, which is then no list. */}
      <div className="mk-job-list" role={filtered.length > 0 ? "list" : undefined}>
        {filtered.map((job) => (
          <JobListItem
            key={job.id}
            job={job}
            selected={job.id === selectedJobId}
            speed={speeds[job.id]}
            runtime={runtimes[job.id]}
            onSelect={() => selectJob(job.id)}
          />
        ))}
        {filtered.length === 0 && (
          <div className="mk-job-empty">
            <DocumentSearchRegular className="mk-job-empty-icon" aria-hidden />
            <strong>{narrowed ? T.NO_MATCH_TITLE : T.EMPTY_TITLE}</strong>
            <span>{narrowed ? T.NO_MATCH_CAPTION : T.EMPTY_CAPTION}</span>
            {!narrowed && (
              <Button appearance="subtle" onClick={() => openNewJob("")}>
                {T.NEW_JOB}
              </Button>
            )}
          </div>
        )}
      </div>
    </aside>
  );
}
