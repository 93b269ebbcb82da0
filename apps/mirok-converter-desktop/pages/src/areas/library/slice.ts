// The profile catalogue (built-in profiles first, then the custom ones, and the symbol
// specifications) and the profile library's actions: each runs one profile command, keeps the
// catalogue and the default profile in step and reports through the shell's notice and error
// bars. Each answers what the section needs to go on (the entry to select, or whether anything
// changed); a failure is shown and answers null or false.
import { rejectionText, type BuiltinTemplates, type TemplateSummary } from "../../bridge";
import type { SliceCreator } from "../../store/types";
import { existingProfileId, optionalLabel, unfinishedJobsUsing, withProfile, withoutProfile } from "./rules";
import { libraryTexts as t } from "./texts";

export interface ImportFields {
  source: string;
  input: string;
  digits: number;
  label: string;
}

export interface LibrarySlice {
  templates: BuiltinTemplates;
  // A profile saved or changed: custom entries with its id are replaced, at the end.
  upsertProfile(summary: TemplateSummary): void;
  // A profile deleted: every entry with that id goes.
  removeProfile(profileId: string): void;
  exportProfile(entry: TemplateSummary): Promise<void>;
  deleteProfile(entry: TemplateSummary): Promise<boolean>;
  duplicateProfile(entry: TemplateSummary, newId: string, label: string): Promise<TemplateSummary | null>;
  importProfile(fields: ImportFields): Promise<TemplateSummary | null>;
}

export const createLibrarySlice: SliceCreator<LibrarySlice> = (set, get, { client }) => ({
  templates: { csvProfiles: [], symbolSpecs: [] },
  upsertProfile: (summary) => set((s) => ({ templates: withProfile(s.templates, summary) })),
  removeProfile: (profileId) => set((s) => ({ templates: withoutProfile(s.templates, profileId) })),

  exportProfile: async (entry) => {
    try {
      const destination = await client.chooseProfileExportPath(`${entry.id}.json`);
      if (!destination) return;
      await client.exportCsvProfile(entry.path, destination);
      get().setNoticeText(t.exported(destination));
    } catch (reason) {
      get().showError(reason);
    }
  },

  deleteProfile: async (entry) => {
    try {
      const users = unfinishedJobsUsing(get().jobs, entry.path);
      if (!(await client.confirmMessage(t.confirmDelete(entry.label, users)))) return false;
      await client.deleteCustomProfile(entry.id);
      if (entry.path === get().preferences.defaultProfilePath) get().changePreferences({ defaultProfilePath: "" });
      get().removeProfile(entry.id);
      get().setNoticeText(t.deleted(entry.label));
      return true;
    } catch (reason) {
      get().showError(reason);
      return false;
    }
  },

  duplicateProfile: async (entry, newId, label) => {
    const id = newId.trim();
    if (!id) {
      get().setErrorText(t.newIdMissing);
      return null;
    }
    try {
      const summary = await client.duplicateCustomProfile(entry.id, id, optionalLabel(label));
      get().upsertProfile(summary);
      get().setNoticeText(t.duplicated(summary.label));
      return summary;
    } catch (reason) {
      get().showError(reason);
      return null;
    }
  },

  importProfile: async ({ source, input, digits, label }) => {
    try {
      let answer;
      try {
        answer = await client.importCustomProfile(source, input, digits, optionalLabel(label));
      } catch (reason) {
        // A custom profile of that id is replaced only when the user says so.
        const id = existingProfileId(rejectionText(reason));
        if (id === null) throw reason;
        if (!(await client.confirmMessage(t.confirmReplace(id)))) return null;
        answer = await client.importCustomProfile(source, input, digits, optionalLabel(label), true);
      }
      get().upsertProfile(answer.template);
      get().setNoticeText(t.imported(answer.template.label));
      return answer.template;
    } catch (reason) {
      get().showError(reason);
      return null;
    }
  },
});
