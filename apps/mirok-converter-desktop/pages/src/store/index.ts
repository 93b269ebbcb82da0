export { appStore, createAppStore, useStore, type AppStore } from "./store";
export type { AppState } from "./types";
export * from "./selectors";
export { startShell } from "./routing";
export { latestRequest, type LatestRequest, type Ticket } from "./latest";
