// The records the workbench and the new-job dialog read, and the request the dialog always
// sends in full (the bridge's request type leaves every setting optional).
import type { FxtHeaderProperties, Timeframe } from "../../bridge";
import type { FxtSpreadSettings } from "../fxt";
import type { UiPreferences } from "../../theme/preferences";

export { TIMEFRAMES as timeframes } from "../../theme/preferences";
export type {
  BuiltinTemplates,
  FxtHeaderProperties,
  MarketContractInference,
  ProfilePreflightReport,
  SymbolSpecEntry,
  TemplateSummary,
  Timeframe,
} from "../../bridge";

export type NewJobPreferences = Pick<
  UiPreferences,
  | "defaultProfilePath"
  | "defaultOutputDir"
  | "defaultFxtTimeframes"
  | "defaultHstTimeframes"
  | "defaultMt5TickCsv"
  | "defaultMt5BarCsv"
  | "defaultHashOutputs"
  | "defaultOverwrite"
  | "defaultErrorPolicy"
  | "defaultFxtOverflowPolicy"
>;


export type { FxtSpreadSettings } from "../fxt";

export interface JobExecutionSettings {
  fxtHeader: FxtHeaderProperties;
  fxtSpread: FxtSpreadSettings;
  fxtProfileId: string | null;
  fxtProfileLabel: string;
  fxtCustomized: boolean;
  errorPolicy: "stop" | "skip";
  rejectPath: null;
  overwrite: boolean;
  fxtOverflowPolicy: "single" | "split" | "error";
  categorizedOutput: true;
  fxtLimitBytes: number;
  maxTicks: null;
  mt5TickCsv: boolean;
  mt5BarCsv: boolean;
  hashOutputs: boolean;
  verificationLevel: "strict" | "standard";
  progressEveryRecords: number;
  checkpointEveryRecords: number;
  preflightSampleBytes: number;
  diskSafetyRatio: number;
}

export interface CreateJobRequest {
  input: string;
  profile: string;
  outputDir: string;
  symbol: string;
  currency: string;
  digits: number;
  symbolSpec: string | null;
  fxtTimeframes: Timeframe[];
  hstTimeframes: Timeframe[];
  settings: JobExecutionSettings;
}
