// The new-job dialog: whether it is open and with which input, its create, and the commands
// of the dialog and the profile wizard. Their answers stay in the dialog and the wizard (each
// opening starts afresh).
import type {
  CreateJobRequest,
  CsvInspectionReport,
  CsvProfile,
  JobRecord,
  MarketContractInference,
  ProfilePreflightReport,
  ProfileSaveResult,
} from "../../bridge";
import type { SliceCreator } from "../../store/types";
import { createdJobNotice } from "./texts";

const HEADER_CHECK_OPTIONS = { maxSampleBytes: 65536, maxRows: 1, maxIssueExamples: 4 };

export interface WorkspaceSlice {
  newJobOpen: boolean;
  newJobInput: string;
  openNewJob(input?: string): void;
  closeNewJob(): void;
  // The workbench's "choose CSV": a chosen file opens the new-job dialog with it.
  chooseCsvForNewJob(): Promise<void>;
  // The new-job dialog's create: rejects with the command's rejection, which the dialog shows.
  createJob(request: CreateJobRequest, start: boolean): Promise<JobRecord>;
  inferMarketContract(input: string, profile: string): Promise<MarketContractInference>;
  // The profile file at `profile` read against the first lines of `input`.
  checkProfileHeader(input: string, profile: string): Promise<ProfilePreflightReport>;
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

export const createWorkspaceSlice: SliceCreator<WorkspaceSlice> = (set, get, { client }) => ({
  newJobOpen: false,
  newJobInput: "",
  openNewJob: (input = "") => set({ workspace: "convert", newJobInput: input, newJobOpen: true }),
  closeNewJob: () => set({ newJobOpen: false, newJobInput: "" }),

  async chooseCsvForNewJob() {
    set({ errorText: null });
    try {
      const path = await client.chooseCsvFile();
      if (path) get().openNewJob(path);
    } catch (e) {
      get().showError(e);
    }
  },

  async createJob(request, start) {
    set({ errorText: null });
    const job = await client.createJob(request);
    get().upsertJobRecord(job);
    set({ selectedJobId: job.id, newJobOpen: false, newJobInput: "", noticeText: createdJobNotice(job.id) });
    if (start) await get().startJob(job.id, "fresh");
    return job;
  },

  inferMarketContract: (input, profile) => client.inferMarketContract(input, profile),
  // The header and the BOM are all it looks at; the digits are any the check accepts.
  checkProfileHeader: async (input, profile) =>
    client.preflightProfile(input, await client.getCsvProfile(profile), 10, HEADER_CHECK_OPTIONS),
  inspectCsv: (input) => client.inspectCsv(input),
  preflightProfile: (input, profile, digits) => client.preflightProfile(input, profile, digits),
  saveCustomProfile: (input, profile, digits, label, replace) =>
    client.saveCustomProfile(input, profile, digits, label, replace),
});
