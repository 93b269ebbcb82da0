import { invoke } from "./host";

export interface AppInfo {
  name: string;
  version: string;
  databasePath: string;
  maxConcurrency: number;
}

export function getAppInfo(): Promise<AppInfo> {
  return invoke<AppInfo>("app_info");
}
