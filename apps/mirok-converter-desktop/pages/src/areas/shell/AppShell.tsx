// The one top-level page of the window: the frame every module shares (top bar, recovery
// banner, error and notice bars, workspace, status bar) and the overlays above it.
import { useEffect } from "react";
import { appStore, startShell, useStore } from "../../store";
import { UpdateDialog } from "../update/UpdateDialog";
import { NewJobDialog } from "../workspace/NewJobDialog";
import { CloseDialog } from "./CloseDialog";
import { FileDropOverlay } from "./FileDropOverlay";
import { LoadingScreen } from "./LoadingScreen";
import { MessageBars } from "./MessageBars";
import { RecoveryBanner } from "./RecoveryBanner";
import { StatusBar } from "./StatusBar";
import { TopBar } from "./TopBar";
import { WorkspaceView } from "./WorkspaceView";

export function AppShell() {
  const loading = useStore((s) => s.loading);
  const dropping = useStore((s) => s.dragging && s.workspace !== "settings");
  useEffect(() => startShell(appStore), []);
  useEffect(() => {
    // A mark for tests and tools that the first answers are in.
    if (!loading) document.documentElement.dataset.ready = "true";
  }, [loading]);

  if (loading) return <LoadingScreen />;
  return (
    <div className={`mk-shell${dropping ? " is-file-dragging" : ""}`}>
      <TopBar />
      <RecoveryBanner />
      <MessageBars />
      <main className="mk-workspace">
        <WorkspaceView />
      </main>
      <StatusBar />
      <FileDropOverlay />
      <NewJobDialog />
      <UpdateDialog />
      <CloseDialog />
    </div>
  );
}
