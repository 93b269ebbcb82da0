// Records the workbench and the new-job dialog read and send, as the program writes them.
export const timeframes = ["M1", "M5", "M15", "M30", "H1", "H4", "D1", "W1", "MN1"] as const;
export type Timeframe = (typeof timeframes)[number];

export interface TemplateSummary {
  id: string;
  label: string;
  path: string;
  encoding: string;
  builtIn: boolean;
  loadError?: string;
}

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
  mode: "source_bid_ask" | "fixed" | "source_plus_markup";
  fixedPoints: number;
  markupPoints: number;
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

export interface NewJobPreferences {
  defaultProfilePath: string;
  defaultOutputDir: string;
  defaultFxtTimeframes: Timeframe[];
  defaultHstTimeframes: Timeframe[];
  defaultMt5TickCsv: boolean;
  defaultMt5BarCsv: boolean;
  defaultHashOutputs: boolean;
  defaultOverwrite: boolean;
  defaultErrorPolicy: "stop" | "skip";
  defaultFxtOverflowPolicy: "single" | "split" | "error";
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
