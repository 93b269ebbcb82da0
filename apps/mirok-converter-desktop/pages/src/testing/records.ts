// Small records for the page tests.
import type { JobRecord } from "../bridge";

export function job(id: string, over: Partial<JobRecord> = {}): JobRecord {
  return {
    id,
    status: "queued",
    createdUnixMillis: 0,
    updatedUnixMillis: 0,
    startedUnixMillis: null,
    finishedUnixMillis: null,
    input: `/data/${id}.csv`,
    profile: "/p.json",
    outputDir: "/out",
    symbol: "EURUSD",
    currency: "USD",
    digits: 5,
    fxtTimeframes: ["M1"],
    hstTimeframes: ["M1"],
    validTicks: 0,
    skippedRows: 0,
    bytesRead: 0,
    inputBytes: 100,
    lastError: null,
    reportPath: null,
    checkpointPath: null,
    resumable: false,
    attemptCount: 0,
    requestJson: {},
    ...over,
  };
}
