// The FXT header and spread records as the program reads and writes them (camelCase keys
// of the job request's settings and of the symbol specifications).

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

export type FxtSpreadMode = "source_bid_ask" | "fixed" | "source_plus_markup";

export interface FxtSpreadSettings {
  mode: FxtSpreadMode;
  fixedPoints: number;
  markupPoints: number;
}

// What the editor needs of the chosen symbol specification.
export interface FxtSpecSummary {
  label: string;
  assetClass: string;
}

export type FxtTab = "costs" | "contract" | "lots" | "margin";

// The environment the new-job dialog owns and the editor changes.
export interface FxtEnvironment {
  header: FxtHeaderProperties;
  spread: FxtSpreadSettings;
  customized: boolean;
}
