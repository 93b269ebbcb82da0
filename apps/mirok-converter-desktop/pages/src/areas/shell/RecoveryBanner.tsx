import { Button } from "@fluentui/react-components";
import { DismissRegular, HistoryRegular } from "@fluentui/react-icons";
import { selectRecoveryCount, useStore } from "../../store";
import * as T from "./texts";

// Shown after start while the recovery report lists interrupted jobs or checkpoints, until
// none of its checkpoints is left to resume.
export function RecoveryBanner() {
  const count = useStore(selectRecoveryCount);
  const showRecoverableJobs = useStore((s) => s.showRecoverableJobs);
  const dismiss = useStore((s) => s.dismissRecovery);
  if (count === null) return null;
  return (
    <div className="mk-recovery" role="status">
      <HistoryRegular className="mk-recovery-icon" aria-hidden />
      <strong className="mk-recovery-title">{T.RECOVERY_TITLE}</strong>
      <span className="mk-recovery-text" title={T.RECOVERY_TEXT}>
        {T.RECOVERY_TEXT}
      </span>
      <Button appearance="subtle" size="small" onClick={() => void showRecoverableJobs()}>
        {T.recoveryButton(count)}
      </Button>
      <Button appearance="transparent" size="small" icon={<DismissRegular />} aria-label={T.CLOSE_NOTICE} onClick={dismiss} />
    </div>
  );
}
