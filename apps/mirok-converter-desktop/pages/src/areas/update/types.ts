// The updater's records as the commands answer them (camelCase keys of the program's
// serializers).
export interface UpdatePackage {
  version: string;
  downloadUrl: string;
  fileName: string;
  fileSize: number | null;
  sha256: string;
  signature: string | null;
}

export interface UpdateCheckResult {
  currentVersion: string;
  latestVersion: string;
  updateAvailable: boolean;
  channel: string;
  releaseNotes: string;
  publishedAt: string | null;
  mandatory: boolean;
  package: UpdatePackage | null;
}

export interface DownloadedUpdate {
  version: string;
  path: string;
  fileName: string;
  fileSize: number;
  sha256: string;
  signature: string | null;
  downloadedAtMs: number;
}

export interface UpdateInstallResult {
  handoffId: string;
  version: string;
  helperPid: number;
  state: string;
}

export interface UpdateProgress {
  downloadedBytes: number;
  totalBytes: number | null;
  percent: number | null;
  done: boolean;
  version?: string;
  error?: string | null;
}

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
