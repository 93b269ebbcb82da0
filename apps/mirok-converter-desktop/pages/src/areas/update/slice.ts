// The update controller: one state machine for the life of the pages. It checks for a new
// stable version, downloads and verifies the installer, hands the installation over, and
// runs one automatic check shortly after start when the preference asks for it.
import type { DownloadedUpdate, UpdateCheckResult, UpdateProgress } from "../../bridge";
import { rejectionText } from "../../bridge";
import { latestRequest } from "../../store/latest";
import { selectActiveCount } from "../../store/selectors";
import type { SliceCreator } from "../../store/types";
import { updateTexts } from "./texts";

export type UpdateStatus =
  | "idle"
  | "checking"
  | "no-update"
  | "available"
  | "downloading"
  | "downloaded"
  | "installing"
  | "unavailable"
  | "error";
export type UpdateErrorStage = "check" | "download" | "install";

export const AUTO_CHECK_DELAY_MS = 1800;
// The code of the program's answer in a build without an update service.
const SERVICE_MISSING_CODE = "UPDATE.SERVICE_UNAVAILABLE:";

export interface UpdateSlice {
  updateResult: UpdateCheckResult | null;
  updateStatus: UpdateStatus;
  updateError: string | null;
  updateErrorStage: UpdateErrorStage | null;
  updateDialogOpen: boolean;
  updateDownloaded: DownloadedUpdate | null;
  updateProgress: UpdateProgress | null;
  openUpdateDialog(): void;
  // Hides the dialog unless a download or an install is under way.
  closeUpdateDialog(): void;
  // A check that opens the dialog only when an update is found.
  checkForUpdates(): Promise<void>;
  // A check; `showDialog` opens the dialog at once. Answers the check's answer, also when a
  // later check has overtaken it. None starts while a download or an install is under way
  // (the dialog must stay until it ends).
  checkUpdate(showDialog?: boolean): Promise<UpdateCheckResult | undefined>;
  downloadUpdate(): Promise<void>;
  installUpdate(): Promise<void>;
  setUpdateProgress(progress: UpdateProgress): void;
  // Sets the automatic check 1.8 s ahead when enabled; disabled, it cancels a pending one.
  armAutoCheck(enabled: boolean): void;
}

type UpdateView = Pick<UpdateSlice, "updateStatus" | "updateErrorStage" | "updateResult" | "updateDownloaded">;

// What the dialog offers in a state.
export const canDismissUpdate = (s: Pick<UpdateSlice, "updateStatus">) =>
  s.updateStatus !== "downloading" && s.updateStatus !== "installing";
export const offersDownload = (s: UpdateView) =>
  (s.updateStatus === "available" || (s.updateStatus === "error" && s.updateErrorStage === "download")) &&
  !!s.updateResult?.package;
export const offersInstall = (s: UpdateView) =>
  s.updateStatus === "downloaded" ||
  (s.updateStatus === "error" && s.updateErrorStage === "install" && !!s.updateDownloaded);
export const showsRunningWarning = (s: UpdateView, activeCount: number) =>
  activeCount > 0 && (s.updateStatus === "downloaded" || s.updateErrorStage === "install");

// Whether the program said it has no update service to ask (known from its app info).
export const lacksUpdateService = (s: { appInfo: { updateServiceAvailable?: boolean } | null }) =>
  s.appInfo?.updateServiceAvailable === false;

// The version an available update offers, or none.
export const availableVersion = (s: Pick<UpdateSlice, "updateResult">): string | null =>
  s.updateResult?.updateAvailable ? (s.updateResult.latestVersion ?? null) : null;

export const createUpdateSlice: SliceCreator<UpdateSlice> = (set, get, { client }) => {
  // Checks, downloads and installs: only the latest action's outcome is applied.
  const actions = latestRequest();
  let autoTimer: ReturnType<typeof setTimeout> | undefined;

  const checkUpdate = async (showDialog = true) => {
    if (!canDismissUpdate(get())) return undefined;
    const action = actions.take();
    const cleared = { updateResult: null, updateDownloaded: null, updateProgress: null, updateError: null, updateErrorStage: null };
    // Nothing to ask: the answer is the one sentence, without a round trip.
    if (lacksUpdateService(get())) {
      set({ ...(showDialog && { updateDialogOpen: true }), ...cleared, updateStatus: "unavailable" });
      return undefined;
    }
    set({ ...(showDialog && { updateDialogOpen: true }), ...cleared, updateStatus: "checking" });
    try {
      const answer = await client.checkForUpdate();
      if (!action.isLatest()) return answer;
      set({
        updateResult: answer,
        updateStatus: answer.updateAvailable ? "available" : "no-update",
        ...(answer.updateAvailable && { updateDialogOpen: true }),
      });
      return answer;
    } catch (reason) {
      if (!action.isLatest()) return undefined;
      const text = rejectionText(reason);
      if (text.startsWith(SERVICE_MISSING_CODE)) set({ updateStatus: "unavailable" });
      else set({ updateStatus: "error", updateError: text, updateErrorStage: "check" });
      return undefined;
    }
  };

  return {
    updateResult: null,
    updateStatus: "idle",
    updateError: null,
    updateErrorStage: null,
    updateDialogOpen: false,
    updateDownloaded: null,
    updateProgress: null,
    openUpdateDialog: () => set({ updateDialogOpen: true }),
    closeUpdateDialog: () => {
      if (canDismissUpdate(get())) set({ updateDialogOpen: false });
    },
    checkForUpdates: async () => {
      await checkUpdate(false);
    },
    checkUpdate,
    downloadUpdate: async () => {
      const pkg = get().updateResult?.package;
      if (!pkg) return;
      const action = actions.take();
      set({ updateStatus: "downloading", updateProgress: null, updateError: null, updateErrorStage: null });
      try {
        const downloaded = await client.downloadUpdate(pkg);
        if (action.isLatest()) set({ updateDownloaded: downloaded, updateStatus: "downloaded" });
      } catch (reason) {
        if (action.isLatest()) set({ updateStatus: "error", updateError: rejectionText(reason), updateErrorStage: "download" });
      }
    },
    installUpdate: async () => {
      const downloaded = get().updateDownloaded;
      if (!downloaded) return;
      const running = selectActiveCount(get());
      if (running > 0) {
        set({ updateStatus: "error", updateError: updateTexts.installRefused(running), updateErrorStage: "install" });
        return;
      }
      const action = actions.take();
      set({ updateStatus: "installing", updateError: null, updateErrorStage: null });
      try {
        const handoff = await client.installUpdate(downloaded);
        if (!action.isLatest()) return;
        // The program ends after this; the helper installs and starts it again.
        await client.finishUpdateExit(handoff.handoffId);
      } catch (reason) {
        if (action.isLatest()) set({ updateStatus: "error", updateError: rejectionText(reason), updateErrorStage: "install" });
      }
    },
    setUpdateProgress: (progress) => set({ updateProgress: progress }),
    armAutoCheck: (enabled) => {
      clearTimeout(autoTimer);
      autoTimer = undefined;
      if (!enabled) return;
      autoTimer = setTimeout(() => {
        autoTimer = undefined;
        // A build without an update service never checks by itself.
        if (!lacksUpdateService(get())) void checkUpdate(false);
      }, AUTO_CHECK_DELAY_MS);
    },
  };
};
