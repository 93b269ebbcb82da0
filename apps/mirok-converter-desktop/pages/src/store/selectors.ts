// Values derived from the store, for components (pass to useStore, with useShallow for lists
// and objects built on each call).
import { filterJobs, jobCounts, runningJobCount } from "../areas/jobs/list";
import { recoveryBannerCount } from "../areas/jobs/recovery";
import { stillRunningIds } from "../areas/shell/rules";
import { resolveDark } from "../theme/preferences";
import { workableProfiles } from "../areas/library/rules";
import type { AppState } from "./types";

export const selectSelectedJob = (s: AppState) => s.jobs.find((j) => j.id === s.selectedJobId) ?? null;
export const selectFilteredJobs = (s: AppState) => filterJobs(s.jobs, s.jobFilter, s.jobSearch);
export const selectJobCounts = (s: AppState) => jobCounts(s.jobs);
export const selectRunningJobs = (s: AppState) => runningJobCount(s.jobs);
// The recovery banner's count of checkpoints, or null while it shows no banner.
export const selectRecoveryCount = (s: AppState) => recoveryBannerCount(s.recovery, s.jobs);
export const selectMergeRunning = (s: AppState) => s.mergeRun?.status === "running";
export const selectSplitRunning = (s: AppState) => s.splitRun?.status === "running";
// Running jobs, plus one for a running merge and one for a running split.
export const selectActiveCount = (s: AppState) =>
  selectRunningJobs(s) + (selectMergeRunning(s) ? 1 : 0) + (selectSplitRunning(s) ? 1 : 0);
// The close dialog's list: the ids of the close request that still run.
export const selectCloseIds = (s: AppState) => stillRunningIds(s.closeIds, s.jobs, [s.mergeRun, s.splitRun]);
export const selectDark = (s: AppState) => resolveDark(s.preferences.themeMode, s.systemDark);
// The catalogue entries offered where a profile is chosen for work.
export const selectWorkableProfiles = (s: AppState) => workableProfiles(s.templates);
// The dropped paths for a page, with the drop's id, when the last drop was for it.
export const selectDropFor = (target: "split" | "merge") => (s: AppState) =>
  s.fileDrop?.target === target ? s.fileDrop : null;
