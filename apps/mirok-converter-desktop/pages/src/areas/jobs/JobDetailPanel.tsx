// The selected job's detail, on the store: the job, its live speed and stage, its events,
// and the shell's job actions.
import { useShallow } from "zustand/react/shallow";
import { readConversionReport, readVerificationBundle } from "../../bridge/client";
import { selectSelectedJob, useStore } from "../../store";
import { JobDetailView } from "./JobDetailView";

// The verification card's reads change no shared state: they go to the client directly.
const READERS = { readConversionReport, readVerificationBundle };

export function JobDetailPanel() {
  const job = useStore(selectSelectedJob);
  const speed = useStore((s) => (job ? s.speeds[job.id] : undefined));
  const runtime = useStore((s) => (job ? s.runtimes[job.id] : undefined));
  const events = useStore((s) => s.selectedJobEvents);
  const { startJob, cancelJob, deleteJob, revealPath } = useStore(
    useShallow((s) => ({ startJob: s.startJob, cancelJob: s.cancelJob, deleteJob: s.deleteJob, revealPath: s.revealPath })),
  );
  if (!job) return null;
  return (
    <JobDetailView
      job={job}
      speed={speed}
      runtime={runtime}
      events={events}
      onStart={(mode) => void startJob(job.id, mode)}
      onCancel={() => void cancelJob(job.id)}
      onDelete={() => void deleteJob(job.id)}
      onReveal={(path) => void revealPath(path)}
      readers={READERS}
    />
  );
}
