import { useEffect, useState } from "react";
import { Button, MessageBar, MessageBarBody, MessageBarTitle, Spinner, Text } from "@fluentui/react-components";
import { CheckmarkCircle24Filled, ErrorCircle24Filled, Open16Regular } from "@fluentui/react-icons";
import { FullText } from "../../theme/FullText";
import { displayPath, formatCount, shortPath } from "./format";
import { VERIFICATION_TEXTS as T } from "./texts";
import "./jobs.css";
import { failureText, loadVerification, summarizeVerification, type ReportReaders, type VerificationLoad } from "./verification";

export interface VerificationCardProps {
  reportPath: string;
  onReveal: (path: string) => void;
  // Read the JSON reports through the program (read_json_report).
  readers: ReportReaders;
}

type CardState = { loading: true } | { loading: false; error: string } | { loading: false; load: VerificationLoad };

export function VerificationCard({ reportPath, onReveal, readers }: VerificationCardProps) {
  const [state, setState] = useState<CardState>({ loading: true });

  useEffect(() => {
    // A load that ends after the card went away or moved to another report changes nothing.
    let current = true;
    setState({ loading: true });
    loadVerification(reportPath, readers).then(
      (load) => current && setState({ loading: false, load }),
      (reason: unknown) => current && setState({ loading: false, error: failureText(reason) }),
    );
    return () => {
      current = false;
    };
    // The reports of a succeeded job do not change: only another report path (or other
    // readers, which the panel never hands in) reloads.
  }, [reportPath, readers]);

  if (state.loading) {
    return (
      <div className="verification-card loading">
        <Spinner size="tiny" label={T.loading} />
      </div>
    );
  }
  if ("error" in state) {
    return (
      <MessageBar intent="warning" className="verification-unavailable">
        <MessageBarBody>
          <MessageBarTitle>{T.unavailable}</MessageBarTitle>
          {state.error}
        </MessageBarBody>
      </MessageBar>
    );
  }
  const { bundle, verificationPath } = state.load;
  const summary = summarizeVerification(bundle);
  const figures: [number | string, string][] = [
    [bundle.totalOutputs, T.outputs],
    [summary.errors, T.errors],
    [summary.warnings, T.warnings],
    [formatCount(summary.records), T.recordsRead],
  ];
  return (
    <section className={`verification-card ${bundle.passed ? "passed" : "failed"}`} aria-label={bundle.passed ? T.passedTitle : T.failedTitle}>
      <div className="verification-head">
        <span className="verification-icon" aria-hidden>
          {bundle.passed ? <CheckmarkCircle24Filled /> : <ErrorCircle24Filled />}
        </span>
        <div className="verification-titles">
          <Text weight="semibold" size={400}>
            {bundle.passed ? T.passedTitle : T.failedTitle}
          </Text>
          <Text size={200} className="job-muted">
            {T.rescanned(bundle.totalOutputs)}
          </Text>
        </div>
        <Button appearance="subtle" size="small" icon={<Open16Regular />} onClick={() => onReveal(verificationPath)}>
          {T.openReport}
        </Button>
      </div>
      <div className="verification-figures">
        {figures.map(([value, word]) => (
          <span key={word} className="verification-figure">
            <b>{value}</b>
            {word}
          </span>
        ))}
      </div>
      <div className="verification-integrity" title={summary.hashesComplete ? T.shaTipDone : T.shaTipNone}>
        <span>{T.integrity + (summary.hashesComplete ? T.integrityDone : T.integrityNone)}</span>
        <span>{T.sha + (summary.hashesComplete ? T.shaDone : T.shaNone)}</span>
      </div>
      {bundle.outputs.length > 0 && (
        <ul className="verification-outputs">
          {bundle.outputs.map((output, index) => (
            <li key={index} className={`verification-output ${output.passed ? "ok" : "bad"}`}>
              <span className="verification-format" title={output.format ?? ""}>
                {output.format ?? ""}
              </span>
              <FullText as="code" full={displayPath(output.path ?? "")}>
                {shortPath(output.path ?? "")}
              </FullText>
              <span>{formatCount(output.recordCount ?? 0) + T.records}</span>
              <b>{output.passed ? T.passed : `${output.errorCount ?? 0}${T.errors}`}</b>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
