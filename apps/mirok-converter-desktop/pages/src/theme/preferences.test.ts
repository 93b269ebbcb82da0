import { describe, expect, test } from "vitest";
import {
  PREFERENCES_KEY,
  defaultUiPreferences,
  loadUiPreferences,
  saveUiPreferences,
  toggleTimeframe,
  validateUiPreferences,
} from "./preferences";

const ALL = ["M1", "M5", "M15", "M30", "H1", "H4", "D1", "W1", "MN1"];

function storage(stored: string | null, fail = false) {
  const written: string[] = [];
  return {
    written,
    getItem: (key: string) => {
      if (fail) throw new Error("refused");
      return key === PREFERENCES_KEY ? stored : null;
    },
    setItem: (_key: string, value: string) => {
      if (fail) throw new Error("full");
      written.push(value);
    },
  };
}

describe("loading the stored preferences", () => {
  test.each([
    ["nothing stored", null],
    ["null", "null"],
    ["not JSON", "{themeMode: dark"],
    ["a list", "[1,2]"],
    ["a number", "7"],
  ])("%s gives all defaults", (_name, stored) => {
    expect(loadUiPreferences(storage(stored))).toEqual(defaultUiPreferences());
  });

  test("a storage that throws gives all defaults", () => {
    expect(loadUiPreferences(storage("{}", true))).toEqual(defaultUiPreferences());
  });

  test("each bad field falls back on its own; good ones and lists are kept in canonical order", () => {
    const loaded = validateUiPreferences({
      themeMode: "blue",
      density: "compact",
      uiScalePercent: "110",
      startupWorkspace: "settings",
      defaultProfilePath: 5,
      defaultOutputDir: "",
      defaultFxtTimeframes: ["H1", "M1", "H1", "X"],
      defaultHstTimeframes: "M1",
      defaultMt5TickCsv: "yes",
      defaultHashOutputs: true,
      defaultErrorPolicy: "skip",
      defaultFxtOverflowPolicy: "SPLIT",
      autoCheckUpdates: false,
      unknownField: 1,
    });
    expect(loaded).toEqual({
      ...defaultUiPreferences(),
      density: "compact",
      defaultFxtTimeframes: ["M1", "H1"],
      defaultHstTimeframes: ALL,
      defaultHashOutputs: true,
      defaultErrorPolicy: "skip",
      autoCheckUpdates: false,
    });
    expect(validateUiPreferences({ uiScalePercent: 125, defaultHstTimeframes: [], themeMode: "system" })).toMatchObject({
      uiScalePercent: 125,
      defaultHstTimeframes: [],
      themeMode: "system",
    });
  });

  test("defaults are fresh copies", () => {
    const a = defaultUiPreferences();
    a.defaultHstTimeframes.pop();
    expect(defaultUiPreferences().defaultHstTimeframes).toEqual(ALL);
  });
});

test("saving writes the whole record and ignores a refusing storage", () => {
  const s = storage(null);
  const record = { ...defaultUiPreferences(), themeMode: "dark" as const };
  saveUiPreferences(record, s);
  expect(JSON.parse(s.written[0])).toEqual(record);
  expect(() => saveUiPreferences(record, storage(null, true))).not.toThrow();
});

test("toggling a timeframe keeps the canonical order; the last one off leaves an empty list", () => {
  expect(toggleTimeframe(["H1"], "M5")).toEqual(["M5", "H1"]);
  expect(toggleTimeframe(["M5", "H1"], "M5")).toEqual(["H1"]);
  expect(toggleTimeframe(["M1"], "M1")).toEqual([]);
});
