import type { CsvToolRunStatus } from "../split/types";

// The merge records as the program writes them. Kept beside the page until the shared
// contract carries them.
export interface CsvMergeSpec {
  inputs: string[];
  profile: string;
  output: string;
  overwrite: boolean;
  hashOutput: boolean;
  progressEveryRecords: number;
  diskSafetyRatio: number;
}

export interface CsvMergeProgress {
  stage: string;
  recordsRead: number;
  recordsWritten: number;
  duplicatesRemoved: number;
  bytesRead: number;
  totalBytes: number;
  currentInput: string | null;
  elapsedMillis: number;
}

export interface CsvMergeReport {
  duplicatesRemoved: number;
  output: { path: string; recordCount: number; bytes: number; sha256?: string | null };
  reportPath: string;
}

export interface CsvMergeRun {
  id: string;
  status: CsvToolRunStatus;
  spec: CsvMergeSpec;
  progress: CsvMergeProgress | null;
  report: CsvMergeReport | null;
  error: string | null;
  resumable: boolean;
  startedUnixMillis: number | null;
  finishedUnixMillis: number | null;
}
