// The current CSV merge run and the merge page's handlers.
import type { CsvMergeEvent, CsvMergeRun, CsvMergeSpec } from "../../bridge";
import { rejectionText } from "../../bridge";
import { MERGE_NOTICES } from "../../areas/shell/texts";
import type { SliceCreator } from "../types";

export interface MergeSlice {
  mergeRun: CsvMergeRun | null;
  handleMergeEvent(message: CsvMergeEvent): void;
  // Start and resume answer the run; a rejection shows in the error bar and reaches the caller.
  startMerge(spec: CsvMergeSpec): Promise<CsvMergeRun>;
  resumeMerge(): Promise<CsvMergeRun | null>;
  cancelMerge(): Promise<void>;
  resetMerge(): void;
}

const terminalNotice = (status: CsvMergeRun["status"]) =>
  status === "succeeded" ? MERGE_NOTICES.succeeded : status === "cancelled" ? MERGE_NOTICES.cancelled : MERGE_NOTICES.other;

export const createMergeSlice: SliceCreator<MergeSlice> = (set, get, { client }) => ({
  mergeRun: null,

  handleMergeEvent(m) {
    if (m.type === "state") set({ mergeRun: m.run });
    else if (m.type === "terminal") set({ mergeRun: m.run, noticeText: terminalNotice(m.run.status) });
    else {
      const run = get().mergeRun;
      if (run && run.id === m.runId) set({ mergeRun: { ...run, progress: m.progress } });
    }
  },

  async startMerge(spec) {
    set({ errorText: null });
    try {
      const run = await client.startCsvMerge(spec, get().handleMergeEvent, "fresh");
      set({ mergeRun: run, workspace: "merge" });
      return run;
    } catch (e) {
      set({ errorText: rejectionText(e) });
      throw e;
    }
  },

  async resumeMerge() {
    const held = get().mergeRun;
    if (!held || !held.resumable) return null;
    set({ errorText: null });
    try {
      const run = await client.startCsvMerge(held.spec, get().handleMergeEvent, "resume", held.id);
      set({ mergeRun: run, workspace: "merge", noticeText: MERGE_NOTICES.resumed });
      return run;
    } catch (e) {
      set({ errorText: rejectionText(e) });
      throw e;
    }
  },

  async cancelMerge() {
    const held = get().mergeRun;
    if (!held) return;
    try {
      await client.cancelCsvMerge(held.id);
      const current = await client.getCurrentCsvMerge();
      if (current) set({ mergeRun: current });
      set({ noticeText: MERGE_NOTICES.cancelRequested });
    } catch (e) {
      set({ errorText: rejectionText(e) });
    }
  },

  resetMerge: () => set({ mergeRun: null }),
});
