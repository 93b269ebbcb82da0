import { MergePage } from "../merge/MergePage";
import { SettingsPage } from "../settings/SettingsPage";
import { SplitPage } from "../split/SplitPage";
import { useStore } from "../../store";
import { ConversionWorkspace } from "./ConversionWorkspace";

// The workspace chosen in the top bar; the module pages scroll by themselves.
export function WorkspaceView() {
  const workspace = useStore((s) => s.workspace);
  switch (workspace) {
    case "convert":
      return <ConversionWorkspace />;
    case "split":
      return (
        <div className="mk-pane">
          <SplitPage />
        </div>
      );
    case "merge":
      return (
        <div className="mk-pane">
          <MergePage />
        </div>
      );
    case "settings":
      return (
        <div className="mk-pane">
          <SettingsPage />
        </div>
      );
  }
}
