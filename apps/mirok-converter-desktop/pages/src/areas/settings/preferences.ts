// The stored preferences record, read with the per-field fallbacks, and the document's
// appearance applied from it. Stands in until the shell's own preferences slice holds it.
import { TIMEFRAMES } from "./timeframes";
import type { UiPreferences } from "./types";

export const PREFERENCES_KEY = "mirok-converter-preferences-v1";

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

export function loadUiPreferences(): UiPreferences {
  const d = defaultUiPreferences();
  let stored: Record<string, unknown>;
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(PREFERENCES_KEY) ?? "{}");
    if (parsed === null || typeof parsed !== "object") return d;
    stored = parsed as Record<string, unknown>;
  } catch {
    return d;
  }
  const oneOf = <T>(v: unknown, allowed: readonly T[], fallback: T): T => (allowed.includes(v as T) ? (v as T) : fallback);
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const bool = (v: unknown, fallback: boolean) => (typeof v === "boolean" ? v : fallback);
  const frames = (v: unknown, fallback: UiPreferences["defaultFxtTimeframes"]) =>
    Array.isArray(v) ? TIMEFRAMES.filter((tf) => v.includes(tf)) : [...fallback];
  return {
    themeMode: oneOf(stored.themeMode, ["light", "dark", "system"] as const, d.themeMode),
    density: oneOf(stored.density, ["comfortable", "compact"] as const, d.density),
    uiScalePercent: oneOf(stored.uiScalePercent, [90, 100, 110, 125] as const, d.uiScalePercent),
    startupWorkspace: oneOf(stored.startupWorkspace, ["convert", "split", "merge"] as const, d.startupWorkspace),
    defaultProfilePath: text(stored.defaultProfilePath),
    defaultOutputDir: text(stored.defaultOutputDir),
    defaultFxtTimeframes: frames(stored.defaultFxtTimeframes, d.defaultFxtTimeframes),
    defaultHstTimeframes: frames(stored.defaultHstTimeframes, d.defaultHstTimeframes),
    defaultMt5TickCsv: bool(stored.defaultMt5TickCsv, d.defaultMt5TickCsv),
    defaultMt5BarCsv: bool(stored.defaultMt5BarCsv, d.defaultMt5BarCsv),
    defaultHashOutputs: bool(stored.defaultHashOutputs, d.defaultHashOutputs),
    defaultOverwrite: bool(stored.defaultOverwrite, d.defaultOverwrite),
    defaultErrorPolicy: oneOf(stored.defaultErrorPolicy, ["stop", "skip"] as const, d.defaultErrorPolicy),
    defaultFxtOverflowPolicy: oneOf(stored.defaultFxtOverflowPolicy, ["single", "error", "split"] as const, d.defaultFxtOverflowPolicy),
    autoCheckUpdates: bool(stored.autoCheckUpdates, d.autoCheckUpdates),
  };
}

export function saveUiPreferences(preferences: UiPreferences) {
  try {
    localStorage.setItem(PREFERENCES_KEY, JSON.stringify(preferences));
  } catch {
    // Storage full or refused: the change still holds for this run.
  }
}

export function applyAppearance(dark: boolean, p: UiPreferences) {
  const root = document.documentElement;
  root.setAttribute("data-theme", dark ? "dark" : "light");
  root.setAttribute("data-density", p.density);
  root.style.colorScheme = dark ? "dark" : "light";
  root.style.zoom = String(p.uiScalePercent / 100);
  document.querySelector('meta[name="theme-color"]')?.setAttribute("content", dark ? "#11161c" : "#f5f7fa");
}
