// The merge workspace: the page view on the store's merge run and handlers. Choosers and
// the confirmation box are page-local calls.
import { chooseCsvFile, chooseCsvFiles, chooseMergedCsvPath, confirmMessage } from "../../bridge";
import { selectDropFor, selectWorkableProfiles, useStore } from "../../store";
import { useShallow } from "zustand/react/shallow";
import { MergePageView } from "./MergePageView";

const selectDrop = selectDropFor("merge");
const chooseOutput = () => chooseMergedCsvPath();

export function MergePage() {
  const run = useStore((s) => s.mergeRun);
  const setAsideRunId = useStore((s) => s.mergeSetAsideId);
  const csvProfiles = useStore(useShallow(selectWorkableProfiles));
  const drop = useStore(selectDrop);
  const startMerge = useStore((s) => s.startMerge);
  const cancelMerge = useStore((s) => s.cancelMerge);
  const resumeMerge = useStore((s) => s.resumeMerge);
  const resetMerge = useStore((s) => s.resetMerge);
  const revealPath = useStore((s) => s.revealPath);
  return (
    <MergePageView
      run={run}
      templates={{ csvProfiles }}
      onStart={startMerge}
      onCancel={cancelMerge}
      onResume={resumeMerge}
      onReset={resetMerge}
      onReveal={(path) => void revealPath(path)}
      droppedPaths={drop?.paths ?? null}
      dropId={drop?.id ?? null}
      setAsideRunId={setAsideRunId}
      chooseCsvFile={chooseCsvFile}
      chooseCsvFiles={chooseCsvFiles}
      chooseMergedCsvPath={chooseOutput}
      confirm={confirmMessage}
    />
  );
}
