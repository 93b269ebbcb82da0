import { rejectionText } from "../../bridge";
import { useEffect, useState, type ReactNode } from "react";
import { Button, Field, Input, Switch, Tooltip } from "@fluentui/react-components";
import {
  AddRegular,
  ArrowRepeatAllRegular,
  CalendarLtrRegular,
  DocumentArrowRightRegular,
  FolderRegular,
  PlayRegular,
  ShieldCheckmarkRegular,
  StopRegular,
} from "@fluentui/react-icons";
import { FullText } from "../../theme/FullText";
import { afterLastSeparator, formatCount, formatPercent, formatSize } from "../csv-tools/format";
import {
  CommandBar,
  CommandButton,
  InspectorHeading,
  Metric,
  ModuleHeading,
  PageError,
  PathRow,
  ProfileField,
  RunNotices,
  RunPanelFrame,
  RunResult,
  SummaryRow,
  useDropWhileShown,
  usePageActions,
} from "../csv-tools/parts";
import {
  buildSplitSpec,
  millisToDate,
  partitionsText,
  previewLines,
  splitProgressFraction,
  splitRunNeedsProfile,
  splitStageLabel,
  splitTileHints,
  splitView,
  zoneOffsetSeconds,
} from "./rules";
import { fill } from "../csv-tools/texts";
import type { TemplateSummary } from "../csv-tools/types";
import { latestRequest } from "../../store/latest";
import { splitModeTexts, splitTexts as T } from "./texts";
import type { CsvSplitMode, CsvSplitPreview, CsvSplitRun, CsvSplitSpec } from "./types";
import "./split.css";

export interface SplitPageProps {
  run: CsvSplitRun | null;
  templates: { csvProfiles: TemplateSummary[] };
  onStart: (spec: CsvSplitSpec) => Promise<unknown>;
  onCancel: () => Promise<unknown>;
  onResume: () => Promise<unknown>;
  onRestart: () => Promise<unknown>;
  onReset: () => Promise<unknown>;
  onReveal: (path: string) => void;
  droppedPaths?: string[] | null;
  dropId?: number | null;
  // The operations the page calls besides the shell's handlers.
  previewSplit: (spec: CsvSplitSpec) => Promise<CsvSplitPreview>;
  readProfileZone: (profilePath: string) => Promise<string>;
  chooseCsvFile: () => Promise<string | null>;
  chooseDirectory: () => Promise<string | null>;
}

const MODES: CsvSplitMode[] = ["year", "month", "time_range"];

export function SplitPageView(props: SplitPageProps) {
  const { run, templates } = props;
  const profiles = templates.csvProfiles;
  const [source, setSource] = useState("");
  const [profile, setProfile] = useState("");
  const [outputDir, setOutputDir] = useState("");
  const [mode, setMode] = useState<CsvSplitMode>("year");
  const [startDate, setStartDate] = useState("");
  const [endDate, setEndDate] = useState("");
  const [createYearDirectories, setCreateYearDirectories] = useState(true);
  const [overwrite, setOverwrite] = useState(false);
  const [hashOutputs, setHashOutputs] = useState(true);
  const { busy, error, setError, guarded, pick: ask } = usePageActions();
  const [stopping, setStopping] = useState(false);
  const [previewing, setPreviewing] = useState(false);
  const [preview, setPreview] = useState<CsvSplitPreview | null>(null);
  // A plan answered for settings changed since, or dates for a run no longer shown, stay out.
  const [previews] = useState(latestRequest);
  const [zoneReads] = useState(latestRequest);

  const view = splitView(run);
  const chosen = profiles.find((p) => p.path === profile);

  // No profile chosen: the first catalogue entry stands in.
  useEffect(() => {
    if (!profile && profiles.length > 0) setProfile(profiles[0].path);
  }, [profile, profiles]);

  // The fields follow a run when the shown run changes; a late date answer for an
  // earlier run is dropped.
  const runId = run?.id ?? null;
  useEffect(() => {
    const zoneRead = zoneReads.take();
    if (!run) return;
    const spec = run.spec;
    setSource(spec.input);
    setProfile(spec.profile);
    setOutputDir(spec.outputDir);
    setMode(spec.mode);
    setCreateYearDirectories(spec.createYearDirectories ?? true);
    setOverwrite(spec.overwrite ?? false);
    setHashOutputs(spec.hashOutputs ?? true);
    const start = spec.rangeStartEpochMillis;
    const end = spec.rangeEndEpochMillis;
    if (spec.mode === "time_range" && start != null && end != null) {
      const restoreFailed = (reason: unknown) => {
        setStartDate("");
        setEndDate("");
        if (splitRunNeedsProfile(run)) setError(fill(T.restoreRangeFailed, { error: rejectionText(reason) }));
      };
      props.readProfileZone(spec.profile).then(
        (zone) => {
          if (!zoneRead.isLatest()) return;
          try {
            const offset = zoneOffsetSeconds(zone);
            setStartDate(millisToDate(start, offset, false));
            setEndDate(millisToDate(end, offset, true));
          } catch (reason) {
            restoreFailed(reason);
          }
        },
        (reason: unknown) => {
          if (zoneRead.isLatest()) restoreFailed(reason);
        },
      );
    } else {
      setStartDate("");
      setEndDate("");
    }
    // Only a change of the shown run takes its settings over.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [runId]);

  // Any change of the settings makes a held plan stale.
  useEffect(() => {
    previews.drop();
    setPreview(null);
  }, [previews, source, profile, outputDir, mode, startDate, endDate, createYearDirectories, overwrite, hashOutputs]);

  useEffect(() => {
    if (!view.running) setStopping(false);
  }, [view.running]);

  useDropWhileShown(props.dropId, () => {
    const first = props.droppedPaths?.[0];
    if (first && !view.running) setSource(first);
  });

  const fields = { source, profile, outputDir, mode, startDate, endDate, createYearDirectories, overwrite, hashOutputs };
  const buildSpec = () => buildSplitSpec(fields, props.readProfileZone);

  // The plan of the settings as they are at the click, answering their spec; a field changed
  // meanwhile drops the plan.
  async function previewPlan(): Promise<CsvSplitSpec> {
    const request = previews.take();
    const spec = await buildSpec();
    const plan = await props.previewSplit(spec);
    if (request.isLatest()) setPreview(plan);
    return spec;
  }

  const runPreview = () => guarded(previewPlan, setPreviewing);

  const start = () => guarded(async () => props.onStart(await previewPlan()));

  async function stop() {
    setError(null);
    setStopping(true);
    try {
      await props.onCancel();
    } catch (reason) {
      setStopping(false);
      setError(rejectionText(reason));
    }
  }

  const discard = () =>
    guarded(async () => {
      await props.onReset();
      setSource("");
      setOutputDir("");
      setStartDate("");
      setEndDate("");
      setMode("year");
      setPreview(null);
    });

  const pick = (choose: () => Promise<string | null>, set: (path: string) => void) =>
    ask(choose, (path) => path && set(path));

  const fraction = splitProgressFraction(run);
  const stageLabel = splitStageLabel(run);
  const canPreview = !previewing && !busy && !!source && !!profile && !!outputDir;

  return (
    <div className="mk-module-page mk-split-page">
      <ModuleHeading context={T.context} title={T.title} description={T.description} note={T.readOnlyNote} />
      <div className="mk-module-body">
        <PageError error={error} />
        {run && <SplitRunPanel run={run} fraction={fraction} stageLabel={stageLabel} onReveal={props.onReveal} />}
        {view.workbench && (
          <div className="mk-module-workbench">
            <section className="mk-module-card mk-split-canvas" aria-label={T.canvasLabel}>
              <Step number="01" title={T.step1Title} subtitle={T.step1Subtitle} icon={<DocumentArrowRightRegular />}>
                <Field label={T.sourceField}>
                  <PathRow value={source} placeholder={T.sourcePlaceholder} chooseLabel={T.chooseFile} onChoose={() => pick(props.chooseCsvFile, setSource)} />
                </Field>
                <div className="mk-split-source-summary">
                  <span className={source ? "is-chosen" : ""}>{source ? T.sourceChosen : T.sourceWaiting}</span>
                  <FullText full={source || undefined}>{source ? afterLastSeparator(source) : T.sourceNone}</FullText>
                </div>
              </Step>
              <Step number="02" title={T.step2Title} subtitle={T.step2Subtitle} icon={<CalendarLtrRegular />}>
                <div className="mk-split-modes" role="group" aria-label={T.modeLabel}>
                  {MODES.map((m) => (
                    <button
                      key={m}
                      type="button"
                      className="mk-split-mode-option"
                      aria-pressed={mode === m}
                      onClick={() => setMode(m)}
                    >
                      <strong>{splitModeTexts[m].title}</strong>
                      <span>{splitModeTexts[m].detail}</span>
                    </button>
                  ))}
                </div>
                {mode === "time_range" && (
                  <div className="mk-split-dates">
                    <Field label={T.startDate} hint={T.dateHint}>
                      <Input type="date" value={startDate} onChange={(_, d) => setStartDate(d.value)} />
                    </Field>
                    <Field label={T.endDate} hint={T.dateHint}>
                      <Input type="date" value={endDate} onChange={(_, d) => setEndDate(d.value)} />
                    </Field>
                  </div>
                )}
                {mode === "month" && (
                  <Switch
                    label={T.yearDirectories}
                    checked={createYearDirectories}
                    onChange={(_, d) => setCreateYearDirectories(d.checked)}
                  />
                )}
                <div className="mk-rule-note">
                  <ShieldCheckmarkRegular aria-hidden />
                  <span>{T.rangeNote}</span>
                </div>
              </Step>
              <Step number="03" title={T.step3Title} subtitle={T.step3Subtitle} icon={<FolderRegular />} last>
                <div className="mk-split-output-form">
                  <ProfileField
                    label={T.profileField}
                    placeholder={T.profilePlaceholder}
                    profiles={profiles}
                    value={profile}
                    onChange={setProfile}
                  />
                  <Field label={T.outputDirField} hint={T.outputDirHint}>
                    <PathRow value={outputDir} placeholder={T.outputDirPlaceholder} chooseLabel={T.choose} onChoose={() => pick(props.chooseDirectory, setOutputDir)} />
                  </Field>
                </div>
                <div className="mk-switches mk-split-switches">
                  <Switch label={T.overwrite} checked={overwrite} onChange={(_, d) => setOverwrite(d.checked)} />
                  <Tooltip content={T.hashTooltip} relationship="description">
                    <Switch label={T.hashOutputs} checked={hashOutputs} onChange={(_, d) => setHashOutputs(d.checked)} />
                  </Tooltip>
                </div>
              </Step>
            </section>
            <aside className="mk-module-card mk-module-inspector" aria-label={T.inspectorLabel}>
              <InspectorHeading caption={T.inspectorCaption} title={T.inspectorTitle} description={T.inspectorDescription} />
              <dl className="mk-summary">
                <SummaryRow label={T.summarySource} value={source ? afterLastSeparator(source) : T.notChosen} title={source || undefined} />
                <SummaryRow label={T.summaryMode} value={splitModeTexts[mode].summary} />
                {mode === "time_range" && (
                  <SummaryRow
                    label={T.summaryRange}
                    value={startDate && endDate ? `${startDate} — ${endDate}` : T.summaryRangeMissing}
                  />
                )}
                <SummaryRow label={T.summaryProfile} value={chosen?.label ?? T.notChosen} />
                <SummaryRow
                  label={T.summaryOutput}
                  value={outputDir ? afterLastSeparator(outputDir) : T.notChosen}
                  title={outputDir || undefined}
                />
                <SummaryRow label={T.summaryHash} value={hashOutputs ? T.hashRun : T.hashSkip} />
              </dl>
              <Button appearance="secondary" icon={<CalendarLtrRegular />} disabled={!canPreview} onClick={runPreview}>
                {previewing ? T.previewing : T.previewButton}
              </Button>
              {preview ? (
                <SplitPlanPreview preview={preview} />
              ) : (
                <div className="mk-muted-block">
                  <strong>{T.noPreviewTitle}</strong>
                  <span>{T.noPreviewText}</span>
                </div>
              )}
            </aside>
          </div>
        )}
      </div>
      <CommandBar
        label={T.context}
        strong={view.running ? stageLabel : view.ended ? T.barEnded : T.barIdle}
        small={view.running ? fill(T.barRunningProgress, { percent: formatPercent(fraction) }) : T.barHint}
      >
        {view.running && (
          <CommandButton
            appearance="secondary"
            icon={<StopRegular />}
            busy={stopping}
            disabled={view.publishing || stopping}
            onClick={stop}
          >
            {view.publishing ? T.stopPublishing : stopping ? T.stopStopping : T.stop}
          </CommandButton>
        )}
        {view.workbench && (
          <CommandButton appearance="primary" icon={<PlayRegular />} busy={busy} onClick={start}>
            {busy ? T.startBusy : view.failedForGood ? T.startAgain : T.start}
          </CommandButton>
        )}
        {view.resumableEnded && (
          <>
            <CommandButton appearance="primary" icon={<PlayRegular />} busy={busy} onClick={() => guarded(props.onResume)}>
              {busy ? T.resumeBusy : T.resume}
            </CommandButton>
            <CommandButton appearance="secondary" icon={<ArrowRepeatAllRegular />} disabled={busy} onClick={() => guarded(props.onRestart)}>
              {T.restart}
            </CommandButton>
          </>
        )}
        {view.ended && (
          <CommandButton appearance="subtle" icon={<AddRegular />} disabled={busy} onClick={discard}>
            {run?.resumable ? T.discardResumable : T.discardEnded}
          </CommandButton>
        )}
      </CommandBar>
    </div>
  );
}

function Step(props: { number: string; title: string; subtitle: string; icon: JSX.Element; last?: boolean; children: ReactNode }) {
  return (
    <div className={`mk-split-step${props.last ? " is-last" : ""}`}>
      <div className="mk-split-step-marker" aria-hidden>
        <span>{props.number}</span>
      </div>
      <div className="mk-split-step-body">
        <div className="mk-split-step-head">
          <div>
            <h2>{props.title}</h2>
            <p>{props.subtitle}</p>
          </div>
          <span className="mk-split-step-icon" aria-hidden>
            {props.icon}
          </span>
        </div>
        {props.children}
      </div>
    </div>
  );
}

export function SplitPlanPreview({ preview }: { preview: CsvSplitPreview }) {
  const { lines, more } = previewLines(preview, afterLastSeparator);
  return (
    <div className="mk-split-plan">
      <div className="mk-split-plan-head">
        <strong>{fill(T.planCount, { n: preview.outputs.length })}</strong>
        <span>{fill(T.planSize, { size: formatSize(preview.estimatedOutputBytes) })}</span>
      </div>
      <ul className="mk-split-plan-list">
        {lines.map((line) => (
          <FullText as="li" key={line.path} full={line.path}>
            {line.text}
          </FullText>
        ))}
        {more > 0 && <li className="mk-split-plan-more">{fill(T.planMore, { n: more })}</li>}
      </ul>
    </div>
  );
}

export function SplitRunPanel(props: { run: CsvSplitRun; fraction: number; stageLabel: string; onReveal: (path: string) => void }) {
  const { run } = props;
  const p = run.progress;
  const report = run.report;
  const bytes = report?.outputs.reduce((sum, o) => sum + (o.bytes ?? 0), 0) ?? 0;
  const hints = splitTileHints(run);
  return (
    <RunPanelFrame caption={T.runCaption} stage={props.stageLabel} status={run.status} fraction={props.fraction}>
      <div className="mk-run-metrics">
        <Metric caption={T.metricRead} value={formatCount(p?.recordsRead)} hint={T.metricReadHint} />
        <Metric caption={T.metricWritten} value={formatCount(p?.recordsWritten)} hint={T.metricWrittenHint} />
        <Metric caption={T.metricPartitions} value={partitionsText(run)} hint={hints.partitions} />
        <Metric caption={T.metricProgress} value={formatPercent(props.fraction)} hint={hints.progress} />
      </div>
      <RunNotices run={run} checkpointKept={T.checkpointKept} />
      {report && (
        <RunResult
          strong={fill(T.reportVerified, { n: report.outputs.length })}
          line={fill(T.reportLine, { records: formatCount(report.selectedRecords), size: formatSize(bytes) })}
          openLabel={T.openOutputDir}
          openPath={report.outputs[0]?.path ?? report.outputDir}
          reportLabel={T.openReport}
          reportPath={report.reportPath}
          onReveal={props.onReveal}
        />
      )}
    </RunPanelFrame>
  );
}
