// The one store's state: every slice's fields and actions together. Each slice is declared
// beside its creator; this file only joins them.
import type { StoreApi } from "zustand/vanilla";
import type { JobsSlice } from "../areas/jobs/slice";
import type { ShellSlice } from "../areas/shell/slice";
import type { MergeSlice } from "../areas/merge/slice";
import type { SplitSlice } from "../areas/split/slice";
import type { SettingsSlice } from "../areas/settings/slice";
import type { UpdateSlice } from "../areas/update/slice";
import type { LibrarySlice } from "../areas/library/slice";
import type { WorkspaceSlice } from "../areas/workspace/slice";
import type { StoreDeps } from "./deps";

export type AppState = JobsSlice & ShellSlice & MergeSlice & SplitSlice & SettingsSlice & UpdateSlice & LibrarySlice & WorkspaceSlice;

export type SetState = StoreApi<AppState>["setState"];
export type GetState = StoreApi<AppState>["getState"];

// A slice creator: its part of the initial state and its actions.
export type SliceCreator<S> = (set: SetState, get: GetState, deps: StoreDeps) => S;
