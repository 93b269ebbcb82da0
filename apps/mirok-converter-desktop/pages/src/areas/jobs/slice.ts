// The job list and everything live about it: the selected job and its events, the filter and
// search of the sidebar, the start-up recovery report, and per running job its speed and stage.
// One notification handler serves both roads a job message takes (the global event and the
// start call's channel); handling a message twice gives the same state.
import type { AppInfo, JobEventRecord, JobNotification, JobRecord, JobRuntime, RecoveryReport, StartMode } from "../../bridge";
import { rejectionText } from "../../bridge";
import {
  applyPolledJobs,
  hasEnded,
  jobWithProgress,
  runtimeOf,
  upsertJob,
  type JobFilter,
  type SpeedSample,
} from "./list";
import {
  cancelJobNotice,
  deleteJobConfirm,
  deletedJobNotice,
  jobDoneNotice,
  jobUpdatedNotice,
  persistenceWarning,
} from "./texts";
import { keepFetchedJobs, missingCandidateIds, withoutCandidate } from "./recovery";
import { isDeletableStatus } from "./actions";
import { outcomeNotice } from "../shell/rules";
import { latestRequest } from "../../store/latest";
import type { SliceCreator } from "../../store/types";

export const CANCEL_REFRESH_DELAY_MS = 700;
export const REMOVE_ANIMATION_MS = 170;

export interface JobsSlice {
  jobs: JobRecord[];
  selectedJobId: string | null;
  selectedJobEvents: JobEventRecord[];
  jobFilter: JobFilter;
  jobSearch: string;
  appInfo: AppInfo | null;
  recovery: RecoveryReport | null;
  speeds: Record<string, number>;
  runtimes: Record<string, JobRuntime>;
  speedSamples: Record<string, SpeedSample>;
  // Jobs older than the listed page, read one by one because the recovery banner counts them.
  fetchedJobIds: string[];

  selectJob(jobId: string | null): void;
  setJobFilter(filter: JobFilter): void;
  setJobSearch(search: string): void;
  dismissRecovery(): void;
  // The banner's button: the recoverable filter, with every job the report counts in the list.
  showRecoverableJobs(): Promise<void>;
  upsertJobRecord(job: JobRecord): void;
  handleJobNotification(message: JobNotification): void;
  // Reloads the list; rejects with the command's rejection (the caller decides what shows).
  refreshJobs(): Promise<void>;
  // The sidebar's refresh button: a failure goes to the error bar.
  refreshJobsShowingErrors(): Promise<void>;
  loadSelectedJobEvents(): Promise<void>;
  startJob(jobId: string, mode: StartMode): Promise<void>;
  cancelJob(jobId: string): Promise<void>;
  deleteJob(jobId: string): Promise<void>;
}

export const createJobsSlice: SliceCreator<JobsSlice> = (set, get, { client, now, markRemoving }) => ({
  jobs: [],
  selectedJobId: null,
  selectedJobEvents: [],
  jobFilter: "all",
  jobSearch: "",
  appInfo: null,
  recovery: null,
  speeds: {},
  runtimes: {},
  speedSamples: {},
  fetchedJobIds: [],

  selectJob: (selectedJobId) => set({ selectedJobId }),
  setJobFilter: (jobFilter) => set({ jobFilter }),
  setJobSearch: (jobSearch) => set({ jobSearch }),
  dismissRecovery: () => set({ recovery: null }),

  async showRecoverableJobs() {
    set({ jobFilter: "recoverable" });
    const missing = missingCandidateIds(get().jobs, get().recovery?.candidates ?? []);
    const answers = await Promise.allSettled(missing.map((id) => client.getJob(id)));
    // A job deleted since the report stays out; nothing else is shown for it.
    const found = answers.flatMap((a) => (a.status === "fulfilled" ? [a.value] : []));
    if (found.length === 0) return;
    set((s) => ({
      jobs: found.reduce(upsertJob, s.jobs),
      fetchedJobIds: [...new Set([...s.fetchedJobIds, ...found.map((j) => j.id)])],
    }));
  },
  upsertJobRecord: (job) => set((s) => ({ jobs: upsertJob(s.jobs, job) })),

  handleJobNotification(m) {
    switch (m.type) {
      case "state":
        get().upsertJobRecord(m.job);
        return;
      case "terminal": {
        const { [m.job.id]: _runtime, ...runtimes } = get().runtimes;
        const { [m.job.id]: _speed, ...speeds } = get().speeds;
        set((s) => ({
          jobs: upsertJob(s.jobs, m.job),
          runtimes,
          speeds,
          ...(m.job.status === "succeeded"
            ? outcomeNotice(jobDoneNotice(m.job.symbol), true)
            : outcomeNotice(jobUpdatedNotice(m.job.symbol), false)),
        }));
        return;
      }
      case "progress": {
        const at = now();
        set((s) => ({
          runtimes: { ...s.runtimes, [m.jobId]: runtimeOf(m) },
          speeds: { ...s.speeds, [m.jobId]: m.stage === "converting" ? m.recordsPerSecond : 0 },
          jobs: s.jobs.map((j) => (j.id === m.jobId ? jobWithProgress(j, m, at) : j)),
        }));
        return;
      }
      case "persistence_warning":
        set({ errorText: persistenceWarning(m.jobId, m.message) });
        return;
    }
  },

  async refreshJobs() {
    const page = await client.listJobs();
    const s = get();
    const jobs = keepFetchedJobs(page, s.jobs, new Set(s.fetchedJobIds));
    const live = applyPolledJobs(s, jobs, now());
    const selectedJobId =
      s.selectedJobId !== null && jobs.some((j) => j.id === s.selectedJobId) ? s.selectedJobId : (jobs[0]?.id ?? null);
    set({ ...live, jobs, selectedJobId });
  },

  async refreshJobsShowingErrors() {
    try {
      await get().refreshJobs();
    } catch (e) {
      get().showError(e);
    }
  },

  // Only the latest read shows: an earlier one, for this job or another, answers older events.
  loadSelectedJobEvents: (() => {
    const reads = latestRequest();
    return async () => {
      const jobId = get().selectedJobId;
      const read = reads.take();
      let events: JobEventRecord[] = [];
      if (jobId !== null) {
        try {
          events = await client.listJobEvents(jobId);
        } catch {
          events = [];
        }
      }
      if (read.isLatest() && get().selectedJobId === jobId) set({ selectedJobEvents: events });
    };
  })(),

  async startJob(jobId, mode) {
    set({ errorText: null });
    try {
      const job = await client.startJob(jobId, mode, get().handleJobNotification);
      get().upsertJobRecord(job);
    } catch (e) {
      set({ errorText: rejectionText(e) });
    }
  },

  async cancelJob(jobId) {
    set({ errorText: null });
    const symbol = get().jobs.find((j) => j.id === jobId)?.symbol ?? jobId;
    try {
      await client.cancelJob(jobId);
      // A stop that ended the job before this answer came has already been announced.
      if (!hasEnded(get().jobs.find((j) => j.id === jobId))) set({ noticeText: cancelJobNotice(symbol) });
      setTimeout(() => void get().refreshJobs().catch(() => {}), CANCEL_REFRESH_DELAY_MS);
    } catch (e) {
      set({ errorText: rejectionText(e) });
    }
  },

  async deleteJob(jobId) {
    const job = get().jobs.find((j) => j.id === jobId);
    if (!job || !isDeletableStatus(job.status)) return;
    try {
      if (!(await client.confirmMessage(deleteJobConfirm(job.symbol)))) return;
      set({ errorText: null });
      await client.deleteJobRecord(jobId);
    } catch (e) {
      set({ errorText: rejectionText(e) });
      return;
    }
    markRemoving(jobId);
    await new Promise((resolve) => setTimeout(resolve, REMOVE_ANIMATION_MS));
    set((s) => ({ jobs: s.jobs.filter((j) => j.id !== jobId), selectedJobId: null, noticeText: deletedJobNotice(job.symbol) }));
    set((s) => ({ recovery: withoutCandidate(s.recovery, jobId) }));
  },
});
