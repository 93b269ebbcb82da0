// The one typed contract between the pages and the program: every command the pages send,
// with its argument object and its answer; the program's events with their payloads.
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
  DuplicateCustomProfileRequest,
  ImportCustomProfileRequest,
  JobEventRecord,
  JobNotification,
  JobRecord,
  MarketContractInference,
  ProfilePreflightOptions,
  ProfilePreflightReport,
  ProfileSaveResult,
  RecoveryReport,
  SaveCustomProfileRequest,
  StartMode,
  TemplateSummary,
  UpdateCheckRequest,
  UpdateCheckResult,
  UpdateInstallResult,
  UpdateProgress,
} from "./records";

// A channel handed to a start command as `onEvent`.
export interface ChannelArg {
  channelId: number;
}

interface Command<Args, Answer> {
  args: Args;
  answer: Answer;
}
type NoArgs = Record<string, never>;

export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
}
export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface Commands {
  app_info: Command<NoArgs, AppInfo>;
  builtin_templates: Command<NoArgs, BuiltinTemplates>;
  list_custom_profiles: Command<NoArgs, TemplateSummary[]>;
  list_jobs: Command<{ limit: number; offset: number }, JobRecord[]>;
  get_job: Command<{ jobId: string }, JobRecord>;
  create_job: Command<{ request: CreateJobRequest }, JobRecord>;
  start_job: Command<{ jobId: string; mode: StartMode; onEvent: ChannelArg }, JobRecord>;
  cancel_job: Command<{ jobId: string }, null>;
  delete_job_record: Command<{ jobId: string }, null>;
  list_job_events: Command<{ jobId: string; limit: number }, JobEventRecord[]>;
  startup_recovery: Command<NoArgs, RecoveryReport>;
  inspect_csv: Command<{ input: string; options: CsvInspectionOptions }, CsvInspectionReport>;
  preflight_profile: Command<
    { input: string; profile: CsvProfile; digits: number; options: ProfilePreflightOptions },
    ProfilePreflightReport
  >;
  infer_market_contract: Command<{ input: string; profile: string }, MarketContractInference>;
  save_custom_profile: Command<{ request: SaveCustomProfileRequest }, ProfileSaveResult>;
  get_csv_profile: Command<{ path: string }, CsvProfile>;
  delete_custom_profile: Command<{ profileId: string }, null>;
  duplicate_custom_profile: Command<{ request: DuplicateCustomProfileRequest }, TemplateSummary>;
  import_custom_profile: Command<{ request: ImportCustomProfileRequest }, ProfileSaveResult>;
  export_csv_profile: Command<{ path: string; destination: string }, null>;
  read_json_report: Command<{ path: string }, unknown>;
  start_csv_merge: Command<
    { spec: CsvMergeSpec; mode: StartMode; runId?: string; discardSaved?: boolean; onEvent: ChannelArg },
    CsvMergeRun
  >;
  cancel_csv_merge: Command<{ runId: string }, null>;
  current_csv_merge: Command<NoArgs, CsvMergeRun | null>;
  preview_csv_split: Command<{ spec: CsvSplitSpec }, CsvSplitPreview>;
  start_csv_split: Command<{ spec: CsvSplitSpec; mode: StartMode; runId?: string; onEvent: ChannelArg }, CsvSplitRun>;
  cancel_csv_split: Command<{ runId: string }, null>;
  current_csv_split: Command<NoArgs, CsvSplitRun | null>;
  discard_csv_split: Command<{ runId: string }, null>;
  shutdown_and_exit: Command<NoArgs, null>;
  force_exit: Command<NoArgs, null>;
  converter_check_update: Command<{ request: UpdateCheckRequest }, UpdateCheckResult>;
  converter_download_update: Command<{ package: UpdatePackageArg }, DownloadedUpdate>;
  converter_install_update: Command<{ downloaded: DownloadedUpdate }, UpdateInstallResult>;
  converter_finish_update_exit: Command<{ handoffId: string }, null>;
  // The window's own operations the pages may call.
  "plugin:dialog|open": Command<{ options: OpenDialogOptions }, string | string[] | null>;
  "plugin:dialog|save": Command<{ options: SaveDialogOptions }, string | null>;
  "plugin:dialog|message": Command<{ message: string; buttons?: "OkCancel" }, boolean | null>;
  "plugin:opener|reveal_item_in_dir": Command<{ paths: string[] }, null>;
}

type UpdatePackageArg = NonNullable<UpdateCheckResult["package"]>;

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandAnswer<K extends CommandName> = Commands[K]["answer"];

// The events the program sends to every page, by name.
export const JOB_NOTIFICATION_EVENT = "mirok-converter-job-notification";
export const CLOSE_REQUESTED_EVENT = "active-jobs-close-requested";
export const UPDATE_PROGRESS_EVENT = "mirok-converter-update-progress";
// The window's file drag-and-drop events.
export const DRAG_ENTER_EVENT = "mirok://drag-enter";
export const DRAG_OVER_EVENT = "mirok://drag-over";
export const DRAG_DROP_EVENT = "mirok://drag-drop";
export const DRAG_LEAVE_EVENT = "mirok://drag-leave";

export interface DragPayload {
  paths: string[];
  position: { x: number; y: number };
}

export interface Events {
  [JOB_NOTIFICATION_EVENT]: JobNotification;
  [CLOSE_REQUESTED_EVENT]: string[];
  [UPDATE_PROGRESS_EVENT]: UpdateProgress;
  [DRAG_ENTER_EVENT]: DragPayload;
  [DRAG_OVER_EVENT]: DragPayload;
  [DRAG_DROP_EVENT]: DragPayload;
  [DRAG_LEAVE_EVENT]: DragPayload | null;
}
export type EventName = keyof Events;

// The messages on the channels of the three long-running starts.
export type ChannelMessages = {
  start_job: JobNotification;
  start_csv_merge: CsvMergeEvent;
  start_csv_split: CsvSplitEvent;
};
