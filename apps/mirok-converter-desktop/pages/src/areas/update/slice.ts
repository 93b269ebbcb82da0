// The update controller's state as the frame and the settings page read it. The update
// dialog and its machine (check, download, install, progress) fill in the actions.
import type { UpdateCheckResult } from "../../bridge";
import type { SliceCreator } from "../../store/types";

export type UpdateStatus =
  | "idle"
  | "checking"
  | "no-update"
  | "available"
  | "downloading"
  | "downloaded"
  | "installing"
  | "error";
export type UpdateErrorStage = "check" | "download" | "install";

export interface UpdateSlice {
  updateResult: UpdateCheckResult | null;
  updateStatus: UpdateStatus;
  updateError: string | null;
  updateErrorStage: UpdateErrorStage | null;
  updateDialogOpen: boolean;
  openUpdateDialog(): void;
  closeUpdateDialog(): void;
  // A check that opens the dialog only when an update is found.
  checkForUpdates(): Promise<void>;
}

// The version an available update offers, or none.
export const availableVersion = (s: Pick<UpdateSlice, "updateResult">): string | null =>
  s.updateResult?.updateAvailable ? (s.updateResult.latestVersion ?? null) : null;

export const createUpdateSlice: SliceCreator<UpdateSlice> = (set) => ({
  updateResult: null,
  updateStatus: "idle",
  updateError: null,
  updateErrorStage: null,
  updateDialogOpen: false,
  openUpdateDialog: () => set({ updateDialogOpen: true }),
  closeUpdateDialog: () => set({ updateDialogOpen: false }),
  checkForUpdates: async () => {},
});
