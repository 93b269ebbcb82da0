import type { CsvProfile, ProfileSaveResult, TemplateSummary } from "./types";

export interface ImportRequest {
  source: string;
  input: string;
  digits: number;
  label: string | null;
  preflightOptions: null;
  replace?: boolean;
}

// What the library section asks of the program; each rejects with the command's text.
export interface LibraryOperations {
  getCsvProfile(path: string): Promise<CsvProfile>;
  exportCsvProfile(path: string, destination: string): Promise<void>;
  deleteCustomProfile(profileId: string): Promise<void>;
  duplicateCustomProfile(request: { sourceId: string; newId: string; label: string | null }): Promise<TemplateSummary>;
  importCustomProfile(request: ImportRequest): Promise<ProfileSaveResult>;
  chooseProfileFile(): Promise<string | null>;
  chooseCsvFile(): Promise<string | null>;
  chooseProfileExportPath(defaultPath: string): Promise<string | null>;
  // A yes/no question in a message box: true when the user agrees.
  confirm(message: string): Promise<boolean>;
}
