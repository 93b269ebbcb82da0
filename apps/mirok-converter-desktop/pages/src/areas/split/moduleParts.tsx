// Pieces the split and merge pages share: heading, profile choice, path rows, run panel
// frame, metrics and the command bar.
import type { ReactNode } from "react";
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
import { ShieldCheckmarkRegular } from "@fluentui/react-icons";
import { fill, profileHint, runningBadge, statusBadges } from "./texts";
import type { TemplateSummary } from "./types";
import "./module.css";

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
