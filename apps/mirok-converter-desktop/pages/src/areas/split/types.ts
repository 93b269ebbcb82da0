// The split records as the program writes them. Kept beside the page until the shared
// contract carries them.
export type CsvToolRunStatus = "running" | "succeeded" | "failed" | "cancelled" | "interrupted";
export type CsvSplitMode = "year" | "month" | "time_range";

export interface CsvSplitSpec {
  input: string;
  profile: string;
  outputDir: string;
  mode: CsvSplitMode;
  rangeStartEpochMillis: number | null;
  rangeEndEpochMillis: number | null;
  createYearDirectories: boolean;
  overwrite: boolean;
  hashOutputs: boolean;
  progressEveryRecords: number;
  diskSafetyRatio: number;
}

export interface CsvSplitProgress {
  stage: string;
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

export interface CsvSplitReportOutput {
  partitionKey: string;
  path: string;
  recordCount: number;
  bytes: number;
  sha256?: string | null;
}

export interface CsvSplitReport {
  outputDir: string;
  selectedRecords: number;
  outputs: CsvSplitReportOutput[];
  reportPath: string;
}

export interface CsvSplitRun {
  id: string;
  status: CsvToolRunStatus;
  spec: CsvSplitSpec;
  progress: CsvSplitProgress | null;
  report: CsvSplitReport | null;
  error: string | null;
  resumable: boolean;
  startedUnixMillis: number | null;
  finishedUnixMillis: number | null;
}

export interface CsvSplitPreview {
  outputs: { partitionKey: string; path: string }[];
  estimatedOutputBytes: number;
}

export interface TemplateSummary {
  id: string;
  label: string;
  path: string;
  encoding: string;
  builtIn: boolean;
}
