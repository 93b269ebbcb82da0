// Records the wizard reads and sends, as the program writes them.
export type ColumnRole = "timestamp" | "bid" | "ask" | "volume";

export interface CsvProfile {
  profileVersion: number;
  id: string;
  encoding: string;
  bom: boolean;
  delimiter: string;
  header: string[];
  mapping: Record<ColumnRole, string>;
  timestampFormat: string;
  sourceTimezone: string;
  daylightSavingTime: boolean;
  ordering: string;
  decimalSeparator: string;
  notes: string[];
}

export interface CsvInspectionReport {
  inputBytes: number;
  sampledBytes: number;
  sampledRows: number;
  truncated: boolean;
  bomPresent: boolean;
  selectedEncoding: string | null;
  selectedDelimiter: string | null;
  header: string[];
  encodingCandidates: { encoding: string; score: number; valid: boolean }[];
  delimiterCandidates: { delimiter: string; modalColumnCount: number }[];
  columnSuggestions: { role: ColumnRole; columnName: string; selected: boolean }[];
  timestampFormatSuggestions: { format: string }[];
  decimalSeparatorSuggestions: { separator: string }[];
  preview: { sourceRow: number; values: string[] }[];
  warnings: string[];
}

export interface ProfilePreflightReport {
  passed: boolean;
  sampledRows: number;
  validRows: number;
  invalidRows: number;
  truncated: boolean;
  issueCounts: { code: string; count: number }[];
}
