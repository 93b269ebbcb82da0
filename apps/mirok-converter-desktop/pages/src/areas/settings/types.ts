import type { Timeframe } from "./timeframes";

// The page-side preferences as the shell holds them.
export interface UiPreferences {
  themeMode: "light" | "dark" | "system";
  density: "comfortable" | "compact";
  uiScalePercent: 90 | 100 | 110 | 125;
  startupWorkspace: "convert" | "split" | "merge";
  defaultProfilePath: string;
  defaultOutputDir: string;
  defaultFxtTimeframes: Timeframe[];
  defaultHstTimeframes: Timeframe[];
  defaultMt5TickCsv: boolean;
  defaultMt5BarCsv: boolean;
  defaultHashOutputs: boolean;
  defaultOverwrite: boolean;
  defaultErrorPolicy: "stop" | "skip";
  defaultFxtOverflowPolicy: "single" | "error" | "split";
  autoCheckUpdates: boolean;
}

export interface AppInfo {
  name: string;
  version: string;
  databasePath: string;
  maxConcurrency: number;
}

// What the settings page asks of the program; each rejects with the call's text.
export interface SettingsOperations {
  chooseDirectory(): Promise<string | null>;
  revealInFolder(path: string): Promise<void>;
}
