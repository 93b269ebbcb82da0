// The current CSV split run and the split page's handlers.
import type { CsvSplitEvent, CsvSplitRun, CsvSplitSpec, StartMode } from "../../bridge";
import { rejectionText } from "../../bridge";
import { SPLIT_NOTICES } from "./texts";
import type { SliceCreator } from "../../store/types";

export interface SplitSlice {
  splitRun: CsvSplitRun | null;
  // The run whose channel this page load holds; a running run without one is followed by
  // reading the current run (routing).
  splitFollowedId: string | null;
  handleSplitEvent(message: CsvSplitEvent): void;
  // Each action below shows a rejection in the error bar and passes it on to the caller.
  startSplit(spec: CsvSplitSpec): Promise<CsvSplitRun>;
  resumeSplit(): Promise<CsvSplitRun | null>;
  restartSplit(): Promise<CsvSplitRun | null>;
  cancelSplit(): Promise<void>;
  resetSplit(): Promise<void>;
  // Reads the current run back; failures are silent.
  refreshSplitRun(): Promise<void>;
}

const terminalNotice = (status: CsvSplitRun["status"]) =>
  status === "succeeded" ? SPLIT_NOTICES.succeeded : status === "cancelled" ? SPLIT_NOTICES.cancelled : SPLIT_NOTICES.other;

export const createSplitSlice: SliceCreator<SplitSlice> = (set, get, { client }) => {
  // Starts with the held run's spec and id in a mode; shows and passes on a rejection.
  async function rerun(mode: StartMode, notice: string): Promise<CsvSplitRun | null> {
    const held = get().splitRun;
    if (!held) return null;
    set({ errorText: null });
    try {
      const run = await client.startCsvSplit(held.spec, get().handleSplitEvent, mode, held.id);
      set({ splitRun: run, splitFollowedId: run.id, workspace: "split", noticeText: notice });
      return run;
    } catch (e) {
      set({ errorText: rejectionText(e) });
      throw e;
    }
  }

  return {
    splitRun: null,
    splitFollowedId: null,

    handleSplitEvent(m) {
      if (m.type === "state") set({ splitRun: m.run, splitFollowedId: m.run.id });
      else if (m.type === "terminal") set({ splitRun: m.run, noticeText: terminalNotice(m.run.status) });
      else {
        const run = get().splitRun;
        if (run && run.id === m.runId) set({ splitRun: { ...run, progress: m.progress } });
      }
    },

    // An ended run still held is discarded first (its record and unpublished checkpoints);
    // that stays done even when the start then fails.
    async startSplit(spec) {
      set({ errorText: null });
      try {
        const held = get().splitRun;
        if (held && held.status !== "running") {
          await client.discardCsvSplit(held.id);
          set({ splitRun: null });
        }
        const run = await client.startCsvSplit(spec, get().handleSplitEvent, "fresh");
        set({ splitRun: run, splitFollowedId: run.id, workspace: "split" });
        return run;
      } catch (e) {
        set({ errorText: rejectionText(e) });
        throw e;
      }
    },

    resumeSplit: () => (get().splitRun?.resumable ? rerun("resume", SPLIT_NOTICES.resumed) : Promise.resolve(null)),
    restartSplit: () => rerun("restart", SPLIT_NOTICES.restarted),

    async cancelSplit() {
      const held = get().splitRun;
      if (!held) return;
      try {
        await client.cancelCsvSplit(held.id);
        // The stop is requested either way; a failed read of the run is as silent as any other.
        const current = await client.getCurrentCsvSplit().catch(() => null);
        if (current) set({ splitRun: current });
        set({ noticeText: SPLIT_NOTICES.cancelRequested });
      } catch (e) {
        set({ errorText: rejectionText(e) });
        throw e;
      }
    },

    async resetSplit() {
      const held = get().splitRun;
      if (!held) return;
      set({ errorText: null });
      try {
        await client.discardCsvSplit(held.id);
        set({ splitRun: null, noticeText: SPLIT_NOTICES.discarded });
      } catch (e) {
        set({ errorText: rejectionText(e) });
        throw e;
      }
    },

    async refreshSplitRun() {
      try {
        const current = await client.getCurrentCsvSplit();
        const held = get().splitRun;
        if (current && held && current.id === held.id) set({ splitRun: current });
      } catch {
        // Silent: the next read tries again.
      }
    },
  };
};
