import "./wizard.css";
import { useCallback, useEffect, useState } from "react";
import {
  Button,
  Field,
  Input,
  MessageBar,
  MessageBarActions,
  MessageBarBody,
  MessageBarTitle,
  Select,
  Spinner,
  Tag,
  Text,
} from "@fluentui/react-components";
import {
  ArrowClockwise16Regular,
  Checkmark16Regular,
  CheckmarkCircle20Filled,
  ErrorCircle20Filled,
  Search16Regular,
} from "@fluentui/react-icons";
import {
  candidateText,
  columnRoles,
  defaultLabel,
  delimiterLabel,
  delimiterOptions,
  editProposal,
  encodingOptions,
  isExistingProfileError,
  issueTags,
  preflightLine,
  proposeProfile,
  roleLabels,
  summaryTiles,
  timestampFormats,
  withCurrent,
  type ProposalEdit,
} from "./rules";
import { wizardTexts as t } from "./texts";
import type { CsvInspectionReport, CsvProfile, ProfilePreflightReport } from "../../bridge";
import { formatBytes, formatCount } from "../jobs/format";
import type { TemplateSummary } from "../workspace/types";
import { rejectionText } from "../../bridge/rejection";
import { latestRequest, useStore } from "../../store";

export interface ProfileWizardProps {
  input: string;
  digits: number;
  onCancel: () => void;
  onSaved: (template: TemplateSummary) => void;
}

type Busy = "inspect" | "preflight" | "save" | null;

// A command's text unchanged; a failure of the page itself as "Error: …".
const failureText = rejectionText;

export function ProfileWizard({ input, digits, onCancel, onSaved }: ProfileWizardProps) {
  const [report, setReport] = useState<CsvInspectionReport | null>(null);
  const [proposal, setProposal] = useState<CsvProfile | null>(null);
  const [label, setLabel] = useState("");
  const [preflight, setPreflight] = useState<ProfilePreflightReport | null>(null);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  // Set while the user is asked whether to replace a saved profile of the same id.
  const [replaceId, setReplaceId] = useState<string | null>(null);
  // A new inspection or an edit of the proposal makes a pending answer one for another proposal.
  const [inspections] = useState(latestRequest);
  const [preflights] = useState(latestRequest);
  const inspectCsv = useStore((s) => s.inspectCsv);
  const preflightProfile = useStore((s) => s.preflightProfile);
  const saveCustomProfile = useStore((s) => s.saveCustomProfile);

  const inspect = useCallback(async () => {
    const request = inspections.take();
    preflights.drop();
    setBusy("inspect");
    setError(null);
    setPreflight(null);
    setReplaceId(null);
    try {
      const answer = await inspectCsv(input);
      if (!request.isLatest()) return;
      const proposed = proposeProfile(answer, input);
      setReport(answer);
      setProposal(proposed);
      setLabel(defaultLabel(proposed.id));
    } catch (e) {
      if (request.isLatest()) setError(failureText(e));
    } finally {
      if (request.isLatest()) setBusy(null);
    }
  }, [input, inspectCsv, inspections, preflights]);

  useEffect(() => {
    void inspect();
  }, [inspect]);

  const edit = (change: ProposalEdit) => {
    if (!proposal) return;
    setProposal(editProposal(proposal, change));
    preflights.drop();
    setPreflight(null);
    setReplaceId(null);
  };

  const runPreflight = async () => {
    if (!proposal) return;
    const request = preflights.take();
    setBusy("preflight");
    setError(null);
    try {
      const answer = await preflightProfile(input, proposal, digits);
      if (request.isLatest()) setPreflight(answer);
    } catch (e) {
      if (!request.isLatest()) return;
      setPreflight(null);
      setError(failureText(e));
    } finally {
      setBusy(null);
    }
  };

  const save = async (replace: boolean) => {
    if (!proposal || !preflight?.passed) return;
    setBusy("save");
    setError(null);
    setReplaceId(null);
    try {
      const saved = await saveCustomProfile(input, proposal, digits, label, replace);
      onSaved(saved.template);
    } catch (e) {
      const text = failureText(e);
      // Another layout saved under this id is never replaced without the user's word.
      if (!replace && isExistingProfileError(text)) setReplaceId(proposal.id);
      else setError(text);
    } finally {
      setBusy(null);
    }
  };

  const isBusy = busy !== null;
  return (
    <section className="profile-wizard" aria-label={t.title}>
      <header className="profile-wizard-head">
        <div>
          <Text weight="semibold" as="h3" className="profile-wizard-title">
            {t.title}
          </Text>
          <Text size={200} className="mk-muted">
            {t.note}
          </Text>
        </div>
        <div className="profile-wizard-head-actions">
          <Button appearance="subtle" icon={<ArrowClockwise16Regular />} disabled={isBusy} onClick={() => void inspect()}>
            {t.reinspect}
          </Button>
          <Button appearance="subtle" disabled={isBusy} onClick={onCancel}>
            {t.collapse}
          </Button>
        </div>
      </header>

      {error !== null && (
        <MessageBar intent="error">
          <MessageBarBody>
            <MessageBarTitle>{t.errorTitle}</MessageBarTitle>
            {error}
          </MessageBarBody>
        </MessageBar>
      )}

      {replaceId !== null && (
        <MessageBar intent="warning" layout="multiline" className="profile-wizard-replace">
          <MessageBarBody>
            <MessageBarTitle>{t.replaceTitle}</MessageBarTitle>
            {t.replaceText(replaceId)}
          </MessageBarBody>
          <MessageBarActions>
            <Button size="small" appearance="primary" onClick={() => void save(true)}>
              {t.replaceConfirm}
            </Button>
            <Button size="small" onClick={() => setReplaceId(null)}>
              {t.replaceCancel}
            </Button>
          </MessageBarActions>
        </MessageBar>
      )}

      {busy === "inspect" && report === null && <Spinner size="tiny" labelPosition="after" label={t.inspecting} />}

      {report && proposal && (
        <WizardBody
          report={report}
          proposal={proposal}
          label={label}
          digits={digits}
          preflight={preflight}
          busy={busy}
          onEdit={edit}
          onLabel={setLabel}
          onPreflight={() => void runPreflight()}
          onSave={() => void save(false)}
        />
      )}
    </section>
  );
}

interface BodyProps {
  report: CsvInspectionReport;
  proposal: CsvProfile;
  label: string;
  digits: number;
  preflight: ProfilePreflightReport | null;
  busy: Busy;
  onEdit: (edit: ProposalEdit) => void;
  onLabel: (label: string) => void;
  onPreflight: () => void;
  onSave: () => void;
}

function WizardBody({ report, proposal, label, digits, preflight, busy, onEdit, onLabel, onPreflight, onSave }: BodyProps) {
  const isBusy = busy !== null;
  const encodings = withCurrent(encodingOptions(report), proposal.encoding);
  const delimiters = delimiterOptions(report);
  const shownDelimiters = withCurrent(delimiters, proposal.delimiter);
  return (
    <>
      <div className="profile-wizard-tiles">
        {summaryTiles(report, formatBytes).map((tile) => (
          <div className="profile-wizard-tile" key={tile.title}>
            <span className="mk-muted">{tile.title}</span>
            <strong>{tile.value}</strong>
            <span className="mk-muted">{tile.note}</span>
          </div>
        ))}
      </div>

      {report.warnings.map((w, i) => (
        <MessageBar intent="warning" key={i}>
          <MessageBarBody>{w}</MessageBarBody>
        </MessageBar>
      ))}

      <WizardStep title={t.step1} note={t.step1Note}>
        <div className="profile-wizard-grid two">
          <Field label={t.encoding} required>
            <Select value={proposal.encoding} onChange={(_, d) => onEdit({ field: "encoding", value: d.value })}>
              {encodings.map((e) => (
                <option key={e} value={e}>
                  {e}
                </option>
              ))}
            </Select>
          </Field>
          <Field label={t.delimiter} required>
            <Select value={proposal.delimiter} onChange={(_, d) => onEdit({ field: "delimiter", value: d.value })}>
              {shownDelimiters.map((d) => (
                <option key={d} value={d} disabled={!delimiters.includes(d)}>
                  {delimiterLabel(d)}
                </option>
              ))}
            </Select>
          </Field>
        </div>
        <div className="profile-wizard-candidates">
          {report.encodingCandidates.slice(0, 4).map((c, i) => (
            <span key={i} className={c.encoding === proposal.encoding ? "candidate active" : "candidate"}>
              {candidateText(c)}
            </span>
          ))}
        </div>
      </WizardStep>

      <WizardStep title={t.step2} note={t.step2Note}>
        <div className="profile-wizard-grid four">
          {columnRoles.map((role) => (
            <Field label={roleLabels[role]} required key={role}>
              <Select value={proposal.mapping[role]} onChange={(_, d) => onEdit({ field: "mapping", role, value: d.value })}>
                {!report.header.includes(proposal.mapping[role]) && (
                  <option value={proposal.mapping[role]} disabled>
                    {proposal.mapping[role]}
                  </option>
                )}
                {report.header.map((column, i) => (
                  <option key={i} value={column}>
                    {`${i + 1}. ${column}`}
                  </option>
                ))}
              </Select>
            </Field>
          ))}
        </div>
      </WizardStep>

      <WizardStep title={t.step3} note={t.step3Note}>
        <div className="profile-wizard-grid two">
          <Field label={t.timestampFormat} required>
            <Select value={proposal.timestampFormat} onChange={(_, d) => onEdit({ field: "timestampFormat", value: d.value })}>
              {withCurrent([...timestampFormats], proposal.timestampFormat).map((f) => (
                <option key={f} value={f}>
                  {f}
                </option>
              ))}
            </Select>
          </Field>
          <Field label={t.sourceTimezone} required hint={t.sourceTimezoneHint}>
            <Input value={proposal.sourceTimezone} onChange={(_, d) => onEdit({ field: "sourceTimezone", value: d.value })} />
          </Field>
          <Field label={t.decimalSeparator} required>
            <Select value={proposal.decimalSeparator} onChange={(_, d) => onEdit({ field: "decimalSeparator", value: d.value })}>
              <option value=".">{t.decimalPoint}</option>
              <option value=",">{t.decimalComma}</option>
            </Select>
          </Field>
          <Field label={t.digits}>
            <Input readOnly value={String(digits)} />
          </Field>
        </div>
      </WizardStep>

      <WizardStep title={t.previewTitle} note={t.previewNote}>
        <div className="profile-wizard-preview" role="region" aria-label={t.previewRegion} tabIndex={0}>
          <table>
            <thead>
              <tr>
                <th>{t.previewRowHead}</th>
                {report.header.map((column, i) => (
                  <th key={i}>{column}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {report.preview.map((row) => (
                <tr key={row.sourceRow}>
                  <td>{row.sourceRow}</td>
                  {row.values.map((value, i) => (
                    <td key={i} title={value}>
                      {value}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </WizardStep>

      <WizardStep title={t.step4} note={t.step4Note}>
        <div className="profile-wizard-grid two">
          <Field label={t.profileId} required hint={t.profileIdHint}>
            <Input value={proposal.id} maxLength={64} onChange={(_, d) => onEdit({ field: "id", value: d.value })} />
          </Field>
          <Field label={t.label}>
            <Input value={label} maxLength={80} onChange={(_, d) => onLabel(d.value)} />
          </Field>
        </div>
      </WizardStep>

      {preflight && (
        <div className={preflight.passed ? "preflight-card passed" : "preflight-card failed"}>
          {preflight.passed ? <CheckmarkCircle20Filled /> : <ErrorCircle20Filled />}
          <div>
            <strong>{preflight.passed ? t.preflightPassed : t.preflightFailed}</strong>
            <div className="mk-muted">{preflightLine(preflight, formatCount)}</div>
            {preflight.issueCounts.length > 0 && (
              <div className="preflight-issues">
                {issueTags(preflight, formatCount).map((tag) => (
                  <Tag size="small" key={tag}>
                    {tag}
                  </Tag>
                ))}
              </div>
            )}
          </div>
        </div>
      )}

      <div className="profile-wizard-actions">
        <Button
          icon={busy === "preflight" ? <Spinner size="extra-tiny" /> : <Search16Regular />}
          disabled={isBusy}
          onClick={onPreflight}
        >
          {busy === "preflight" ? t.preflightRunning : t.runPreflight}
        </Button>
        <Button
          appearance="primary"
          icon={busy === "save" ? <Spinner size="extra-tiny" /> : <Checkmark16Regular />}
          disabled={isBusy || !preflight?.passed}
          onClick={onSave}
        >
          {busy === "save" ? t.saving : t.save}
        </Button>
      </div>
    </>
  );
}

function WizardStep({ title, note, children }: { title: string; note: string; children: React.ReactNode }) {
  return (
    <div className="profile-wizard-step">
      <div className="profile-wizard-step-head">
        <Text weight="semibold">{title}</Text>
        <Text size={200} className="mk-muted">
          {note}
        </Text>
      </div>
      {children}
    </div>
  );
}
