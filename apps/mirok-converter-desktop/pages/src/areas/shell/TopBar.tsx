import { Button, Tooltip } from "@fluentui/react-components";
import {
  AddRegular,
  ArrowDownloadRegular,
  ArrowSplitRegular,
  MergeRegular,
  SettingsRegular,
  TableSwitchRegular,
} from "@fluentui/react-icons";
import type { ReactElement } from "react";
import { availableVersion } from "../update/slice";
import { selectMergeRunning, selectSplitRunning, useStore } from "../../store";
import type { Workspace } from "./slice";
import * as T from "./texts";

const NAV: { workspace: Workspace; label: string; icon: ReactElement }[] = [
  { workspace: "convert", label: T.NAV_CONVERT, icon: <TableSwitchRegular /> },
  { workspace: "split", label: T.NAV_SPLIT, icon: <ArrowSplitRegular /> },
  { workspace: "merge", label: T.NAV_MERGE, icon: <MergeRegular /> },
  { workspace: "settings", label: T.NAV_SETTINGS, icon: <SettingsRegular /> },
];

export function TopBar() {
  const workspace = useStore((s) => s.workspace);
  const setWorkspace = useStore((s) => s.setWorkspace);
  const splitRunning = useStore(selectSplitRunning);
  const mergeRunning = useStore(selectMergeRunning);
  const latest = useStore(availableVersion);
  const openUpdateDialog = useStore((s) => s.openUpdateDialog);
  const openNewJob = useStore((s) => s.openNewJob);
  const running: Partial<Record<Workspace, boolean>> = { split: splitRunning, merge: mergeRunning };
  const updateTooltip = latest ? T.updateAvailableText(latest) : T.UPDATE_CHECK_TOOLTIP;
  const updateName = latest ? T.updateAvailableText(latest) : T.UPDATE_CHECK_NAME;

  return (
    <header className="mk-topbar">
      <div className="mk-brand">
        <span className="mk-brand-tile">
          <img src="/app-mark.png" alt="" width={28} height={28} />
        </span>
        <span className="mk-brand-text">
          <span className="mk-brand-title">{T.PRODUCT_TITLE}</span>
          <span className="mk-brand-caption">{T.PRODUCT_CAPTION}</span>
        </span>
      </div>
      <nav className="mk-nav" aria-label={T.NAV_LABEL}>
        {NAV.map((entry) => {
          const active = entry.workspace === workspace;
          return (
            <Tooltip key={entry.workspace} content={entry.label} relationship="label" withArrow>
              <button
                type="button"
                className={`mk-nav-entry${active ? " is-active" : ""}`}
                aria-current={active ? "page" : undefined}
                onClick={() => setWorkspace(entry.workspace)}
              >
                <span className="mk-nav-icon" aria-hidden>
                  {entry.icon}
                  {running[entry.workspace] && <span className="mk-nav-running-dot" data-testid={`running-${entry.workspace}`} />}
                </span>
                <span className="mk-nav-label">{entry.label}</span>
              </button>
            </Tooltip>
          );
        })}
      </nav>
      <div className="mk-topbar-actions">
        <Tooltip content={updateTooltip} relationship="description" withArrow>
          <Button
            className={`mk-update-button${latest ? " has-update" : ""}`}
            appearance="subtle"
            icon={<ArrowDownloadRegular />}
            aria-label={updateName}
            onClick={openUpdateDialog}
          />
        </Tooltip>
        <Button className="mk-new-job-button" appearance="primary" icon={<AddRegular />} onClick={() => openNewJob("")}>
          {T.NEW_JOB}
        </Button>
      </div>
    </header>
  );
}
