// The commands of the new-job dialog and the profile wizard. Their answers stay in the
// dialog and the wizard (each opening starts afresh), so the slice holds no fields.
import type {
  CsvInspectionReport,
  CsvProfile,
  MarketContractInference,
  ProfilePreflightReport,
  ProfileSaveResult,
} from "../../bridge";
import type { SliceCreator } from "../../store/types";

export interface NewJobSlice {
  inferMarketContract(input: string, profile: string): Promise<MarketContractInference>;
  inspectCsv(input: string): Promise<CsvInspectionReport>;
  preflightProfile(input: string, profile: CsvProfile, digits: number): Promise<ProfilePreflightReport>;
  // Saves the wizard's profile; `replace` only after the user agreed to overwrite one with
  // the same id.
  saveCustomProfile(
    input: string,
    profile: CsvProfile,
    digits: number,
    label: string,
    replace: boolean,
  ): Promise<ProfileSaveResult>;
}

export const createNewJobSlice: SliceCreator<NewJobSlice> = (_set, _get, { client }) => ({
  inferMarketContract: (input, profile) => client.inferMarketContract(input, profile),
  inspectCsv: (input) => client.inspectCsv(input),
  preflightProfile: (input, profile, digits) => client.preflightProfile(input, profile, digits),
  saveCustomProfile: (input, profile, digits, label, replace) =>
    client.saveCustomProfile(input, profile, digits, label, replace),
});
