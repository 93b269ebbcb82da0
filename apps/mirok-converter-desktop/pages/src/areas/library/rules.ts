import type { BuiltinTemplates, JobRecord, TemplateSummary } from "../../bridge/records";

// A profile saved or changed: custom entries with its id are replaced, at the end.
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

export function matchesSearch(entry: TemplateSummary, search: string): boolean {
  const needle = search.trim().toLocaleLowerCase();
  if (!needle) return true;
  return entry.label.toLocaleLowerCase().includes(needle) || entry.id.toLocaleLowerCase().includes(needle);
}

// Keeps the selection while its entry exists; else the default, else the first entry.
export function resolveSelection(catalogue: TemplateSummary[], selected: string, defaultPath: string): string {
  const has = (path: string) => path !== "" && catalogue.some((e) => e.path === path);
  if (has(selected)) return selected;
  if (has(defaultPath)) return defaultPath;
  return catalogue[0]?.path ?? "";
}

export function delimiterLabel(delimiter: string): string {
  switch (delimiter) {
    case ",":
      return "逗号 ,";
    case ";":
      return "分号 ;";
    case "\t":
    case "\\t":
      return "Tab";
    case "|":
      return "竖线 |";
    default:
      return delimiter;
  }
}

// The price digits box as a number: empty reads 0; anything but an integer 0–10 is refused,
// as is `null`, a box whose text the browser could not read as a number (such as "-").
export function readDigits(text: string | null): number | null {
  if (text === null) return null;
  const trimmed = text.trim();
  const value = trimmed === "" ? 0 : Number(trimmed);
  return Number.isInteger(value) && value >= 0 && value <= 10 ? value : null;
}

export function optionalLabel(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

// The id an import was refused for because a custom profile of that id exists.
export function existingProfileId(error: string): string | null {
  const match = /^custom Profile already exists: (.+)$/.exec(error);
  return match ? match[1] : null;
}

// The listed jobs that still need the profile at `path` to start, resume or restart: every
// one but a succeeded one.
export const unfinishedJobsUsing = (jobs: Pick<JobRecord, "profile" | "status">[], path: string): number =>
  jobs.filter((j) => j.profile === path && j.status !== "succeeded").length;
