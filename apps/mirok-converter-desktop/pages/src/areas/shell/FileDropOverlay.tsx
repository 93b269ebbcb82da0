import { DocumentArrowDownRegular } from "@fluentui/react-icons";
import { useStore } from "../../store";
import * as T from "./texts";

// Over the workspace while files are dragged over the window (not in settings); it lets
// pointer events through and is hidden from assistive technology.
export function FileDropOverlay() {
  const dragging = useStore((s) => s.dragging);
  const workspace = useStore((s) => s.workspace);
  if (!dragging || workspace === "settings") return null;
  return (
    <div className="mk-drop-overlay" aria-hidden="true" data-testid="drop-overlay">
      <DocumentArrowDownRegular className="mk-drop-icon" />
      <strong className="mk-drop-title">{T.DROP_TEXT[workspace]}</strong>
      <span className="mk-drop-caption">{T.DROP_CAPTION}</span>
    </div>
  );
}
