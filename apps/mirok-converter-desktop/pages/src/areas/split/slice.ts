// The current CSV split run and the split page's handlers.
import type { CsvSplitEvent, CsvSplitRun, CsvSplitSpec, StartMode } from "../../bridge";
import { rejectionText } from "../../bridge";
import { SPLIT_NOTICES } from "./texts";
import { splitEndNotice } from "./rules";
import { outcomeNotice } from "../shell/rules";
import type { Ticket } from "../../store/latest";
import type { SliceCreator } from "../../store/types";
import { toolRunGate } from "../csv-tools/runOrder";

export interface SplitSlice {
  splitRun: CsvSplitRun | null;
  // The run whose channel this page load holds; a running run without one is followed by
  // reading the current run (routing).
  splitFollowedId: string | null;
  // A message of the run's channel; `start` is the start that opened the channel. A message or
  // answer never replaces a newer record of the run.
  handleSplitEvent(message: CsvSplitEvent, start?: Ticket): void;
  // Each action below shows a rejection in the error bar and passes it on to the caller.
  startSplit(spec: CsvSplitSpec): Promise<CsvSplitRun>;
  resumeSplit(): Promise<CsvSplitRun | null>;
  restartSplit(): Promise<CsvSplitRun | null>;
  cancelSplit(): Promise<void>;
  resetSplit(): Promise<void>;
  // Shows the program's current run, read at start-up, unless a start has overtaken the read.
  loadSplitRun(): Promise<void>;
  // Reads the current run back; failures are silent.
  refreshSplitRun(): Promise<void>;
}

export const createSplitSlice: SliceCreator<SplitSlice> = (set, get, { client }) => {
  const gate = toolRunGate(() => get().splitRun);

  // Starts in a mode; the answer shows unless the run's channel has already brought a newer
  // record of it.
  async function begin(spec: CsvSplitSpec, mode: StartMode, runId?: string) {
    const start = gate.beginStart();
    try {
      const run = await client.startCsvSplit(spec, (m) => get().handleSplitEvent(m, start), mode, runId);
      if (gate.admits(run, { start })) set({ splitRun: run });
      set({ splitFollowedId: run.id });
      return run;
    } finally {
      gate.settleStart();
    }
  }

  async function readCurrent(show: (current: CsvSplitRun, held: CsvSplitRun | null) => boolean) {
    const read = gate.beginRead();
    const current = await client.getCurrentCsvSplit();
    if (current && show(current, get().splitRun) && gate.admits(current, { read })) {
      // A run read back as ended (one this page load holds no channel of) no longer waits for
      // the stop it was asked for.
      set((s) => ({
        splitRun: current,
        ...(current.status !== "running" && s.noticeText === SPLIT_NOTICES.cancelRequested && endNotice(current.status)),
      }));
    }
  }

  // How a run ended: the notice that its "terminal" message brings.
  const endNotice = (status: CsvSplitRun["status"]) => outcomeNotice(splitEndNotice(status), status === "succeeded");

  // Starts with the held run's spec and id in a mode; shows and passes on a rejection.
  async function rerun(mode: StartMode, notice: string): Promise<CsvSplitRun | null> {
    const held = get().splitRun;
    if (!held) return null;
    set({ errorText: null });
    try {
      const run = await begin(held.spec, mode, held.id);
      set({ workspace: "split", noticeText: notice });
      return run;
    } catch (e) {
      set({ errorText: rejectionText(e) });
      throw e;
    }
  }

  return {
    splitRun: null,
    splitFollowedId: null,

    handleSplitEvent(m, start) {
      if (m.type === "progress") {
        const run = get().splitRun;
        if (run && gate.admitsProgress(m.runId, start)) set({ splitRun: { ...run, progress: m.progress } });
      } else if (gate.admits(m.run, { start })) {
        if (m.type === "state") set({ splitRun: m.run, splitFollowedId: m.run.id });
        else set({ splitRun: m.run, ...endNotice(m.run.status) });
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
        const run = await begin(spec, "fresh");
        set({ workspace: "split" });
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
        await readCurrent(() => true).catch(() => undefined);
        // A stop that has already ended the run is announced by how it ended.
        const run = get().splitRun;
        set(run?.id === held.id && run.status !== "running" ? endNotice(run.status) : { noticeText: SPLIT_NOTICES.cancelRequested });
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

    async loadSplitRun() {
      // Only while nothing is shown: a start made meanwhile holds a newer run.
      await readCurrent((_, held) => held === null);
    },

    async refreshSplitRun() {
      try {
        await readCurrent((current, held) => held !== null && current.id === held.id);
      } catch {
        // Silent: the next read tries again.
      }
    },
  };
};
