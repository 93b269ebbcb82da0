import { Tooltip } from "@fluentui/react-components";
import { selectActiveCount, useStore } from "../../store";
import * as T from "./texts";

export function StatusBar() {
  const jobCount = useStore((s) => s.jobs.length);
  const active = useStore(selectActiveCount);
  const version = useStore((s) => s.appInfo?.version);
  const openUpdateDialog = useStore((s) => s.openUpdateDialog);
  return (
    <footer className="mk-statusbar" aria-label={T.STATUS_LABEL}>
      <span className="mk-status-engine">
        <span className="mk-status-dot" aria-hidden />
        {T.ENGINE_OK}
      </span>
      <span className="mk-status-divider" aria-hidden />
      <Tooltip content={T.STORE_OK_TOOLTIP} relationship="description">
        <span className="mk-status-item" tabIndex={0}>
          {T.STORE_OK}
        </span>
      </Tooltip>
      <span className="mk-status-divider" aria-hidden />
      <span className="mk-status-item" data-testid="status-counts">
        {T.statusCounts(jobCount, active)}
      </span>
      <button type="button" className="mk-status-version" onClick={openUpdateDialog}>
        {T.versionLink(version)}
      </button>
    </footer>
  );
}
