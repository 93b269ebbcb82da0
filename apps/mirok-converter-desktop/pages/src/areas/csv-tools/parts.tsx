// Pieces the split and merge pages share: heading, profile choice, path rows, run panel
// frame, metrics and the command bar, the error bar and the actions that feed it.
import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  Badge,
  Button,
  Field,
  Input,
  MessageBar,
  MessageBarBody,
  ProgressBar,
  Select,
  Spinner,
  Tooltip,
} from "@fluentui/react-components";
import { FolderOpenRegular, ShieldCheckmarkRegular } from "@fluentui/react-icons";
import { rejectionText } from "../../bridge";
import { fill, profileHint, runningBadge, statusBadges } from "./texts";
import type { TemplateSummary } from "./types";
import "./csv-tools.css";

// The CSV profile a run reads its source with, by path; the hint names the chosen one's kind
// and encoding.
export function ProfileField(props: {
  label: string;
  placeholder: string;
  profiles: TemplateSummary[];
  value: string;
  onChange: (path: string) => void;
}) {
  const chosen = props.profiles.find((p) => p.path === props.value);
  return (
    <Field
      label={props.label}
      hint={chosen ? fill(chosen.builtIn ? profileHint.builtIn : profileHint.custom, { encoding: chosen.encoding }) : undefined}
    >
      <Select value={props.value} onChange={(_, d) => props.onChange(d.value)}>
        <option value="">{props.placeholder}</option>
        {props.profiles.map((p) => (
          <option key={`${p.id}:${p.path}`} value={p.path}>
            {p.label}
          </option>
        ))}
      </Select>
    </Field>
  );
}

// The page's busy state and its error bar. `guarded` runs an action with a busy flag up
// (the page's own, or the one given) and shows its refusal; `pick` asks a chooser and hands
// on what it answered.
export function usePageActions() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  async function guarded(action: () => Promise<unknown>, flag: (on: boolean) => void = setBusy) {
    setError(null);
    flag(true);
    try {
      await action();
    } catch (reason) {
      setError(rejectionText(reason));
    }
    flag(false);
  }
  async function pick<T>(dialog: () => Promise<T>, take: (answer: T) => void) {
    try {
      take(await dialog());
    } catch (reason) {
      setError(rejectionText(reason));
    }
  }
  return { busy, error, setError, guarded, pick };
}

// Only a drop made while the page is shown counts, not one it finds when it opens.
export function useDropWhileShown(dropId: number | null | undefined, take: () => void) {
  const seen = useRef(dropId);
  const latest = useRef(take);
  latest.current = take;
  useEffect(() => {
    if (dropId == null || dropId === seen.current) return;
    seen.current = dropId;
    latest.current();
  }, [dropId]);
}

export function PageError({ error }: { error: string | null }) {
  if (!error) return null;
  return (
    <MessageBar intent="error" className="mk-page-error">
      <MessageBarBody>{error}</MessageBarBody>
    </MessageBar>
  );
}

export function InspectorHeading(props: { caption: string; title: string; description: string }) {
  return (
    <div>
      <div className="mk-inspector-caption">{props.caption}</div>
      <h2 className="mk-inspector-title">{props.title}</h2>
      <p className="mk-inspector-description">{props.description}</p>
    </div>
  );
}

// A verified run's outcome with its two reveals: the output and the report.
export function RunResult(props: {
  strong: string;
  line: string;
  openLabel: string;
  openPath: string;
  reportLabel: string;
  reportPath: string;
  onReveal: (path: string) => void;
}) {
  return (
    <div className="mk-run-result">
      <div>
        <strong>{props.strong}</strong>
        <span>{props.line}</span>
      </div>
      <div className="mk-run-result-actions">
        <Button appearance="secondary" icon={<FolderOpenRegular />} onClick={() => props.onReveal(props.openPath)}>
          {props.openLabel}
        </Button>
        <Button appearance="subtle" onClick={() => props.onReveal(props.reportPath)}>
          {props.reportLabel}
        </Button>
      </div>
    </div>
  );
}

// A chosen path, read-only, with the button that chooses it.
export function PathRow(props: { value: string; placeholder: string; chooseLabel: string; onChoose: () => void }) {
  return (
    <div className="mk-path-row">
      <Input readOnly value={props.value} placeholder={props.placeholder} title={props.value || undefined} />
      <Button appearance="secondary" onClick={props.onChoose}>
        {props.chooseLabel}
      </Button>
    </div>
  );
}

export function ModuleHeading(props: { context: string; title: string; description: string; note: string }) {
  return (
    <header className="mk-module-heading">
      <div>
        <div className="mk-module-context">{props.context}</div>
        <h1 className="mk-module-title">{props.title}</h1>
        <p className="mk-module-description">{props.description}</p>
      </div>
      <span className="mk-module-note">
        <ShieldCheckmarkRegular aria-hidden />
        {props.note}
      </span>
    </header>
  );
}

const PROGRESS_COLOR = { success: "success", danger: "error", warning: "warning", brand: "brand" } as const;
const TONE_CLASS = { success: "is-success", danger: "is-danger", warning: "is-warning", brand: "" } as const;

export function RunPanelFrame(props: {
  caption: string;
  stage: string;
  status: string;
  fraction: number;
  children: ReactNode;
}) {
  const badge = statusBadges[props.status] ?? runningBadge;
  return (
    <section className={`mk-run-panel ${TONE_CLASS[badge.tone]}`} aria-label={props.caption}>
      <div className="mk-run-panel-head">
        <div>
          <div className="mk-run-caption">{props.caption}</div>
          <div className="mk-run-stage">{props.stage}</div>
        </div>
        <Badge appearance="filled" color={badge.tone} className="mk-run-badge">
          {badge.text}
        </Badge>
      </div>
      <ProgressBar
        className="mk-run-progress"
        thickness="large"
        color={PROGRESS_COLOR[badge.tone]}
        value={props.fraction}
        max={1}
      />
      {props.children}
    </section>
  );
}

// A run's error (a warning while it can still resume) and, once it stopped resumably, that its
// checkpoint is kept.
export function RunNotices(props: { run: { error?: string | null; resumable: boolean; status: string }; checkpointKept: string }) {
  const { run } = props;
  return (
    <>
      {run.error && (
        <MessageBar intent={run.resumable ? "warning" : "error"}>
          <MessageBarBody>{run.error}</MessageBarBody>
        </MessageBar>
      )}
      {run.resumable && run.status !== "running" && (
        <MessageBar intent="info">
          <MessageBarBody>{props.checkpointKept}</MessageBarBody>
        </MessageBar>
      )}
    </>
  );
}

export function Metric(props: { caption: string; value: string; hint: string }) {
  return (
    <div className="mk-run-metric">
      <div className="mk-run-metric-caption">{props.caption}</div>
      <Tooltip content={props.value} relationship="description">
        <div className="mk-run-metric-value">{props.value}</div>
      </Tooltip>
      <div className="mk-run-metric-hint" title={props.hint}>
        {props.hint}
      </div>
    </div>
  );
}

export function CommandBar(props: { strong: string; small: string; children: ReactNode; label: string }) {
  return (
    <footer className="mk-module-commandbar" aria-label={props.label}>
      <div className="mk-module-commandbar-text">
        <strong>{props.strong}</strong>
        <span>{props.small}</span>
      </div>
      <div className="mk-module-commandbar-actions">{props.children}</div>
    </footer>
  );
}

// A command button that shows a small spinner in place of its icon while `busy`.
export function CommandButton(props: {
  appearance: "primary" | "secondary" | "subtle";
  icon: JSX.Element;
  busy?: boolean;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <Button
      appearance={props.appearance}
      icon={props.busy ? <Spinner size="tiny" /> : props.icon}
      disabled={props.disabled || props.busy}
      onClick={props.onClick}
    >
      {props.children}
    </Button>
  );
}

export function SummaryRow(props: { label: string; value: string; title?: string }) {
  return (
    <div className="mk-summary-row">
      <dt>{props.label}</dt>
      <dd title={props.title ?? props.value}>{props.value}</dd>
    </div>
  );
}
