// The records the wizard reads and sends. The helpers take only the fields they read, so
// a full report from the program and a small table row in a test both fit.
import type { CsvInspectionReport, ProfilePreflightReport } from "../../bridge";

export type { CsvProfile } from "../../bridge";
export type ColumnRole = "timestamp" | "bid" | "ask" | "volume";

export interface InspectionFields
  extends Pick<
    CsvInspectionReport,
    | "inputBytes"
    | "sampledRows"
    | "truncated"
    | "bomPresent"
    | "selectedEncoding"
    | "selectedDelimiter"
    | "header"
    | "preview"
    | "warnings"
  > {
  encodingCandidates: { encoding: string; score: number; valid: boolean }[];
  delimiterCandidates: { delimiter: string; modalColumnCount: number }[];
  columnSuggestions: { role: ColumnRole; columnName: string; selected: boolean }[];
  timestampFormatSuggestions: { format: string }[];
  decimalSeparatorSuggestions: { separator: string }[];
}

export type PreflightFields = Pick<
  ProfilePreflightReport,
  "passed" | "sampledRows" | "validRows" | "invalidRows" | "truncated" | "issueCounts"
>;
