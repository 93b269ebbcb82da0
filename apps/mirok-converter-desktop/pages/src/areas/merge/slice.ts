// The current CSV merge run and the merge page's handlers.
import type { CsvMergeEvent, CsvMergeRun, CsvMergeSpec, StartMode } from "../../bridge";
import { rejectionText } from "../../bridge";
import { MERGE_NOTICES } from "./texts";
import { mergeEndNotice } from "./rules";
import { outcomeNotice } from "../shell/rules";
import type { Ticket } from "../../store/latest";
import type { SliceCreator } from "../../store/types";
import { toolRunGate } from "../csv-tools/runOrder";

export interface MergeSlice {
  mergeRun: CsvMergeRun | null;
  // The run whose channel this page load holds; a running run without one is followed by
  // reading the current run (routing).
  mergeFollowedId: string | null;
  // A resumable run that "new merge" hid: the program keeps it until a fresh start gives it
  // up, which the page asks the user about first.
  mergeSetAsideId: string | null;
  // A message of the run's channel; `start` is the start that opened the channel. A message or
  // answer never replaces a newer record of the run.
  handleMergeEvent(message: CsvMergeEvent, start?: Ticket): void;
  // Start and resume answer the run; a rejection shows in the error bar and reaches the caller.
  startMerge(spec: CsvMergeSpec, discardSaved?: boolean): Promise<CsvMergeRun>;
  resumeMerge(): Promise<CsvMergeRun | null>;
  cancelMerge(): Promise<void>;
  // Forgets the shown run; nothing while a start or resume waits for its answer.
  resetMerge(): void;
  // Shows the program's current run, read at start-up, unless a start has overtaken the read.
  loadMergeRun(): Promise<void>;
  // Reads the current run back; failures are silent.
  refreshMergeRun(): Promise<void>;
}

export const createMergeSlice: SliceCreator<MergeSlice> = (set, get, { client }) => {
  const gate = toolRunGate(() => get().mergeRun);

  // Starts in a mode; the answer shows unless the run's channel has already brought a newer
  // record of it.
  async function begin(spec: CsvMergeSpec, mode: StartMode, runId?: string, discardSaved = false) {
    const start = gate.beginStart();
    try {
      const run = await client.startCsvMerge(spec, (m) => get().handleMergeEvent(m, start), mode, runId, discardSaved);
      if (gate.admits(run, { start })) set({ mergeRun: run });
      // Shown again, the run is no longer set aside.
      set((s) => ({ mergeFollowedId: run.id, mergeSetAsideId: s.mergeSetAsideId === run.id ? null : s.mergeSetAsideId }));
      return run;
    } finally {
      gate.settleStart();
    }
  }

  async function readCurrent(show: (current: CsvMergeRun, held: CsvMergeRun | null) => boolean) {
    const read = gate.beginRead();
    const current = await client.getCurrentCsvMerge();
    if (current && show(current, get().mergeRun) && gate.admits(current, { read })) {
      // A run read back as ended (one this page load holds no channel of) no longer waits for
      // the stop it was asked for.
      set((s) => ({
        mergeRun: current,
        ...(current.status !== "running" && s.noticeText === MERGE_NOTICES.cancelRequested && endNotice(current.status)),
      }));
    }
  }

  // How a run ended: the notice that its "terminal" message brings.
  const endNotice = (status: CsvMergeRun["status"]) => outcomeNotice(mergeEndNotice(status), status === "succeeded");

  return {
    mergeRun: null,
    mergeFollowedId: null,
    mergeSetAsideId: null,

    handleMergeEvent(m, start) {
      if (m.type === "progress") {
        const run = get().mergeRun;
        if (run && gate.admitsProgress(m.runId, start)) set({ mergeRun: { ...run, progress: m.progress } });
      } else if (gate.admits(m.run, { start })) {
        if (m.type === "state") set({ mergeRun: m.run, mergeFollowedId: m.run.id });
        else set({ mergeRun: m.run, ...endNotice(m.run.status) });
      }
    },

    async startMerge(spec, discardSaved = false) {
      set({ errorText: null });
      try {
        const run = await begin(spec, "fresh", undefined, discardSaved);
        set({ mergeSetAsideId: null, workspace: "merge" });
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
        const run = await begin(held.spec, "resume", held.id);
        set({ workspace: "merge", noticeText: MERGE_NOTICES.resumed });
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
        await readCurrent(() => true).catch(() => undefined);
        // A stop that has already ended the run is announced by how it ended.
        const run = get().mergeRun;
        set(run?.id === held.id && run.status !== "running" ? endNotice(run.status) : { noticeText: MERGE_NOTICES.cancelRequested });
      } catch (e) {
        set({ errorText: rejectionText(e) });
      }
    },

    resetMerge() {
      if (gate.starting) return;
      const held = get().mergeRun;
      const setAside = held && held.status !== "running" && held.resumable ? held.id : get().mergeSetAsideId;
      set({ mergeRun: null, mergeSetAsideId: setAside });
    },

    async loadMergeRun() {
      // Only while nothing is shown: a start made meanwhile holds a newer run.
      await readCurrent((_, held) => held === null);
    },

    async refreshMergeRun() {
      try {
        // A hidden run is not brought back, and an answer for another run changes nothing.
        await readCurrent((current, held) => held !== null && current.id === held.id);
      } catch {
        // Silent: the next read tries again.
      }
    },
  };
};
