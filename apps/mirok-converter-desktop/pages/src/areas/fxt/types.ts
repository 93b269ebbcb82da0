// The FXT header and spread records as the editor works on them. The spread is complete
// here; the bridge's request type lets each member be left to the program's default.

// The 27 header fields, as the bridge types them.
import type { FxtHeaderProperties } from "../../bridge";
export type { FxtHeaderProperties };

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
