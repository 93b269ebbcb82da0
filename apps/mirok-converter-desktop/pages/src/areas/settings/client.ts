// The program calls of the settings, library and update areas, until they join the one
// command client of the pages.
import { invoke, listen } from "../../bridge/host";
import type { LibraryOperations } from "../library/operations";
import type { TemplateSummary } from "../library/types";
import type { UpdateOperations } from "../update/controller";
import type { UpdateProgress } from "../update/types";
import type { SettingsOperations } from "./types";

const CSV_FILTER = { name: "CSV 行情数据", extensions: ["csv", "txt"] };
const PROFILE_FILTER = { name: "CSV Profile", extensions: ["json"] };

function single(answer: unknown): string | null {
  return typeof answer === "string" && answer !== "" ? answer : null;
}

export const settingsOperations: SettingsOperations = {
  chooseDirectory: async () => single(await invoke("plugin:dialog|open", { options: { directory: true, multiple: false } })),
  revealInFolder: async (path) => {
    await invoke("plugin:opener|reveal_item_in_dir", { paths: [path] });
  },
};

export const libraryOperations: LibraryOperations = {
  getCsvProfile: (path) => invoke("get_csv_profile", { path }),
  exportCsvProfile: async (path, destination) => {
    await invoke("export_csv_profile", { path, destination });
  },
  deleteCustomProfile: async (profileId) => {
    await invoke("delete_custom_profile", { profileId });
  },
  duplicateCustomProfile: (request) => invoke("duplicate_custom_profile", { request }),
  importCustomProfile: (request) => invoke("import_custom_profile", { request }),
  chooseProfileFile: async () =>
    single(await invoke("plugin:dialog|open", { options: { multiple: false, directory: false, filters: [PROFILE_FILTER] } })),
  chooseCsvFile: async () =>
    single(await invoke("plugin:dialog|open", { options: { multiple: false, directory: false, filters: [CSV_FILTER] } })),
  chooseProfileExportPath: async (defaultPath) =>
    single(await invoke("plugin:dialog|save", { options: { defaultPath, filters: [PROFILE_FILTER] } })),
  confirm: async (message) =>
    (await invoke("plugin:dialog|message", { message, kind: "warning", buttons: "OkCancel" })) === true,
};

export const updateOperations: UpdateOperations = {
  checkUpdate: () => invoke("converter_check_update", { request: { channel: "stable" } }),
  downloadUpdate: (pkg) => invoke("converter_download_update", { package: pkg }),
  installUpdate: (downloaded) => invoke("converter_install_update", { downloaded }),
  finishUpdateExit: async (handoffId) => {
    await invoke("converter_finish_update_exit", { handoffId });
  },
};

export function onUpdateProgress(handler: (progress: UpdateProgress) => void): Promise<() => void> {
  return listen<UpdateProgress>("mirok-converter-update-progress", (e) => handler(e.payload));
}

export async function loadProfileCatalogue(): Promise<TemplateSummary[]> {
  const [builtin, custom] = await Promise.all([
    invoke<{ csvProfiles: TemplateSummary[] }>("builtin_templates"),
    invoke<TemplateSummary[]>("list_custom_profiles"),
  ]);
  return [...builtin.csvProfiles, ...custom];
}

export async function countRunningTasks(): Promise<number> {
  const [jobs, merge, split] = await Promise.all([
    invoke<{ status: string }[]>("list_jobs", { limit: 500 }),
    invoke<{ status: string } | null>("current_csv_merge"),
    invoke<{ status: string } | null>("current_csv_split"),
  ]);
  return jobs.filter((j) => j.status === "running").length + (merge?.status === "running" ? 1 : 0) + (split?.status === "running" ? 1 : 0);
}
