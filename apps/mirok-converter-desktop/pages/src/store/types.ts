// The one store's state: every slice's fields and actions together. Each slice is declared
// beside its creator; this file only joins them.
import type { StoreApi } from "zustand/vanilla";
import type { JobsSlice } from "./slices/jobs";
import type { WorkspaceSlice } from "./slices/workspace";
import type { ProfilesSlice } from "./slices/profiles";
import type { MergeSlice } from "./slices/merge";
import type { SplitSlice } from "./slices/split";
import type { SettingsSlice } from "./slices/settings";
import type { UpdateSlice } from "../areas/update/slice";
import type { LibrarySlice } from "../areas/library/slice";
import type { NewJobSlice } from "../areas/workspace/slice";
import type { StoreDeps } from "./deps";

export type AppState = JobsSlice & WorkspaceSlice & ProfilesSlice & MergeSlice & SplitSlice & SettingsSlice & UpdateSlice & LibrarySlice & NewJobSlice;

export type SetState = StoreApi<AppState>["setState"];
export type GetState = StoreApi<AppState>["getState"];

// A slice creator: its part of the initial state and its actions.
export type SliceCreator<S> = (set: SetState, get: GetState, deps: StoreDeps) => S;
