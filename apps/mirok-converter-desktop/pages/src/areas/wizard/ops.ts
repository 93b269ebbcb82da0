// The wizard's commands. Routed through the one command client.
import { invoke } from "../../bridge/host";
import { inspectionOptions, preflightOptions } from "./profileProposal";
import type { CsvInspectionReport, CsvProfile, ProfilePreflightReport } from "./types";
import type { TemplateSummary } from "../workspace/types";

export const wizardOps = {
  inspectCsv: (input: string) => invoke<CsvInspectionReport>("inspect_csv", { input, options: inspectionOptions }),
  preflightProfile: (input: string, profile: CsvProfile, digits: number) =>
    invoke<ProfilePreflightReport>("preflight_profile", { input, profile, digits, options: preflightOptions }),
  saveCustomProfile: (input: string, profile: CsvProfile, digits: number, label: string, replace: boolean) =>
    invoke<{ template: TemplateSummary; preflight: ProfilePreflightReport }>("save_custom_profile", {
      request: { input, digits, profile, label, preflightOptions: null, replace },
    }),
};
