// The one store of the pages (zustand). Components read it with `useStore(selector)` and call
// its actions; nothing else holds page-wide state.
import { useStore as useZustandStore } from "zustand";
import { createStore, type StoreApi } from "zustand/vanilla";
import { createLibrarySlice } from "../areas/library/slice";
import { createUpdateSlice } from "../areas/update/slice";
import { createWorkspaceSlice } from "../areas/workspace/slice";
import { defaultDeps, type StoreDeps } from "./deps";
import { createJobsSlice } from "../areas/jobs/slice";
import { createMergeSlice } from "../areas/merge/slice";
import { createSettingsSlice } from "../areas/settings/slice";
import { createSplitSlice } from "../areas/split/slice";
import { createShellSlice } from "../areas/shell/slice";
import type { AppState } from "./types";

export type AppStore = StoreApi<AppState>;

// A fresh store; tests pass fakes for the command client, the clock or the document.
export function createAppStore(overrides: Partial<StoreDeps> = {}): AppStore {
  const deps = { ...defaultDeps(), ...overrides };
  return createStore<AppState>()((set, get) => {
    const state: AppState = {
      ...createJobsSlice(set, get, deps),
      ...createShellSlice(set, get, deps),
      ...createMergeSlice(set, get, deps),
      ...createSplitSlice(set, get, deps),
      ...createSettingsSlice(set, get, deps),
      ...createUpdateSlice(set, get, deps),
      ...createLibrarySlice(set, get, deps),
      ...createWorkspaceSlice(set, get, deps),
    };
    // The first workspace is the one the preferences name.
    state.workspace = state.preferences.startupWorkspace;
    return state;
  });
}

// The window's store.
export const appStore: AppStore = createAppStore();

export function useStore<T>(selector: (state: AppState) => T): T {
  return useZustandStore(appStore, selector);
}
