// The job records as the job commands and notifications answer them, as far as the job
// pages read them.

export type JobStatus = "queued" | "running" | "succeeded" | "failed" | "cancelled" | "interrupted";
export type StartMode = "fresh" | "resume" | "restart";
export type ConversionStage = "converting" | "verifying" | "finalizing";

export interface JobRecord {
  id: string;
  status: JobStatus;
  createdUnixMillis: number;
  updatedUnixMillis: number;
  startedUnixMillis?: number | null;
  finishedUnixMillis?: number | null;
  input: string;
  profile: string;
  outputDir: string;
  symbol: string;
  currency: string;
  digits: number;
  fxtTimeframes: string[];
  hstTimeframes: string[];
  validTicks: number;
  skippedRows: number;
  bytesRead: number;
  inputBytes: number;
  lastError?: string | null;
  reportPath?: string | null;
  checkpointPath?: string | null;
  resumable: boolean;
  attemptCount?: number | null;
  // The stored execution settings (an object; older records may hold its JSON text).
  requestJson?: Record<string, unknown> | string | null;
}

export interface JobRuntime {
  stage: ConversionStage;
  stageCompletedBytes: number;
  stageTotalBytes: number;
  stageCompletedItems: number;
  stageTotalItems: number;
  currentOutput: string | null;
  elapsedMillis: number;
}

export interface JobEventRecord {
  sequence: number;
  jobId?: string;
  kind: string;
  createdUnixMillis: number;
  payload?: unknown;
}
