// The profile catalogue: built-in profiles first, then the custom ones, and the symbol
// specifications.
import type { BuiltinTemplates, TemplateSummary } from "../../bridge";
import type { SliceCreator } from "../types";

export interface ProfilesSlice {
  templates: BuiltinTemplates;
  // A profile saved or changed: custom entries with its id are replaced, at the end.
  upsertProfile(summary: TemplateSummary): void;
  // A profile deleted: every entry with that id goes.
  removeProfile(profileId: string): void;
}

export function withProfile(templates: BuiltinTemplates, summary: TemplateSummary): BuiltinTemplates {
  const kept = templates.csvProfiles.filter((p) => p.builtIn || p.id !== summary.id);
  return { ...templates, csvProfiles: [...kept, summary] };
}

export function withoutProfile(templates: BuiltinTemplates, profileId: string): BuiltinTemplates {
  return { ...templates, csvProfiles: templates.csvProfiles.filter((p) => p.id !== profileId) };
}

// The profiles that may be chosen for work: a custom profile whose files could not be read
// stays in the catalogue (so it can be deleted) but is never offered.
export const workableProfiles = (templates: BuiltinTemplates): TemplateSummary[] =>
  templates.csvProfiles.filter((p) => !p.loadError);

export const createProfilesSlice: SliceCreator<ProfilesSlice> = (set) => ({
  templates: { csvProfiles: [], symbolSpecs: [] },
  upsertProfile: (summary) => set((s) => ({ templates: withProfile(s.templates, summary) })),
  removeProfile: (profileId) => set((s) => ({ templates: withoutProfile(s.templates, profileId) })),
});
