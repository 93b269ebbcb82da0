// The split workspace: the page view on the store's split run and handlers. Choosers, the
// plan preview and the profile read are page-local calls.
import { chooseCsvFile, chooseDirectory, getCsvProfile, previewCsvSplit } from "../../bridge";
import { selectDropFor, selectWorkableProfiles, useStore } from "../../store";
import { useShallow } from "zustand/react/shallow";
import { SplitPageView } from "./SplitPageView";

const readProfileZone = async (path: string) => (await getCsvProfile(path)).sourceTimezone;
const selectDrop = selectDropFor("split");

export function SplitPage() {
  const run = useStore((s) => s.splitRun);
  const csvProfiles = useStore(useShallow(selectWorkableProfiles));
  const drop = useStore(selectDrop);
  const startSplit = useStore((s) => s.startSplit);
  const cancelSplit = useStore((s) => s.cancelSplit);
  const resumeSplit = useStore((s) => s.resumeSplit);
  const restartSplit = useStore((s) => s.restartSplit);
  const resetSplit = useStore((s) => s.resetSplit);
  const revealPath = useStore((s) => s.revealPath);
  return (
    <SplitPageView
      run={run}
      templates={{ csvProfiles }}
      onStart={startSplit}
      onCancel={cancelSplit}
      onResume={resumeSplit}
      onRestart={restartSplit}
      onReset={resetSplit}
      onReveal={(path) => void revealPath(path)}
      droppedPaths={drop?.paths ?? null}
      dropId={drop?.id ?? null}
      previewSplit={previewCsvSplit}
      readProfileZone={readProfileZone}
      chooseCsvFile={chooseCsvFile}
      chooseDirectory={chooseDirectory}
    />
  );
}
