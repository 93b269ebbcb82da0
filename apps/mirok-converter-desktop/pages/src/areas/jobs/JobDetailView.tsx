import type { ReactNode } from "react";
import { Button, MessageBar, MessageBarBody, MessageBarTitle, ProgressBar, Text, Tooltip } from "@fluentui/react-components";
import {
  ArrowClockwise16Regular,
  Database16Regular,
  Delete16Regular,
  Document16Regular,
  Folder16Regular,
  History16Regular,
  Open16Regular,
  Play16Filled,
  RecordStop16Regular,
  Settings16Regular,
} from "@fluentui/react-icons";
import { FullText } from "../../theme/FullText";
import { jobActions, type JobAction } from "./actions";
import { displayPath, formatCount, formatEventTime, jobErrorText, jobEventLabel } from "./format";
import { checkpointTile, liveRuntime, overallProgress, progressHeading, stageClass, stageTile, type MetricTile } from "./progress";
import { contractRows, fxtRows, legacyFxtWarning, storedSettings } from "./settings";
import { StatusBadge } from "./StatusBadge";
import { JOB_TEXTS as T } from "./texts";
import type { JobEventRecord, JobRecord, JobRuntime, StartMode } from "./types";
import { VerificationCard } from "./VerificationCard";
import type { ReportReaders } from "./verification";
import "./jobs.css";

export interface JobDetailViewProps {
  job: JobRecord;
  speed?: number | null;
  runtime?: JobRuntime | null;
  events: JobEventRecord[];
  onStart: (mode: StartMode) => void;
  onCancel: () => void;
  onDelete: () => void;
  onReveal: (path: string) => void;
  // The verification card's report readers.
  readers: ReportReaders;
}

const ACTION_ICONS: Record<JobAction["icon"], JSX.Element> = {
  play: <Play16Filled />,
  restart: <ArrowClockwise16Regular />,
  stop: <RecordStop16Regular />,
  open: <Open16Regular />,
  delete: <Delete16Regular />,
};

function Tile({ tile }: { tile: MetricTile }) {
  return (
    <div className="job-metric">
      <span className="job-metric-label">{tile.label}</span>
      <span className="job-metric-value" title={tile.value}>
        {tile.value}
      </span>
      <span className="job-metric-hint" title={tile.hint}>
        {tile.hint}
      </span>
    </div>
  );
}

function Section({ title, icon, note, children }: { title: string; icon: ReactNode; note?: string; children: ReactNode }) {
  return (
    <section className="job-section" aria-label={title}>
      <h3 className="job-section-title">
        {icon}
        {title}
      </h3>
      <dl className="job-rows">{children}</dl>
      {note && <p className="job-note">{note}</p>}
    </section>
  );
}

function Row({ label, value, code = true, action }: { label: string; value: string; code?: boolean; action?: ReactNode }) {
  const shown = displayPath(value);
  return (
    <div className="job-row">
      <dt>{label}</dt>
      <dd>
        <FullText as={code ? "code" : "span"} full={value}>
          {code ? shown : value}
        </FullText>
        {action}
      </dd>
    </div>
  );
}

export function JobDetailView({ job, speed, runtime, events, onStart, onCancel, onDelete, onReveal, readers }: JobDetailViewProps) {
  const live = liveRuntime(job, runtime);
  const settings = storedSettings(job);
  const heading = progressHeading(job, live);
  const legacy = legacyFxtWarning(settings);
  const showBar = job.status === "running" || job.status === "succeeded";
  const barValue =
    job.status === "succeeded" ? 1 : live?.stage === "finalizing" ? undefined : overallProgress(job, live);
  const skippedHint = settings.errorPolicy === "skip" ? T.skippedHintSkip : T.skippedHintStop;
  const run = (action: JobAction) => {
    if (action.kind === "start") onStart(action.mode);
    else if (action.kind === "cancel") onCancel();
    else if (action.kind === "report") onReveal(job.reportPath ?? "");
    else onDelete();
  };

  return (
    <article className="job-detail" data-job-id={job.id} aria-label={job.symbol}>
      <header className="job-detail-header">
        <div className="job-detail-title">
          <h2 className="job-detail-symbol">{job.symbol}</h2>
          <StatusBadge status={job.status} filled />
        </div>
        <div className="job-detail-sub">
          <code>{job.id}</code>
          <span>·</span>
          <span>{job.digits + T.digitsSuffix}</span>
          <span>·</span>
          <span>{T.attempt(job.attemptCount ?? 0)}</span>
        </div>
      </header>

      <div className="job-actions">
        {jobActions(job).map((action) => (
          <Button key={action.label} appearance={action.appearance} icon={ACTION_ICONS[action.icon]} onClick={() => run(action)}>
            {action.label}
          </Button>
        ))}
      </div>

      {job.lastError && (
        <MessageBar intent={job.status === "interrupted" ? "warning" : "error"} className="job-error-bar">
          <MessageBarBody>
            <MessageBarTitle>{job.status === "interrupted" ? T.interruptedTitle : T.failedTitle}</MessageBarTitle>
            {jobErrorText(job)}
          </MessageBarBody>
        </MessageBar>
      )}

      {legacy && (
        <MessageBar intent="warning" className="job-legacy-bar">
          <MessageBarBody>
            <MessageBarTitle>{T.legacyTitle}</MessageBarTitle>
            {legacy}
          </MessageBarBody>
        </MessageBar>
      )}

      {job.status === "succeeded" && job.reportPath && (
        <VerificationCard reportPath={job.reportPath} onReveal={onReveal} readers={readers} />
      )}

      <section className={`job-progress-panel status-${job.status} ${stageClass(job, live)}`}>
        <div className="job-progress-head">
          <div className="job-progress-text">
            <Text weight="semibold" size={400} className="job-progress-heading">
              {heading.heading}
            </Text>
            {live?.currentOutput ? (
              <Tooltip content={live.currentOutput} relationship="description">
                <Text size={200} className="job-progress-line" tabIndex={0}>
                  {heading.line}
                </Text>
              </Tooltip>
            ) : (
              <Text size={200} className="job-progress-line">
                {heading.line}
              </Text>
            )}
          </div>
          <span className={`progress-percent${heading.stageLabel ? " is-stage-label" : ""}`}>{heading.figure}</span>
        </div>
        {showBar && (
          <ProgressBar
            thickness="large"
            className={`job-progress ${stageClass(job, live)}`}
            value={barValue}
            max={1}
            aria-label={T.overallProgressLabel(job.symbol)}
          />
        )}
        <div className="job-metrics">
          <Tile tile={{ label: T.validTicks, value: formatCount(job.validTicks), hint: T.validTicksHint }} />
          <Tile tile={{ label: T.skippedRows, value: formatCount(job.skippedRows), hint: skippedHint }} />
          <Tile tile={stageTile(job, live, speed)} />
          <Tile tile={checkpointTile(job)} />
        </div>
      </section>

      <div className="job-sections">
        <Section title={T.ioSection} icon={<Document16Regular />}>
          <Row label={T.sourceCsv} value={job.input} />
          <Row label={T.profile} value={job.profile} />
          <Row
            label={T.outputDir}
            value={job.outputDir}
            action={
              <Button size="small" appearance="subtle" icon={<Folder16Regular />} onClick={() => onReveal(job.outputDir)}>
                {T.open}
              </Button>
            }
          />
          {job.reportPath && <Row label={T.report} value={job.reportPath} />}
        </Section>
        <Section title={T.contractSection} icon={<Database16Regular />}>
          {contractRows(job, settings).map((row) => (
            <Row key={row.label} label={row.label} value={row.value} />
          ))}
        </Section>
        {job.fxtTimeframes?.length > 0 && (
          <Section title={T.fxtSection} icon={<Settings16Regular />} note={T.fxtNote}>
            {fxtRows(job, settings).map((row) => (
              <Row key={row.label} label={row.label} value={row.value} />
            ))}
          </Section>
        )}
      </div>

      <section className="job-timeline" aria-label={T.timeline}>
        <h3 className="job-section-title">
          <History16Regular />
          {T.timeline}
        </h3>
        {events.length === 0 ? (
          <Text size={200} className="job-muted">
            {T.noEvents}
          </Text>
        ) : (
          <ol className="job-events">
            {events.map((event) => (
              <li key={event.sequence} className="job-event">
                <span className="job-event-marker" aria-hidden />
                <b>{jobEventLabel(event.kind)}</b>
                <span className="job-muted">{formatEventTime(event.createdUnixMillis)}</span>
              </li>
            ))}
          </ol>
        )}
      </section>
    </article>
  );
}
