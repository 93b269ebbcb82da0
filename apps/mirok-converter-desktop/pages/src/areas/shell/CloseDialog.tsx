import {
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Spinner,
} from "@fluentui/react-components";
import { useShallow } from "zustand/react/shallow";
import { selectCloseIds, useStore } from "../../store";
import * as T from "./texts";

// Opened by a close request of the window while work runs; it lists what of that still runs
// (the shell closes it once nothing does). Once "停止任务并退出" is chosen it cannot be
// dismissed; from 30 s on it offers a forced exit.
export function CloseDialog() {
  const open = useStore((s) => s.closeDialogOpen);
  const ids = useStore(useShallow(selectCloseIds));
  const stopping = useStore((s) => s.stopping);
  const seconds = useStore((s) => s.stopSeconds);
  const close = useStore((s) => s.closeCloseDialog);
  const stopAndExit = useStore((s) => s.stopAndExit);
  const forceExit = useStore((s) => s.forceExit);
  const longWait = stopping && seconds >= T.FORCE_EXIT_AFTER_SECONDS;
  return (
    <Dialog open={open} modalType={stopping ? "alert" : "modal"} onOpenChange={(_, data) => !data.open && close()}>
      <DialogSurface className="mk-close-dialog">
        <DialogBody>
          <DialogTitle>{T.CLOSE_TITLE}</DialogTitle>
          <DialogContent className="mk-close-content">
            <p>{T.closeText(ids.length)}</p>
            <div className="mk-close-ids">
              {ids.map((id) => (
                <code key={id}>{id}</code>
              ))}
            </div>
            {stopping && (
              <p className="mk-close-waiting" role="status">
                {longWait ? T.STOPPING_LONG : T.stoppingText(seconds)}
              </p>
            )}
          </DialogContent>
          <DialogActions>
            <Button appearance="secondary" disabled={stopping} onClick={close}>
              {T.KEEP_RUNNING}
            </Button>
            {longWait && (
              <Button appearance="secondary" onClick={() => void forceExit()}>
                {T.FORCE_EXIT}
              </Button>
            )}
            <Button
              appearance="primary"
              disabled={stopping}
              icon={stopping ? <Spinner size="tiny" /> : undefined}
              onClick={() => void stopAndExit()}
            >
              {stopping ? T.STOPPING : T.STOP_AND_EXIT}
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}
