// The records the program's commands answer and take, as its serializers write them
// (camelCase keys; a member that may be absent in the program is `T | null` here, since the
// program writes null rather than leaving it out).

// ---- jobs

export type JobStatus = "queued" | "running" | "succeeded" | "failed" | "cancelled" | "interrupted";
export type StartMode = "fresh" | "resume" | "restart";
export type Timeframe = "M1" | "M5" | "M15" | "M30" | "H1" | "H4" | "D1" | "W1" | "MN1";
export type ConversionStage = "converting" | "verifying" | "finalizing";
export type ErrorPolicy = "stop" | "skip";
export type FxtOverflowPolicy = "single" | "error" | "split";
export type FxtSpreadMode = "source_bid_ask" | "fixed" | "source_plus_markup";
export type VerificationLevel = "fast" | "standard" | "strict";

export interface FxtHeaderProperties {
  lotMin: number;
  lotMax: number;
  lotStep: number;
  stopsLevel: number;
  contractSize: number;
  tickValue: number;
  tickSize: number;
  profitMode: number;
  swapEnabled: boolean;
  swapType: number;
  swapLong: number;
  swapShort: number;
  swapRollover3Days: number;
  leverage: number;
  freeMarginMode: number;
  marginMode: number;
  marginStopout: number;
  marginStopoutMode: number;
  marginInitial: number;
  marginMaintenance: number;
  marginHedged: number;
  marginCalcMode: number;
  marginRatio: number;
  marginCurrency: string;
  commissionBase: number;
  commissionType: number;
  freezeLevel: number;
}

export interface FxtSpreadSettings {
  mode?: FxtSpreadMode;
  fixedPoints?: number;
  markupPoints?: number;
}

// The execution settings of a job: every member may be left out of a request (the program
// fills its default); the stored form (`JobRecord.requestJson`) carries them all.
export interface JobExecutionSettings {
  fxtHeader?: FxtHeaderProperties | null;
  fxtSpread?: FxtSpreadSettings;
  fxtProfileId?: string | null;
  fxtProfileLabel?: string | null;
  fxtCustomized?: boolean;
  errorPolicy?: ErrorPolicy;
  rejectPath?: string | null;
  overwrite?: boolean;
  fxtOverflowPolicy?: FxtOverflowPolicy;
  categorizedOutput?: boolean;
  fxtLimitBytes?: number;
  maxTicks?: number | null;
  mt5TickCsv?: boolean;
  mt5BarCsv?: boolean;
  hashOutputs?: boolean;
  verificationLevel?: VerificationLevel;
  progressEveryRecords?: number;
  checkpointEveryRecords?: number;
  preflightSampleBytes?: number;
  diskSafetyRatio?: number;
}

export interface CreateJobRequest {
  id?: string | null;
  input: string;
  profile: string;
  outputDir: string;
  symbol: string;
  currency?: string;
  digits: number;
  symbolSpec?: string | null;
  fxtTimeframes?: Timeframe[];
  hstTimeframes?: Timeframe[];
  settings?: JobExecutionSettings;
}

export interface JobRecord {
  id: string;
  status: JobStatus;
  createdUnixMillis: number;
  updatedUnixMillis: number;
  startedUnixMillis: number | null;
  finishedUnixMillis: number | null;
  input: string;
  profile: string;
  outputDir: string;
  symbol: string;
  currency: string;
  digits: number;
  fxtTimeframes: Timeframe[];
  hstTimeframes: Timeframe[];
  validTicks: number;
  skippedRows: number;
  bytesRead: number;
  inputBytes: number;
  lastError: string | null;
  reportPath: string | null;
  checkpointPath: string | null;
  resumable: boolean;
  attemptCount: number;
  requestJson: JobExecutionSettings & Record<string, unknown>;
}

export interface JobEventRecord {
  sequence: number;
  jobId: string;
  createdUnixMillis: number;
  kind: string; // "created", "running", "succeeded", "failed", "cancelled", "cancellation_requested"
  payload: unknown;
}

// The counters of a running job as a progress message carries them.
export interface JobProgressCounters {
  validTicks: number;
  skippedRows: number;
  bytesRead: number;
  inputBytes: number;
}

// The live stage of a running job (kept by the shell per job id).
export interface JobRuntime {
  stage: ConversionStage;
  stageCompletedBytes: number;
  stageTotalBytes: number;
  stageCompletedItems: number;
  stageTotalItems: number;
  currentOutput: string | null;
  elapsedMillis: number;
}

export type JobNotification =
  | { type: "state"; job: JobRecord }
  | ({ type: "progress"; jobId: string; progress: JobProgressCounters; recordsPerSecond: number } & JobRuntime)
  | { type: "terminal"; job: JobRecord }
  | { type: "persistence_warning"; jobId: string; message: string };

export interface RecoveryCandidate {
  jobId: string;
  outputDir: string;
  checkpointPath: string;
  status: string;
  validTicks: number;
  skippedRows: number;
  nextInputByte: number;
  inputBytes: number;
  symbol: string | null;
}

export interface RecoveryReport {
  interruptedJobs: number;
  candidates: RecoveryCandidate[];
}

export interface AppInfo {
  name: string;
  version: string;
  databasePath: string;
  maxConcurrency: number;
  // False in a build that has no update service to ask (no signing key or no host).
  updateServiceAvailable?: boolean;
}

// ---- profiles

export interface TemplateSummary {
  id: string;
  label: string;
  path: string;
  encoding: string;
  builtIn: boolean;
  // Only on custom entries whose files could not be read: such an entry can be deleted but
  // is never offered for work.
  loadError?: string;
}

export interface SymbolSpecEntry {
  id: string;
  label: string;
  path: string;
  symbol: string;
  currency: string;
  digits: number;
  assetClass: string;
  fxtHeader: FxtHeaderProperties;
  defaultFxtTimeframes: Timeframe[];
  defaultHstTimeframes: Timeframe[];
}

export interface BuiltinTemplates {
  csvProfiles: TemplateSummary[];
  symbolSpecs: SymbolSpecEntry[];
}

export interface CsvProfile {
  profileVersion: number;
  id: string;
  encoding: string;
  bom: boolean;
  delimiter: string;
  header: string[];
  mapping: { timestamp: string; bid: string; ask: string; volume: string };
  timestampFormat: string;
  sourceTimezone: string;
  daylightSavingTime: boolean;
  ordering: string;
  decimalSeparator: string;
  notes?: string[];
}

export interface CsvInspectionOptions {
  maxSampleBytes: number;
  maxSampleRows: number;
  previewRows: number;
}

export interface EncodingCandidate {
  encoding: string;
  valid: boolean;
  score: number;
  bestDelimiter: string | null;
  bestDelimiterScore: number;
  recognizedColumns: number;
  replacementCharacters: number;
  controlCharacters: number;
  notes: string[];
}

export interface DelimiterCandidate {
  delimiter: string;
  score: number;
  parsedRows: number;
  modalColumnCount: number;
  consistentRows: number;
  malformedRows: number;
  recognizedColumns: number;
}

export interface ColumnSuggestion {
  role: "timestamp" | "bid" | "ask" | "volume";
  columnName: string;
  columnIndex: number;
  confidence: number;
  matchedAlias: string;
  selected: boolean;
}

export interface TimestampFormatSuggestion {
  format: string;
  matchingRows: number;
  testedRows: number;
  score: number;
}

export interface DecimalSeparatorSuggestion {
  separator: string;
  matchingValues: number;
  testedValues: number;
  score: number;
}

export interface CsvInspectionReport {
  schemaVersion: number;
  contract: string;
  input: string;
  inputBytes: number;
  sampledBytes: number;
  sampledRows: number;
  truncated: boolean;
  bomPresent: boolean;
  selectedEncoding: string | null;
  selectedDelimiter: string | null;
  header: string[];
  encodingCandidates: EncodingCandidate[];
  delimiterCandidates: DelimiterCandidate[];
  columnSuggestions: ColumnSuggestion[];
  timestampFormatSuggestions: TimestampFormatSuggestion[];
  decimalSeparatorSuggestions: DecimalSeparatorSuggestion[];
  preview: { sourceRow: number; values: string[] }[];
  warnings: string[];
}

export interface ProfilePreflightOptions {
  maxSampleBytes: number;
  maxRows: number;
  maxIssueExamples: number;
}

export interface ProfilePreflightReport {
  schemaVersion: number;
  contract: string;
  input: string;
  profileId: string;
  inputBytes: number;
  sampledBytes: number;
  sampledRows: number;
  validRows: number;
  invalidRows: number;
  truncated: boolean;
  bomPresent: boolean;
  headerMatch: boolean;
  passed: boolean;
  earliestEpochMillis: number | null;
  latestEpochMillis: number | null;
  inferredPriceDigits: number | null;
  issueCounts: { code: string; count: number }[];
  issueExamples: { row: number; code: string; field: string | null; message: string; raw: string | null }[];
}

export interface MarketContractInference {
  symbol: string | null;
  currency: string | null;
  inferredDigits: number | null;
  recognitionRule: string | null;
  sampledRows: number;
  sampledBytes: number;
  symbolSpecId: string | null;
  symbolSpecPath: string | null;
}

export interface ProfileSaveResult {
  template: TemplateSummary;
  preflight: ProfilePreflightReport;
}

export interface SaveCustomProfileRequest {
  input: string;
  digits: number;
  profile: CsvProfile;
  label: string | null;
  preflightOptions: ProfilePreflightOptions | null;
  // Overwrite a custom profile that already has the id (refused otherwise).
  replace?: boolean;
}

export interface DuplicateCustomProfileRequest {
  sourceId: string;
  newId: string;
  label: string | null;
}

export interface ImportCustomProfileRequest {
  source: string;
  input: string;
  digits: number;
  label: string | null;
  preflightOptions: ProfilePreflightOptions | null;
  // An existing custom profile of the same id is refused unless this is true.
  replace?: boolean;
}

// ---- CSV merge and split runs

export type CsvToolRunStatus = "running" | "succeeded" | "failed" | "cancelled" | "interrupted";

export interface InputIdentity {
  canonicalPath: string;
  bytes: number;
  modifiedUnixNanos: number;
  prefixBytes: number;
  prefixSha256: string;
  suffixBytes: number;
  suffixSha256: string;
}

export interface CsvMergeSpec {
  inputs: string[]; // the base file first, then the incremental files in merge order
  profile: string;
  output: string;
  overwrite?: boolean;
  hashOutput?: boolean;
  progressEveryRecords?: number;
  diskSafetyRatio?: number;
}

export type CsvMergeStage = "preflight" | "merging" | "verifying" | "hashing" | "finalizing";

export interface CsvMergeProgress {
  stage: CsvMergeStage;
  recordsRead: number;
  recordsWritten: number;
  duplicatesRemoved: number;
  bytesRead: number;
  totalBytes: number;
  currentInput: string | null;
  elapsedMillis: number;
}

export interface CsvToolOutputReport {
  path: string;
  bytes: number;
  recordCount: number;
  firstEpochMillis: number | null;
  lastEpochMillis: number | null;
  sha256: string | null;
  verificationPassed: boolean;
}

export interface CsvMergeReport {
  schemaVersion: number;
  contract: string;
  engine: string;
  engineVersion: string;
  status: string;
  startedUnixMillis: number;
  finishedUnixMillis: number;
  durationMillis: number;
  profile: string;
  profileId: string;
  profileSha256: string;
  inputs: { path: string; bytes: number; recordCount: number; firstEpochMillis: number | null; lastEpochMillis: number | null }[];
  inputBytes: number;
  inputRecords: number;
  duplicatesRemoved: number;
  output: CsvToolOutputReport;
  reportPath: string;
}

export interface CsvMergeRun {
  id: string;
  status: CsvToolRunStatus;
  spec: CsvMergeSpec;
  progress: CsvMergeProgress;
  startedUnixMillis: number;
  finishedUnixMillis: number | null;
  report: CsvMergeReport | null;
  error: string | null;
  resumable: boolean;
}

export type CsvSplitMode = "year" | "month" | "time_range";
export type CsvSplitStage = "preflight" | "splitting" | "verifying" | "finalizing";

export interface CsvSplitSpec {
  input: string;
  profile: string;
  outputDir: string;
  mode: CsvSplitMode;
  rangeStartEpochMillis?: number | null;
  rangeEndEpochMillis?: number | null;
  createYearDirectories?: boolean;
  overwrite?: boolean;
  hashOutputs?: boolean;
  progressEveryRecords?: number;
  diskSafetyRatio?: number;
}

export interface CsvSplitProgress {
  stage: CsvSplitStage;
  recordsRead: number;
  recordsWritten: number;
  recordsSkipped: number;
  bytesRead: number;
  totalBytes: number;
  completedPartitions: number;
  totalPartitions: number;
  currentPartition: string | null;
  currentOutput: string | null;
  elapsedMillis: number;
}

export interface CsvSplitPreflightOutput {
  partitionKey: string;
  startEpochMillis: number;
  endEpochMillis: number;
  path: string;
}

export interface CsvSplitPreview {
  profileId: string;
  profileSha256: string;
  inputIdentity: InputIdentity;
  inputBytes: number;
  sourceFirstEpochMillis: number;
  sourceLastEpochMillis: number;
  selectedStartEpochMillis: number;
  selectedEndEpochMillis: number;
  estimatedOutputBytes: number;
  outputDir: string;
  reportPath: string;
  outputs: CsvSplitPreflightOutput[];
}

export interface CsvSplitOutputReport extends CsvToolOutputReport {
  partitionKey: string;
  startEpochMillis: number;
  endEpochMillis: number;
}

export interface CsvSplitReport {
  schemaVersion: number;
  contract: string;
  engineVersion: string;
  status: string;
  startedUnixMillis: number;
  finishedUnixMillis: number;
  durationMillis: number;
  resumed: boolean;
  input: string;
  inputIdentity: InputIdentity;
  inputBytes: number;
  inputRecordsRead: number;
  selectedRecords: number;
  skippedRecords: number;
  sourceFullyScanned: boolean;
  profile: string;
  profileId: string;
  profileSha256: string;
  mode: CsvSplitMode;
  selectedStartEpochMillis: number;
  selectedEndEpochMillis: number;
  outputDir: string;
  outputs: CsvSplitOutputReport[];
  reportPath: string;
}

export interface CsvSplitRun {
  id: string;
  status: CsvToolRunStatus;
  spec: CsvSplitSpec;
  progress: CsvSplitProgress;
  startedUnixMillis: number;
  finishedUnixMillis: number | null;
  report: CsvSplitReport | null;
  error: string | null;
  resumable: boolean;
}

export type CsvMergeEvent =
  | { type: "state"; run: CsvMergeRun }
  | { type: "progress"; runId: string; progress: CsvMergeProgress }
  | { type: "terminal"; run: CsvMergeRun };

export type CsvSplitEvent =
  | { type: "state"; run: CsvSplitRun }
  | { type: "progress"; runId: string; progress: CsvSplitProgress }
  | { type: "terminal"; run: CsvSplitRun };

// ---- updates

export interface UpdateCheckRequest {
  manifestUrl?: string;
  channel?: string;
}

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
  latestVersion: string | null;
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
  downloadedAtMs: number;
  signature: string | null;
}

export interface UpdateInstallResult {
  handoffId: string;
  version: string;
  helperPid: number;
  state: string;
}

export interface UpdateProgress {
  version: string;
  downloadedBytes: number;
  totalBytes: number | null;
  percent: number | null;
  done: boolean;
  error: string | null;
}
