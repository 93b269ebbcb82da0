// The frame's state: which workspace shows, the loading screen, the error and notice bars,
// the file drag and the close dialog.
import { rejectionText } from "../../bridge";
import { csvPaths } from "./rules";
import { DROP_NO_CSV } from "./texts";
import type { SliceCreator } from "../../store/types";

export type Workspace = "convert" | "split" | "merge" | "settings";

export interface FileDrop {
  target: "split" | "merge";
  paths: string[];
  id: number; // the Unix ms of the drop: a new id for every drop
}

export interface ShellSlice {
  workspace: Workspace;
  loading: boolean;
  errorText: string | null;
  noticeText: string | null;
  // The notice text that reports an outcome other than a success: while it shows, its bar is a
  // warning. Any other notice text shows as a success.
  warningNotice: string | null;
  dragging: boolean;
  fileDrop: FileDrop | null;
  closeDialogOpen: boolean;
  closeIds: string[];
  stopping: boolean;
  stopSeconds: number;

  setWorkspace(workspace: Workspace): void;
  // A failure shown in the error bar: a command's text unchanged, a page's own as "Error: …".
  showError(reason: unknown): void;
  setErrorText(text: string | null): void;
  setNoticeText(text: string | null): void;
  revealPath(path: string): Promise<void>;
  dragEnter(): void;
  dragLeave(): void;
  drop(paths: readonly string[]): void;
  openCloseDialog(ids: string[]): void;
  closeCloseDialog(): void;
  stopAndExit(): Promise<void>;
  forceExit(): Promise<void>;
  tickStopSeconds(): void;
}

export const createShellSlice: SliceCreator<ShellSlice> = (set, get, { client, now }) => ({
  workspace: "convert",
  loading: true,
  errorText: null,
  noticeText: null,
  warningNotice: null,
  dragging: false,
  fileDrop: null,
  closeDialogOpen: false,
  closeIds: [],
  stopping: false,
  stopSeconds: 0,

  setWorkspace: (workspace) => set({ workspace }),
  showError: (reason) => set({ errorText: rejectionText(reason) }),
  setErrorText: (errorText) => set({ errorText }),
  setNoticeText: (noticeText) => set({ noticeText }),

  async revealPath(path) {
    try {
      await client.revealInFolder(path);
    } catch (e) {
      get().showError(e);
    }
  },

  dragEnter: () => set({ dragging: true }),
  dragLeave: () => set({ dragging: false }),
  drop(paths) {
    set({ dragging: false });
    const csv = csvPaths(paths);
    if (csv.length === 0) {
      set({ errorText: DROP_NO_CSV });
      return;
    }
    const { workspace } = get();
    if (workspace === "convert") get().openNewJob(csv[0]);
    else if (workspace === "split" || workspace === "merge") {
      // Two drops within one millisecond still get two ids.
      const id = Math.max(now(), (get().fileDrop?.id ?? 0) + 1);
      set({ fileDrop: { target: workspace, paths: csv, id } });
    }
  },

  openCloseDialog: (ids) => set({ closeIds: ids, closeDialogOpen: true }),
  // While stopping the dialog cannot be dismissed.
  closeCloseDialog: () => {
    if (!get().stopping) set({ closeDialogOpen: false });
  },
  async stopAndExit() {
    set({ stopping: true, stopSeconds: 0 });
    try {
      await client.shutdownAndExit();
    } catch (e) {
      set({ stopping: false, stopSeconds: 0, errorText: rejectionText(e) });
    }
  },
  async forceExit() {
    try {
      await client.forceExit();
    } catch (e) {
      get().showError(e);
    }
  },
  tickStopSeconds: () => {
    if (get().stopping) set((s) => ({ stopSeconds: s.stopSeconds + 1 }));
  },
});
