// The user's preferences and the system's colour scheme, followed live.
import { systemPrefersDark } from "../../theme/appearance";
import { loadUiPreferences, saveUiPreferences, type UiPreferences } from "../../theme/preferences";
import type { SliceCreator } from "../../store/types";

export interface SettingsSlice {
  preferences: UiPreferences;
  systemDark: boolean;
  // Merges the changed fields, saves the whole record and makes it current.
  changePreferences(change: Partial<UiPreferences>): void;
  setSystemDark(dark: boolean): void;
}

export const createSettingsSlice: SliceCreator<SettingsSlice> = (set, get) => ({
  preferences: loadUiPreferences(),
  systemDark: systemPrefersDark(),
  changePreferences(change) {
    const preferences = { ...get().preferences, ...change };
    saveUiPreferences(preferences);
    set({ preferences });
  },
  setSystemDark: (systemDark) => set({ systemDark }),
});
