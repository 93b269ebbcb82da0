// The one place where the program's events, the start-up answers and the polls reach the
// store: started once when the shell mounts, stopped when it unmounts.
import * as realClient from "../bridge/client";
import { rejectionText, type Unsubscribe } from "../bridge";
import { followSystemDark } from "../theme/appearance";
import type { Client } from "./deps";
import { selectCloseIds, selectRunningJobs, selectSelectedJob } from "./selectors";
import type { AppStore } from "./store";
import type { AppState } from "./types";

export const POLL_INTERVAL_MS = 1000;
export const STOP_TICK_MS = 1000;

// The four start-up loads settle independently: whatever answered is shown, and the error
// bar shows the first failure (in the order asked), so one unreadable answer never blanks
// the others.
async function loadStartup(store: AppStore, client: Client): Promise<void> {
  const [appInfo, jobs, recovery, templates] = await Promise.allSettled([
    client.getAppInfo(),
    client.listJobs(),
    client.getStartupRecovery(),
    client.loadTemplates(),
  ]);
  const failed = [appInfo, jobs, recovery, templates].find((r) => r.status === "rejected");
  store.setState({
    ...(appInfo.status === "fulfilled" && { appInfo: appInfo.value }),
    ...(jobs.status === "fulfilled" && { jobs: jobs.value, selectedJobId: jobs.value[0]?.id ?? null }),
    ...(recovery.status === "fulfilled" && { recovery: recovery.value }),
    ...(templates.status === "fulfilled" && { templates: templates.value }),
    ...(failed && { errorText: rejectionText(failed.reason) }),
    loading: false,
  });
}

// Subscribes and keeps the unsubscribe; a failed subscription is ignored.
function subscribe(pending: Promise<Unsubscribe>, into: Unsubscribe[], stopped: () => boolean): void {
  pending.then(
    (unsubscribe) => (stopped() ? unsubscribe() : into.push(unsubscribe)),
    () => {},
  );
}

export function startShell(store: AppStore, client: Client = realClient): () => void {
  let stopped = false;
  const isStopped = () => stopped;
  const unsubscribes: Unsubscribe[] = [];
  const s = store.getState;

  const system = followSystemDark((dark) => s().setSystemDark(dark));
  s().setSystemDark(system.dark);
  unsubscribes.push(system.stop);

  void loadStartup(store, client);

  subscribe(client.onCloseRequested((ids) => s().openCloseDialog(ids)), unsubscribes, isStopped);
  subscribe(client.onJobNotification((m) => s().handleJobNotification(m)), unsubscribes, isStopped);
  // Download progress becomes the update's progress whatever its status; the automatic
  // check follows its preference.
  subscribe(client.onUpdateProgress((p) => s().setUpdateProgress(p)), unsubscribes, isStopped);
  s().armAutoCheck(s().preferences.autoCheckUpdates);
  unsubscribes.push(() => s().armAutoCheck(false));
  s().loadMergeRun().catch(() => {});
  s().loadSplitRun().catch(() => {});
  subscribe(
    client.onFileDrag((e) => {
      if (e.type === "enter" || e.type === "over") s().dragEnter();
      else if (e.type === "leave") s().dragLeave();
      else s().drop(e.paths);
    }),
    unsubscribes,
    isStopped,
  );

  // Polling: while a job runs, refresh at once and then every second; a change of the number
  // of running jobs starts this over, and none running stops it. Failures are silent.
  let poll: ReturnType<typeof setInterval> | undefined;
  let running = selectRunningJobs(s());
  const refresh = () => void s().refreshJobs().catch(() => {});
  const restartPolling = () => {
    clearInterval(poll);
    poll = undefined;
    if (running > 0) {
      refresh();
      poll = setInterval(refresh, POLL_INTERVAL_MS);
    }
  };

  // A split or merge shown as running without a channel of this page load (read back after
  // a reload) sends this page no messages: it is read back every second until it ends.
  const unfollowed = (state: AppState) => ({
    split: state.splitRun?.status === "running" && state.splitRun.id !== state.splitFollowedId,
    merge: state.mergeRun?.status === "running" && state.mergeRun.id !== state.mergeFollowedId,
  });
  let follow = { split: false, merge: false };
  let followTimer: ReturnType<typeof setInterval> | undefined;
  const followRuns = (state: AppState) => {
    const next = unfollowed(state);
    if (next.split === follow.split && next.merge === follow.merge) return;
    follow = next;
    clearInterval(followTimer);
    followTimer = undefined;
    if (follow.split || follow.merge) {
      followTimer = setInterval(() => {
        if (follow.split) void s().refreshSplitRun();
        if (follow.merge) void s().refreshMergeRun();
      }, POLL_INTERVAL_MS);
    }
  };

  // The selected job's events follow its id and its status.
  let selected = selectSelectedJob(s());
  let selectedKey = `${s().selectedJobId}|${selected?.status}`;

  // The close dialog's counter, once a second while stopping.
  let stopTimer: ReturnType<typeof setInterval> | undefined;

  unsubscribes.push(
    store.subscribe((state, previous) => {
      const nowRunning = selectRunningJobs(state);
      if (nowRunning !== running) {
        running = nowRunning;
        restartPolling();
      }
      selected = selectSelectedJob(state);
      const key = `${state.selectedJobId}|${selected?.status}`;
      if (key !== selectedKey) {
        selectedKey = key;
        void state.loadSelectedJobEvents();
      }
      if (state.preferences.autoCheckUpdates !== previous.preferences.autoCheckUpdates) {
        state.armAutoCheck(state.preferences.autoCheckUpdates);
      }
      followRuns(state);
      // Nothing the close request named still runs: there is nothing left to ask about. While
      // stopping, the program ends by itself.
      if (state.closeDialogOpen && !state.stopping && selectCloseIds(state).length === 0) state.closeCloseDialog();
      if (state.stopping !== previous.stopping) {
        clearInterval(stopTimer);
        stopTimer = state.stopping ? setInterval(() => s().tickStopSeconds(), STOP_TICK_MS) : undefined;
      }
    }),
  );
  restartPolling();

  return () => {
    stopped = true;
    clearInterval(poll);
    clearInterval(stopTimer);
    clearInterval(followTimer);
    unsubscribes.splice(0).forEach((u) => u());
  };
}
