import { useEffect, useState } from "react";
import { Button, Field, Switch, Tooltip } from "@fluentui/react-components";
import {
  AddRegular,
  ArrowDownRegular,
  ArrowUpRegular,
  DismissRegular,
  DocumentTableRegular,
  PlayRegular,
  ShieldCheckmarkRegular,
  StopRegular,
} from "@fluentui/react-icons";
import { FullText } from "../../theme/FullText";
import { formatCount, formatPercent, formatSize, lastSegment } from "../csv-tools/format";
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
import { fill } from "../csv-tools/texts";
import type { TemplateSummary } from "../csv-tools/types";
import {
  addFiles,
  buildMergeSpec,
  mergeProgressFraction,
  mergeProgressHint,
  mergeStageLabel,
  moveIncrement,
  orderText,
  queueFileCount,
  removeIncrement,
  replaceBase,
  type MergeQueue,
} from "./rules";
import { mergeTexts as T } from "./texts";
import type { CsvMergeRun, CsvMergeSpec } from "./types";
import "./merge.css";

export interface MergePageProps {
  run: CsvMergeRun | null;
  templates: { csvProfiles: TemplateSummary[] };
  // Starts a fresh merge; `discardSaved` gives up a saved resumable run, which the page
  // only sends after the user confirmed it.
  onStart: (spec: CsvMergeSpec, discardSaved: boolean) => Promise<unknown>;
  onCancel: () => Promise<unknown>;
  onResume: () => Promise<unknown>;
  onReset: () => void;
  onReveal: (path: string) => void;
  droppedPaths?: string[] | null;
  dropId?: number | null;
  // The id of a resumable run that "new merge" hid, or none.
  setAsideRunId: string | null;
  chooseCsvFile: () => Promise<string | null>;
  chooseCsvFiles: () => Promise<string[]>;
  chooseMergedCsvPath: () => Promise<string | null>;
  confirm: (message: string) => Promise<boolean>;
}

const EMPTY_QUEUE: MergeQueue = { base: "", increments: [] };

export function MergePageView(props: MergePageProps) {
  const { run, templates } = props;
  const profiles = templates.csvProfiles;
  const [queue, setQueue] = useState<MergeQueue>(EMPTY_QUEUE);
  const [profile, setProfile] = useState("");
  const [output, setOutput] = useState("");
  const [overwrite, setOverwrite] = useState(false);
  const [hashOutput, setHashOutput] = useState(false);
  const { busy, error, setError, guarded, pick } = usePageActions();

  const running = run?.status === "running";
  const ended = !!run && !running;
  const count = queueFileCount(queue);

  useEffect(() => {
    if (!profile && profiles.length > 0) setProfile(profiles[0].path);
  }, [profile, profiles]);

  // A shown run fills an empty queue with its own settings.
  useEffect(() => {
    if (!run || queue.base) return;
    const [base = "", ...rest] = run.spec.inputs;
    setQueue({ base, increments: rest });
    setProfile(run.spec.profile);
    setOutput(run.spec.output);
    setOverwrite(run.spec.overwrite ?? false);
    setHashOutput(run.spec.hashOutput ?? false);
  }, [run, queue.base]);

  useDropWhileShown(props.dropId, () => {
    if (!run && props.droppedPaths?.length) setQueue((q) => addFiles(q, props.droppedPaths ?? []));
  });

  const addChosen = () => pick(props.chooseCsvFiles, (paths) => setQueue((q) => addFiles(q, paths)));
  const replaceChosen = () => pick(props.chooseCsvFile, (path) => path && setQueue((q) => replaceBase(q, path)));
  const chooseOutput = () => pick(props.chooseMergedCsvPath, (path) => path && setOutput(path));

  async function start() {
    setError(null);
    const built = buildMergeSpec({ ...queue, profile, output, overwrite, hashOutput });
    if ("error" in built) {
      setError(built.error);
      return;
    }
    await guarded(async () => {
      let discardSaved = false;
      if (props.setAsideRunId) {
        discardSaved = await props.confirm(fill(T.discardConfirm, { id: props.setAsideRunId }));
        if (!discardSaved) return;
      }
      await props.onStart(built.spec, discardSaved);
    });
  }

  const resume = () => guarded(props.onResume);

  function reset() {
    props.onReset();
    setQueue(EMPTY_QUEUE);
    setOutput("");
    setOverwrite(false);
    setHashOutput(false);
    setError(null);
  }

  const fraction = mergeProgressFraction(run);
  const stageLabel = mergeStageLabel(run);
  let barStrong: string = T.barWaiting;
  if (running) barStrong = stageLabel;
  else if (ended) barStrong = T.barEnded;
  else if (queue.base) barStrong = fill(T.barQueued, { n: count });

  return (
    <div className="mk-module-page mk-merge-page">
      <ModuleHeading context={T.context} title={T.title} description={T.description} note={T.readOnlyNote} />
      <div className="mk-module-body is-fixed">
        <PageError error={error} />
        {run ? (
          <MergeRunPanel run={run} fraction={fraction} stageLabel={stageLabel} onReveal={props.onReveal} />
        ) : (
          <div className="mk-module-workbench">
            <section className="mk-module-card mk-merge-canvas" aria-label={T.queueLabel}>
              <div className="mk-merge-queue-head">
                <div>
                  <h2>{T.queueTitle}</h2>
                  <div className="mk-merge-count">{queue.base ? fill(T.queueCount, { n: count }) : T.queueNeedsBase}</div>
                  <p>{T.queueHint}</p>
                </div>
                <Button appearance="secondary" icon={<AddRegular />} onClick={addChosen}>
                  {T.addCsv}
                </Button>
              </div>
              <button type="button" className="mk-merge-dropzone" onClick={addChosen}>
                <DocumentTableRegular aria-hidden />
                <strong>{T.dropStrong}</strong>
                <span>{T.dropSmall}</span>
              </button>
              <QueueList
                queue={queue}
                onReplace={replaceChosen}
                onAddIncrement={addChosen}
                onMove={(i, delta) => setQueue((q) => moveIncrement(q, i, delta))}
                onRemove={(i) => setQueue((q) => removeIncrement(q, i))}
              />
            </section>
            <aside className="mk-module-card mk-module-inspector" aria-label={T.inspectorLabel}>
              <InspectorHeading caption={T.inspectorCaption} title={T.inspectorTitle} description={T.inspectorDescription} />
              <ProfileField
                label={T.profileField}
                placeholder={T.profilePlaceholder}
                profiles={profiles}
                value={profile}
                onChange={setProfile}
              />
              <Field label={T.outputField} hint={T.outputHint}>
                <PathRow value={output} placeholder={T.outputPlaceholder} chooseLabel={T.choose} onChoose={chooseOutput} />
              </Field>
              <dl className="mk-summary">
                <SummaryRow label={T.summaryInputs} value={queue.base ? fill(T.summaryInputsValue, { n: count }) : T.notChosen} />
                <SummaryRow label={T.summaryOrder} value={queue.base ? T.summaryOrderValue : T.summaryOrderPending} />
                <SummaryRow label={T.summaryOutput} value={output ? lastSegment(output) : T.notChosen} title={output || undefined} />
                <SummaryRow label={T.summaryConflicts} value={T.summaryConflictsValue} />
              </dl>
              <div className="mk-merge-rule">
                <ShieldCheckmarkRegular aria-hidden />
                <span>
                  <strong>{T.dedupRuleStrong}</strong>
                  {T.dedupRuleText}
                </span>
              </div>
              <div className="mk-switches">
                <Switch label={T.overwrite} checked={overwrite} onChange={(_, d) => setOverwrite(d.checked)} />
                <Tooltip content={T.hashTooltip} relationship="description">
                  <Switch label={T.hashOutput} checked={hashOutput} onChange={(_, d) => setHashOutput(d.checked)} />
                </Tooltip>
              </div>
            </aside>
          </div>
        )}
      </div>
      <CommandBar label={T.context} strong={barStrong} small={running ? fill(T.barProgress, { percent: formatPercent(fraction) }) : T.barHint}>
        {running && (
          <CommandButton appearance="secondary" icon={<StopRegular />} onClick={() => void props.onCancel().catch(() => undefined)}>
            {T.stop}
          </CommandButton>
        )}
        {!run && (
          <CommandButton appearance="primary" icon={<PlayRegular />} busy={busy} onClick={start}>
            {busy ? T.starting : T.start}
          </CommandButton>
        )}
        {ended && run.resumable && (
          <CommandButton appearance="primary" icon={<PlayRegular />} busy={busy} onClick={resume}>
            {busy ? T.resuming : T.resume}
          </CommandButton>
        )}
        {ended && (
          // Not while a resume waits for its answer: that answer shows the run again.
          <CommandButton appearance={run.resumable ? "secondary" : "primary"} icon={<AddRegular />} disabled={busy} onClick={reset}>
            {T.newMerge}
          </CommandButton>
        )}
      </CommandBar>
    </div>
  );
}

function QueueList(props: {
  queue: MergeQueue;
  onReplace: () => void;
  onAddIncrement: () => void;
  onMove: (index: number, delta: -1 | 1) => void;
  onRemove: (index: number) => void;
}) {
  const { base, increments } = props.queue;
  if (!base) {
    return (
      <div className="mk-muted-block mk-merge-empty">
        <strong>{T.emptyTitle}</strong>
        <span>{T.emptyText}</span>
      </div>
    );
  }
  return (
    <ol className="mk-merge-queue">
      <li className="mk-merge-row is-base">
        <span className="mk-merge-order">{orderText(1)}</span>
        <span className="mk-merge-role">{T.roleBase}</span>
        <FileText path={base} />
        <span className="mk-merge-state">{T.stateBase}</span>
        <span className="mk-merge-actions">
          <Button size="small" appearance="subtle" onClick={props.onReplace}>
            {T.replace}
          </Button>
        </span>
      </li>
      {increments.map((path, i) => (
        <li className="mk-merge-row" key={path}>
          <span className="mk-merge-order">{orderText(i + 2)}</span>
          <span className="mk-merge-role">{T.roleIncrement}</span>
          <FileText path={path} />
          <span className="mk-merge-state">{T.stateIncrement}</span>
          <span className="mk-merge-actions">
            <Button
              size="small"
              appearance="subtle"
              disabled={i === 0}
              aria-label={fill(T.moveUpIncrement, { i: i + 1 })}
              onClick={() => props.onMove(i, -1)}
              icon={<ArrowUpRegular />}
            >
              {T.moveUp}
            </Button>
            <Button
              size="small"
              appearance="subtle"
              disabled={i === increments.length - 1}
              aria-label={fill(T.moveDownIncrement, { i: i + 1 })}
              onClick={() => props.onMove(i, 1)}
              icon={<ArrowDownRegular />}
            >
              {T.moveDown}
            </Button>
            <Button
              size="small"
              appearance="subtle"
              icon={<DismissRegular />}
              aria-label={fill(T.removeIncrement, { i: i + 1 })}
              onClick={() => props.onRemove(i)}
            />
          </span>
        </li>
      ))}
      {increments.length === 0 && (
        <li className="mk-muted-block mk-merge-awaiting">
          <strong>{T.needIncrementTitle}</strong>
          <span>{T.needIncrementText}</span>
          <Button size="small" appearance="subtle" icon={<AddRegular />} onClick={props.onAddIncrement}>
            {T.addIncrement}
          </Button>
        </li>
      )}
    </ol>
  );
}

function FileText({ path }: { path: string }) {
  return (
    <FullText className="mk-merge-file" full={path}>
      <strong>{lastSegment(path)}</strong>
      <span>{path}</span>
    </FullText>
  );
}

export function MergeRunPanel(props: { run: CsvMergeRun; fraction: number; stageLabel: string; onReveal: (path: string) => void }) {
  const { run } = props;
  const p = run.progress;
  const report = run.report;
  return (
    <RunPanelFrame caption={T.runCaption} stage={props.stageLabel} status={run.status} fraction={props.fraction}>
      <div className="mk-run-metrics">
        <Metric caption={T.metricRead} value={formatCount(p?.recordsRead)} hint={T.metricReadHint} />
        <Metric caption={T.metricWritten} value={formatCount(p?.recordsWritten)} hint={T.metricWrittenHint} />
        <Metric caption={T.metricDuplicates} value={formatCount(p?.duplicatesRemoved)} hint={T.metricDuplicatesHint} />
        <Metric caption={T.metricProgress} value={formatPercent(props.fraction)} hint={mergeProgressHint(run)} />
      </div>
      <RunNotices run={run} checkpointKept={T.checkpointKept} />
      {report && (
        <RunResult
          strong={T.reportVerified}
          line={fill(T.reportLine, {
            records: formatCount(report.output.recordCount),
            size: formatSize(report.output.bytes),
            dedup: report.duplicatesRemoved ? fill(T.reportDedup, { n: formatCount(report.duplicatesRemoved) }) : T.reportNoDuplicates,
          })}
          openLabel={T.openMerged}
          openPath={report.output.path}
          reportLabel={T.openReport}
          reportPath={report.reportPath}
          onReveal={props.onReveal}
        />
      )}
    </RunPanelFrame>
  );
}
