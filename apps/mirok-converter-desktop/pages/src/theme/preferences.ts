// The user's page-side preferences: the one record the pages persist themselves, in the web
// view's local storage. Loading checks every field on its own, so one bad field falls back to
// its default and a bad record never stops the interface.
import type { ErrorPolicy, FxtOverflowPolicy, Timeframe } from "../bridge";

export const PREFERENCES_KEY = "mirok-converter-preferences-v1";

export type ThemeMode = "light" | "dark" | "system";
export type Density = "comfortable" | "compact";
export type UiScalePercent = 90 | 100 | 110 | 125;
export type StartupWorkspace = "convert" | "split" | "merge";

export interface UiPreferences {
  themeMode: ThemeMode;
  density: Density;
  uiScalePercent: UiScalePercent;
  startupWorkspace: StartupWorkspace;
  defaultProfilePath: string;
  defaultOutputDir: string;
  defaultFxtTimeframes: Timeframe[];
  defaultHstTimeframes: Timeframe[];
  defaultMt5TickCsv: boolean;
  defaultMt5BarCsv: boolean;
  defaultHashOutputs: boolean;
  defaultOverwrite: boolean;
  defaultErrorPolicy: ErrorPolicy;
  defaultFxtOverflowPolicy: FxtOverflowPolicy;
  autoCheckUpdates: boolean;
}

export const TIMEFRAMES: readonly Timeframe[] = ["M1", "M5", "M15", "M30", "H1", "H4", "D1", "W1", "MN1"];
export const UI_SCALES: readonly UiScalePercent[] = [90, 100, 110, 125];

export function defaultUiPreferences(): UiPreferences {
  return {
    themeMode: "light",
    density: "comfortable",
    uiScalePercent: 100,
    startupWorkspace: "convert",
    defaultProfilePath: "",
    defaultOutputDir: "",
    defaultFxtTimeframes: ["M1"],
    defaultHstTimeframes: [...TIMEFRAMES],
    defaultMt5TickCsv: false,
    defaultMt5BarCsv: false,
    defaultHashOutputs: false,
    defaultOverwrite: false,
    defaultErrorPolicy: "stop",
    defaultFxtOverflowPolicy: "single",
    autoCheckUpdates: true,
  };
}

const oneOf = <T>(accepted: readonly T[], value: unknown, fallback: T): T =>
  accepted.includes(value as T) ? (value as T) : fallback;
const text = (value: unknown) => (typeof value === "string" ? value : "");
const flag = (value: unknown, fallback: boolean) => (typeof value === "boolean" ? value : fallback);

// The accepted timeframe names of a stored list, each once, in canonical order; a value that
// is not a list gives the default.
function timeframes(value: unknown, fallback: readonly Timeframe[]): Timeframe[] {
  if (!Array.isArray(value)) return [...fallback];
  return TIMEFRAMES.filter((name) => value.includes(name));
}

// Builds a record field by field from whatever was stored; fields it does not know are dropped.
export function validateUiPreferences(stored: unknown): UiPreferences {
  const d = defaultUiPreferences();
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return d;
  const s = stored as Record<string, unknown>;
  return {
    themeMode: oneOf(["light", "dark", "system"], s.themeMode, d.themeMode),
    density: oneOf(["comfortable", "compact"], s.density, d.density),
    uiScalePercent: oneOf(UI_SCALES, s.uiScalePercent, d.uiScalePercent),
    startupWorkspace: oneOf(["convert", "split", "merge"], s.startupWorkspace, d.startupWorkspace),
    defaultProfilePath: text(s.defaultProfilePath),
    defaultOutputDir: text(s.defaultOutputDir),
    defaultFxtTimeframes: timeframes(s.defaultFxtTimeframes, d.defaultFxtTimeframes),
    defaultHstTimeframes: timeframes(s.defaultHstTimeframes, d.defaultHstTimeframes),
    defaultMt5TickCsv: flag(s.defaultMt5TickCsv, d.defaultMt5TickCsv),
    defaultMt5BarCsv: flag(s.defaultMt5BarCsv, d.defaultMt5BarCsv),
    defaultHashOutputs: flag(s.defaultHashOutputs, d.defaultHashOutputs),
    defaultOverwrite: flag(s.defaultOverwrite, d.defaultOverwrite),
    defaultErrorPolicy: oneOf(["stop", "skip"], s.defaultErrorPolicy, d.defaultErrorPolicy),
    defaultFxtOverflowPolicy: oneOf(["single", "error", "split"], s.defaultFxtOverflowPolicy, d.defaultFxtOverflowPolicy),
    autoCheckUpdates: flag(s.autoCheckUpdates, d.autoCheckUpdates),
  };
}

type Storage = Pick<globalThis.Storage, "getItem" | "setItem">;

export function loadUiPreferences(storage: Storage | undefined = globalThis.localStorage): UiPreferences {
  try {
    return validateUiPreferences(JSON.parse(storage?.getItem(PREFERENCES_KEY) ?? "{}"));
  } catch {
    return defaultUiPreferences();
  }
}

// A refused or full storage is ignored: the change still applies while the program runs.
export function saveUiPreferences(preferences: UiPreferences, storage: Storage | undefined = globalThis.localStorage): void {
  try {
    storage?.setItem(PREFERENCES_KEY, JSON.stringify(preferences));
  } catch {
    // ignored on purpose
  }
}

// The toggled timeframe added or removed, the list kept in canonical order.
export function toggleTimeframe(list: readonly Timeframe[], name: Timeframe): Timeframe[] {
  const set = new Set(list);
  if (set.has(name)) set.delete(name);
  else set.add(name);
  return TIMEFRAMES.filter((t) => set.has(t));
}

export const resolveDark = (themeMode: ThemeMode, systemDark: boolean) =>
  themeMode === "dark" || (themeMode === "system" && systemDark);
