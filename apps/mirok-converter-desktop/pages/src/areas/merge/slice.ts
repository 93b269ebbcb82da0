// The current CSV merge run and the merge page's handlers.
import type { CsvMergeEvent, CsvMergeRun, CsvMergeSpec } from "../../bridge";
import { rejectionText } from "../../bridge";
import { MERGE_NOTICES } from "./texts";
import type { SliceCreator } from "../../store/types";

export interface MergeSlice {
  mergeRun: CsvMergeRun | null;
  // The run whose channel this page load holds; a running run without one is followed by
  // reading the current run (routing).
  mergeFollowedId: string | null;
  // A resumable run that "new merge" hid: the program keeps it until a fresh start gives it
  // up, which the page asks the user about first.
  mergeSetAsideId: string | null;
  handleMergeEvent(message: CsvMergeEvent): void;
  // Start and resume answer the run; a rejection shows in the error bar and reaches the caller.
  startMerge(spec: CsvMergeSpec, discardSaved?: boolean): Promise<CsvMergeRun>;
  resumeMerge(): Promise<CsvMergeRun | null>;
  cancelMerge(): Promise<void>;
  resetMerge(): void;
  // Reads the current run back; failures are silent.
  refreshMergeRun(): Promise<void>;
}

const terminalNotice = (status: CsvMergeRun["status"]) =>
  status === "succeeded" ? MERGE_NOTICES.succeeded : status === "cancelled" ? MERGE_NOTICES.cancelled : MERGE_NOTICES.other;

export const createMergeSlice: SliceCreator<MergeSlice> = (set, get, { client }) => ({
  mergeRun: null,
  mergeFollowedId: null,
  mergeSetAsideId: null,

  handleMergeEvent(m) {
    if (m.type === "state") set({ mergeRun: m.run, mergeFollowedId: m.run.id });
    else if (m.type === "terminal") set({ mergeRun: m.run, noticeText: terminalNotice(m.run.status) });
    else {
      const run = get().mergeRun;
      if (run && run.id === m.runId) set({ mergeRun: { ...run, progress: m.progress } });
    }
  },

  async startMerge(spec, discardSaved = false) {
    set({ errorText: null });
    try {
      const run = await client.startCsvMerge(spec, get().handleMergeEvent, "fresh", undefined, discardSaved);
      set({ mergeRun: run, mergeFollowedId: run.id, mergeSetAsideId: null, workspace: "merge" });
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
      set({ mergeRun: run, mergeFollowedId: run.id, workspace: "merge", noticeText: MERGE_NOTICES.resumed });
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
      // The stop is requested either way; a failed read of the run is as silent as any other.
      const current = await client.getCurrentCsvMerge().catch(() => null);
      if (current) set({ mergeRun: current });
      set({ noticeText: MERGE_NOTICES.cancelRequested });
    } catch (e) {
      set({ errorText: rejectionText(e) });
    }
  },

  resetMerge() {
    const held = get().mergeRun;
    const setAside = held && held.status !== "running" && held.resumable ? held.id : get().mergeSetAsideId;
    set({ mergeRun: null, mergeSetAsideId: setAside });
  },

  async refreshMergeRun() {
    try {
      const current = await client.getCurrentCsvMerge();
      const held = get().mergeRun;
      // A hidden run is not brought back, and an answer for another run changes nothing.
      if (current && held && current.id === held.id) set({ mergeRun: current });
    } catch {
      // Silent: the next read tries again.
    }
  },
});
