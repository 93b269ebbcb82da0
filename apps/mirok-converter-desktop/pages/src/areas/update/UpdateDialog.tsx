import {
  Button,
  Dialog,
  DialogSurface,
  MessageBar,
  MessageBarBody,
  ProgressBar,
  Spinner,
} from "@fluentui/react-components";
import { ArrowDownloadRegular, CheckmarkCircleRegular, DismissRegular, ShieldCheckmarkRegular } from "@fluentui/react-icons";
import { canDismiss, offersDownload, offersInstall, showsRunningWarning, type UpdateState } from "./controller";
import { cleanErrorText, shownPercent, transferLine } from "./format";
import { updateTexts as t } from "./texts";
import "./update.css";

export interface UpdateDialogProps {
  state: UpdateState;
  onCheck(): void;
  onDownload(): void;
  onInstall(): void;
  onDismiss(): void;
}

const SHOWS_VERSION = new Set(["available", "downloading", "downloaded", "installing"]);

export function UpdateDialog({ state: s, onCheck, onDownload, onInstall, onDismiss }: UpdateDialogProps) {
  const version = s.result?.latestVersion || s.result?.package?.version || "";
  const busy = !canDismiss(s);
  const showResult = s.result && !(s.status === "error" && s.errorStage === "check");
  const inProgress = s.status === "downloading" || s.status === "downloaded" || s.status === "installing";
  const percent = s.status === "downloading" ? shownPercent(s.progress) : 100;

  return (
    <Dialog open={s.dialogOpen} modalType="modal" onOpenChange={(_, d) => !d.open && onDismiss()}>
      <DialogSurface className="mk-update-dialog" aria-labelledby="mk-update-heading">
        <div className="mk-update-body">
          <div className="mk-update-title">
            <div>
              <div className="mk-update-caption">{t.dialogCaption}</div>
              <h2 className="mk-update-heading" id="mk-update-heading">{SHOWS_VERSION.has(s.status) ? t.headingAvailable(version) : t.headingCheck}</h2>
              <div className="mk-update-caption">{t.verifyLine}</div>
            </div>
            <Button appearance="subtle" icon={<DismissRegular />} aria-label={t.closeLabel} disabled={busy} onClick={onDismiss} />
          </div>
          <div className="mk-update-content">
            {showResult && s.result && (
              <div className="mk-update-versions">
                <div className="mk-update-version-cell">
                  <div className="mk-update-caption">{t.currentVersion}</div>
                  <div className="mk-update-version">v{s.result.currentVersion}</div>
                </div>
                <div className="mk-update-version-cell">
                  <div className="mk-update-caption">{t.latestVersion}</div>
                  <div className="mk-update-version">v{s.result.latestVersion || s.result.currentVersion}</div>
                </div>
              </div>
            )}
            {s.status === "checking" && (
              <div className="mk-update-block is-info">
                <Spinner size="extra-tiny" />
                <span>{t.checking}</span>
              </div>
            )}
            {s.status === "no-update" && (
              <div className="mk-update-block is-success">
                <CheckmarkCircleRegular />
                <span>{t.noUpdate}</span>
              </div>
            )}
            {s.result?.releaseNotes && (
              <div className="mk-update-notes">
                <div className="mk-update-notes-title">{t.releaseNotes}</div>
                <div className="mk-update-notes-body">{s.result.releaseNotes}</div>
              </div>
            )}
            {inProgress && (
              <div className="mk-update-progress" data-testid="update-progress">
                <div className="mk-update-progress-row">
                  <span>
                    {s.status === "installing"
                      ? t.progressInstalling
                      : s.status === "downloaded"
                        ? t.progressDownloaded
                        : t.progressDownloading}
                  </span>
                  <span className="mk-update-percent">{Math.round(percent)}%</span>
                </div>
                <ProgressBar value={percent / 100} thickness="large" />
                <div className="mk-update-caption" data-testid="update-transfer">{transferLine(s.progress)}</div>
              </div>
            )}
            <div className="mk-update-shield">
              <ShieldCheckmarkRegular />
              <span>{t.shieldNote}</span>
            </div>
            {showsRunningWarning(s) && (
              <MessageBar intent="warning">
                <MessageBarBody>{t.runningWarning(s.activeJobCount)}</MessageBarBody>
              </MessageBar>
            )}
            {s.error && (
              <MessageBar intent="error">
                <MessageBarBody data-testid="update-error">{cleanErrorText(s.error)}</MessageBarBody>
              </MessageBar>
            )}
          </div>
          <div className="mk-update-actions">
            <Button appearance="secondary" disabled={busy} onClick={onCheck}>
              {t.recheck}
            </Button>
            {offersDownload(s) && (
              <Button appearance="primary" icon={<ArrowDownloadRegular />} onClick={onDownload}>
                {t.download}
              </Button>
            )}
            {offersInstall(s) && (
              <Button appearance="primary" disabled={s.activeJobCount > 0} onClick={onInstall}>
                {t.install}
              </Button>
            )}
          </div>
        </div>
      </DialogSurface>
    </Dialog>
  );
}
