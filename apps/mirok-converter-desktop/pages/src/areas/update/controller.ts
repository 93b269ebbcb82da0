import { updateTexts } from "./texts";
import type {
  DownloadedUpdate,
  UpdateCheckResult,
  UpdateErrorStage,
  UpdateInstallResult,
  UpdateProgress,
  UpdateStatus,
} from "./types";

export interface UpdateState {
  status: UpdateStatus;
  dialogOpen: boolean;
  result: UpdateCheckResult | null;
  downloaded: DownloadedUpdate | null;
  progress: UpdateProgress | null;
  error: string | null;
  errorStage: UpdateErrorStage | null;
  activeJobCount: number;
}

export const initialUpdateState: UpdateState = {
  status: "idle",
  dialogOpen: false,
  result: null,
  downloaded: null,
  progress: null,
  error: null,
  errorStage: null,
  activeJobCount: 0,
};

// The commands the controller drives, each rejecting with the command's text.
export interface UpdateOperations {
  checkUpdate(): Promise<UpdateCheckResult>;
  downloadUpdate(pkg: NonNullable<UpdateCheckResult["package"]>): Promise<DownloadedUpdate>;
  installUpdate(downloaded: DownloadedUpdate): Promise<UpdateInstallResult>;
  finishUpdateExit(handoffId: string): Promise<void>;
}

export const AUTO_CHECK_DELAY_MS = 1800;

function failureText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return `Error: ${reason.message}`;
  return `Error: ${String(reason)}`;
}

// Which actions the dialog offers in a state.
export function canDismiss(s: UpdateState): boolean {
  return s.status !== "downloading" && s.status !== "installing";
}
export function offersDownload(s: UpdateState): boolean {
  return (s.status === "available" || (s.status === "error" && s.errorStage === "download")) && !!s.result?.package;
}
export function offersInstall(s: UpdateState): boolean {
  return s.status === "downloaded" || (s.status === "error" && s.errorStage === "install" && !!s.downloaded);
}
export function showsRunningWarning(s: UpdateState): boolean {
  return s.activeJobCount > 0 && (s.status === "downloaded" || s.errorStage === "install");
}

// The one state machine of updating, alive for the whole run of the pages: checks,
// downloads, installs and hands off, and runs the automatic check after start.
export class UpdateController {
  private state: UpdateState = initialUpdateState;
  private listeners = new Set<() => void>();
  private checkNumber = 0;
  private autoTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly ops: UpdateOperations) {}

  getState = (): UpdateState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<UpdateState>) {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  setActiveJobCount(n: number) {
    if (n !== this.state.activeJobCount) this.set({ activeJobCount: n });
  }

  // Every progress event, whatever the status.
  onProgress(progress: UpdateProgress) {
    this.set({ progress });
  }

  // Arms the automatic check when the preference is (or becomes) on; off disarms it.
  setAutoCheck(enabled: boolean) {
    if (this.autoTimer !== null) clearTimeout(this.autoTimer);
    this.autoTimer = null;
    if (!enabled) return;
    this.autoTimer = setTimeout(() => {
      this.autoTimer = null;
      void this.check(false);
    }, AUTO_CHECK_DELAY_MS);
  }

  dispose() {
    this.setAutoCheck(false);
    this.listeners.clear();
  }

  open = () => this.set({ dialogOpen: true });

  dismiss = () => {
    if (canDismiss(this.state)) this.set({ dialogOpen: false });
  };

  check = async (showDialog = true): Promise<UpdateCheckResult | undefined> => {
    const number = ++this.checkNumber;
    this.set({
      ...(showDialog ? { dialogOpen: true } : {}),
      status: "checking",
      result: null,
      downloaded: null,
      progress: null,
      error: null,
      errorStage: null,
    });
    try {
      const answer = await this.ops.checkUpdate();
      if (number !== this.checkNumber) return answer;
      this.set({
        result: answer,
        status: answer.updateAvailable ? "available" : "no-update",
        ...(answer.updateAvailable ? { dialogOpen: true } : {}),
      });
      return answer;
    } catch (reason) {
      if (number !== this.checkNumber) return undefined;
      this.set({ status: "error", error: failureText(reason), errorStage: "check" });
      return undefined;
    }
  };

  download = async () => {
    const pkg = this.state.result?.package;
    if (!pkg) return;
    this.set({ status: "downloading", progress: null, error: null, errorStage: null });
    try {
      const downloaded = await this.ops.downloadUpdate(pkg);
      this.set({ downloaded, status: "downloaded" });
    } catch (reason) {
      this.set({ status: "error", error: failureText(reason), errorStage: "download" });
    }
  };

  install = async () => {
    const downloaded = this.state.downloaded;
    if (!downloaded) return;
    const n = this.state.activeJobCount;
    if (n > 0) {
      this.set({ status: "error", error: updateTexts.installRefused(n), errorStage: "install" });
      return;
    }
    this.set({ status: "installing", error: null, errorStage: null });
    try {
      const handoff = await this.ops.installUpdate(downloaded);
      await this.ops.finishUpdateExit(handoff.handoffId);
    } catch (reason) {
      this.set({ status: "error", error: failureText(reason), errorStage: "install" });
    }
  };
}
