// The command client: one operation per program command the pages use, with the arguments
// the pages always send fixed here. Answers and rejections reach the caller unchanged; the
// layer keeps no state.
import {
  CLOSE_REQUESTED_EVENT,
  DRAG_DROP_EVENT,
  DRAG_ENTER_EVENT,
  DRAG_LEAVE_EVENT,
  DRAG_OVER_EVENT,
  JOB_NOTIFICATION_EVENT,
  UPDATE_PROGRESS_EVENT,
  type DialogFilter,
  type DragPayload,
} from "./contract";
import { createChannel, invoke, listen, type Unsubscribe } from "./host";
import type {
  AppInfo,
  BuiltinTemplates,
  CreateJobRequest,
  CsvInspectionOptions,
  CsvInspectionReport,
  CsvMergeEvent,
  CsvMergeRun,
  CsvMergeSpec,
  CsvProfile,
  CsvSplitEvent,
  CsvSplitPreview,
  CsvSplitRun,
  CsvSplitSpec,
  DownloadedUpdate,
  JobEventRecord,
  JobNotification,
  JobRecord,
  MarketContractInference,
  ProfilePreflightOptions,
  ProfilePreflightReport,
  ProfileSaveResult,
  RecoveryReport,
  StartMode,
  TemplateSummary,
  UpdateCheckResult,
  UpdateInstallResult,
  UpdatePackage,
  UpdateProgress,
} from "./records";

export const JOB_LIST_LIMIT = 500;
export const JOB_EVENTS_LIMIT = 50;
export const DEFAULT_INSPECTION_OPTIONS: CsvInspectionOptions = {
  maxSampleBytes: 262144,
  maxSampleRows: 200,
  previewRows: 8,
};
export const DEFAULT_PREFLIGHT_OPTIONS: ProfilePreflightOptions = {
  maxSampleBytes: 67108864,
  maxRows: 100000,
  maxIssueExamples: 30,
};
export const UPDATE_CHANNEL = "stable";
export const DEFAULT_MERGED_CSV_NAME = "merged-history.csv";

// ---- application and jobs

export const getAppInfo = (): Promise<AppInfo> => invoke("app_info", {});

// The built-in profiles followed by the custom ones; both asked at once.
export async function loadTemplates(): Promise<BuiltinTemplates> {
  const [builtin, custom] = await Promise.all([invoke("builtin_templates", {}), invoke("list_custom_profiles", {})]);
  return { csvProfiles: [...builtin.csvProfiles, ...custom], symbolSpecs: builtin.symbolSpecs };
}

// At most the 500 newest jobs from `offset` on (newest first).
export const listJobs = (limit = JOB_LIST_LIMIT, offset = 0): Promise<JobRecord[]> =>
  invoke("list_jobs", { limit, offset });
export const getJob = (jobId: string): Promise<JobRecord> => invoke("get_job", { jobId });
export const createJob = (request: CreateJobRequest): Promise<JobRecord> => invoke("create_job", { request });

// The channel exists, with the handler attached, before the command is sent, so no message
// sent before the answer is lost.
export function startJob(jobId: string, mode: StartMode, handler: (m: JobNotification) => void): Promise<JobRecord> {
  const onEvent = createChannel(handler);
  return invoke("start_job", { jobId, mode, onEvent });
}
export const cancelJob = (jobId: string): Promise<null> => invoke("cancel_job", { jobId });
export const deleteJobRecord = (jobId: string): Promise<null> => invoke("delete_job_record", { jobId });
export const listJobEvents = (jobId: string): Promise<JobEventRecord[]> =>
  invoke("list_job_events", { jobId, limit: JOB_EVENTS_LIMIT });
export const getStartupRecovery = (): Promise<RecoveryReport> => invoke("startup_recovery", {});

// ---- profiles, inspection, preflight

export const inspectCsv = (input: string, options: CsvInspectionOptions = DEFAULT_INSPECTION_OPTIONS): Promise<CsvInspectionReport> =>
  invoke("inspect_csv", { input, options });
export const preflightProfile = (
  input: string,
  profile: CsvProfile,
  digits: number,
  options: ProfilePreflightOptions = DEFAULT_PREFLIGHT_OPTIONS,
): Promise<ProfilePreflightReport> => invoke("preflight_profile", { input, profile, digits, options });
export const inferMarketContract = (input: string, profile: string): Promise<MarketContractInference> =>
  invoke("infer_market_contract", { input, profile });
// `replace` overwrites a custom profile of the same id; without it the program refuses one.
export const saveCustomProfile = (
  input: string,
  profile: CsvProfile,
  digits: number,
  label: string | null,
  replace = false,
): Promise<ProfileSaveResult> =>
  invoke("save_custom_profile", {
    request: { input, digits, profile, label, preflightOptions: null, ...(replace ? { replace: true } : {}) },
  });
export const getCsvProfile = (path: string): Promise<CsvProfile> => invoke("get_csv_profile", { path });
export const deleteCustomProfile = (profileId: string): Promise<null> => invoke("delete_custom_profile", { profileId });

// Surrounding blanks removed; nothing left (or no label) is sent as null.
export function trimmedLabel(label: string | null | undefined): string | null {
  const trimmed = (label ?? "").trim();
  return trimmed === "" ? null : trimmed;
}
export const duplicateCustomProfile = (sourceId: string, newId: string, label?: string | null): Promise<TemplateSummary> =>
  invoke("duplicate_custom_profile", { request: { sourceId, newId, label: trimmedLabel(label) } });
// `replace` is sent only once the user has agreed to replace a custom profile of that id.
export const importCustomProfile = (
  source: string,
  input: string,
  digits: number,
  label?: string | null,
  replace = false,
): Promise<ProfileSaveResult> =>
  invoke("import_custom_profile", {
    request: { source, input, digits, label: trimmedLabel(label), preflightOptions: null, ...(replace && { replace: true }) },
  });
export const exportCsvProfile = (path: string, destination: string): Promise<null> =>
  invoke("export_csv_profile", { path, destination });
export const readConversionReport = (path: string): Promise<unknown> => invoke("read_json_report", { path });
export const readVerificationBundle = (path: string): Promise<unknown> => invoke("read_json_report", { path });

// ---- CSV merge and split

// "fresh" sends no run id at all; `discardSaved` (only ever sent as true) lets a fresh start
// give up a saved merge that could still resume.
export function startCsvMerge(
  spec: CsvMergeSpec,
  handler: (m: CsvMergeEvent) => void,
  mode: StartMode = "fresh",
  runId?: string,
  discardSaved = false,
): Promise<CsvMergeRun> {
  const onEvent = createChannel(handler);
  return invoke("start_csv_merge", { spec, mode, runId, discardSaved: discardSaved || undefined, onEvent });
}
export const cancelCsvMerge = (runId: string): Promise<null> => invoke("cancel_csv_merge", { runId });
export const getCurrentCsvMerge = (): Promise<CsvMergeRun | null> => invoke("current_csv_merge", {});
export const previewCsvSplit = (spec: CsvSplitSpec): Promise<CsvSplitPreview> => invoke("preview_csv_split", { spec });
export function startCsvSplit(
  spec: CsvSplitSpec,
  handler: (m: CsvSplitEvent) => void,
  mode: StartMode = "fresh",
  runId?: string,
): Promise<CsvSplitRun> {
  const onEvent = createChannel(handler);
  return invoke("start_csv_split", { spec, mode, runId, onEvent });
}
export const cancelCsvSplit = (runId: string): Promise<null> => invoke("cancel_csv_split", { runId });
export const getCurrentCsvSplit = (): Promise<CsvSplitRun | null> => invoke("current_csv_split", {});
export const discardCsvSplit = (runId: string): Promise<null> => invoke("discard_csv_split", { runId });

// ---- shutdown and updates

export const shutdownAndExit = (): Promise<null> => invoke("shutdown_and_exit", {});
export const forceExit = (): Promise<null> => invoke("force_exit", {});
export const checkForUpdate = (): Promise<UpdateCheckResult> =>
  invoke("converter_check_update", { request: { channel: UPDATE_CHANNEL } });
export const downloadUpdate = (pkg: UpdatePackage): Promise<DownloadedUpdate> =>
  invoke("converter_download_update", { package: pkg });
export const installUpdate = (downloaded: DownloadedUpdate): Promise<UpdateInstallResult> =>
  invoke("converter_install_update", { downloaded });
export const finishUpdateExit = (handoffId: string): Promise<null> => invoke("converter_finish_update_exit", { handoffId });

// ---- subscriptions

export const onJobNotification = (handler: (m: JobNotification) => void): Promise<Unsubscribe> =>
  listen(JOB_NOTIFICATION_EVENT, handler);
export const onCloseRequested = (handler: (ids: string[]) => void): Promise<Unsubscribe> =>
  listen(CLOSE_REQUESTED_EVENT, handler);
export const onUpdateProgress = (handler: (p: UpdateProgress) => void): Promise<Unsubscribe> =>
  listen(UPDATE_PROGRESS_EVENT, handler);

export type FileDragEvent =
  | { type: "enter"; paths: string[] }
  | { type: "over"; paths: string[] }
  | { type: "drop"; paths: string[] }
  | { type: "leave" };

// The window's file drag-and-drop events as one stream; resolves once all four listen.
export async function onFileDrag(handler: (e: FileDragEvent) => void): Promise<Unsubscribe> {
  const paths = (p: DragPayload | null) => (p && Array.isArray(p.paths) ? p.paths : []);
  const unsubscribes = await Promise.all([
    listen(DRAG_ENTER_EVENT, (p) => handler({ type: "enter", paths: paths(p) })),
    listen(DRAG_OVER_EVENT, (p) => handler({ type: "over", paths: paths(p) })),
    listen(DRAG_DROP_EVENT, (p) => handler({ type: "drop", paths: paths(p) })),
    listen(DRAG_LEAVE_EVENT, () => handler({ type: "leave" })),
  ]);
  return () => unsubscribes.forEach((u) => u());
}

// ---- choosers and the file manager

const CSV_FILTER: DialogFilter = { name: "CSV 行情数据", extensions: ["csv", "txt"] };
const PROFILE_FILTER: DialogFilter = { name: "CSV Profile", extensions: ["json"] };
const MERGED_CSV_FILTER: DialogFilter = { name: "合并后的 CSV", extensions: ["csv"] };

// An answer that is not of the expected form counts as cancelled.
const onePath = (answer: unknown): string | null => (typeof answer === "string" ? answer : null);
function pathList(answer: unknown): string[] {
  if (typeof answer === "string") return [answer];
  if (Array.isArray(answer) && answer.every((p) => typeof p === "string")) return answer as string[];
  return [];
}

export const chooseCsvFile = async (): Promise<string | null> =>
  onePath(await invoke("plugin:dialog|open", { options: { multiple: false, directory: false, filters: [CSV_FILTER] } }));
export const chooseCsvFiles = async (): Promise<string[]> =>
  pathList(await invoke("plugin:dialog|open", { options: { multiple: true, directory: false, filters: [CSV_FILTER] } }));
export const chooseProfileFile = async (): Promise<string | null> =>
  onePath(await invoke("plugin:dialog|open", { options: { multiple: false, directory: false, filters: [PROFILE_FILTER] } }));
export const chooseDirectory = async (): Promise<string | null> =>
  onePath(await invoke("plugin:dialog|open", { options: { multiple: false, directory: true } }));
export const chooseProfileExportPath = async (defaultPath: string): Promise<string | null> =>
  onePath(await invoke("plugin:dialog|save", { options: { defaultPath, filters: [PROFILE_FILTER] } }));
export const chooseMergedCsvPath = async (defaultPath?: string): Promise<string | null> =>
  onePath(
    await invoke("plugin:dialog|save", {
      options: { defaultPath: defaultPath || DEFAULT_MERGED_CSV_NAME, filters: [MERGED_CSV_FILTER] },
    }),
  );
export const revealInFolder = (path: string): Promise<null> =>
  invoke("plugin:opener|reveal_item_in_dir", { paths: [path] });

// The system's confirmation box; true when accepted.
export const confirmMessage = async (message: string): Promise<boolean> =>
  (await invoke("plugin:dialog|message", { message, buttons: "OkCancel" })) === true;
