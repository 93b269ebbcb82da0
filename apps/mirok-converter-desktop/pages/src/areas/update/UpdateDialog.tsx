import {
  Button,
  Dialog,
  DialogSurface,
  MessageBar,
  MessageBarBody,
  ProgressBar,
  Spinner,
} from "@fluentui/react-components";
import {
  ArrowDownloadRegular,
  CheckmarkCircleRegular,
  DismissRegular,
  InfoRegular,
  ShieldCheckmarkRegular,
} from "@fluentui/react-icons";
import { useShallow } from "zustand/react/shallow";
import { useStore } from "../../store";
import { selectActiveCount } from "../../store/selectors";
import { cleanErrorText, shownPercent, transferLine } from "./format";
import { canDismissUpdate, offersDownload, offersInstall, showsRunningWarning } from "./slice";
import { updateTexts as t } from "./texts";
import "./update.css";

const SHOWS_VERSION = new Set(["available", "downloading", "downloaded", "installing"]);

// The modal dialog "软件更新": the update controller's state and its actions.
export function UpdateDialog() {
  const u = useStore(
    useShallow((s) => ({
      status: s.updateStatus,
      dialogOpen: s.updateDialogOpen,
      result: s.updateResult,
      downloaded: s.updateDownloaded,
      progress: s.updateProgress,
      error: s.updateError,
      errorStage: s.updateErrorStage,
    })),
  );
  const activeCount = useStore(selectActiveCount);
  const onCheck = useStore((s) => s.checkUpdate);
  const onDownload = useStore((s) => s.downloadUpdate);
  const onInstall = useStore((s) => s.installUpdate);
  const onDismiss = useStore((s) => s.closeUpdateDialog);
  const view = { updateStatus: u.status, updateErrorStage: u.errorStage, updateResult: u.result, updateDownloaded: u.downloaded };
  const s = { ...u, activeJobCount: activeCount };
  const version = s.result?.latestVersion || s.result?.package?.version || "";
  const busy = !canDismissUpdate(view);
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
            {s.status === "unavailable" && (
              <div className="mk-update-block is-info" data-testid="update-service-missing">
                <InfoRegular />
                <span>{t.serviceMissing}</span>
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
                  <span id="mk-update-progress-label">
                    {s.status === "installing"
                      ? t.progressInstalling
                      : s.status === "downloaded"
                        ? t.progressDownloaded
                        : t.progressDownloading}
                  </span>
                  <span className="mk-update-percent">{Math.round(percent)}%</span>
                </div>
                <ProgressBar value={percent / 100} thickness="large" aria-labelledby="mk-update-progress-label" />
                <div className="mk-update-caption" data-testid="update-transfer">{transferLine(s.progress)}</div>
              </div>
            )}
            <div className="mk-update-shield">
              <ShieldCheckmarkRegular />
              <span>{t.shieldNote}</span>
            </div>
            {showsRunningWarning(view, activeCount) && (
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
            <Button appearance="secondary" disabled={busy} onClick={() => void onCheck(true)}>
              {t.recheck}
            </Button>
            {offersDownload(view) && (
              <Button appearance="primary" icon={<ArrowDownloadRegular />} onClick={() => void onDownload()}>
                {t.download}
              </Button>
            )}
            {offersInstall(view) && (
              <Button appearance="primary" disabled={s.activeJobCount > 0} onClick={() => void onInstall()}>
                {t.install}
              </Button>
            )}
          </div>
        </div>
      </DialogSurface>
    </Dialog>
  );
}
