// The verification card's records and figures.
import { rejectionText } from "../../bridge";
import { VERIFICATION_TEXTS as T } from "./texts";

export interface VerifiedOutput {
  format?: string;
  path?: string;
  passed?: boolean;
  recordCount?: number;
  errorCount?: number;
  warningCount?: number;
  sha256?: string | null;
}

export interface VerificationBundle {
  passed: boolean;
  totalOutputs: number;
  outputs: VerifiedOutput[];
}

export interface VerificationLoad {
  verificationPath: string;
  bundle: VerificationBundle;
}

// How a failed load reads: a command's rejection is its own text, a failure of the
// card's own checks is prefixed "Error: ".
export const failureText = (reason: unknown): string => rejectionText(reason);

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

export interface ReportReaders {
  readConversionReport: (path: string) => Promise<unknown>;
  readVerificationBundle: (path: string) => Promise<unknown>;
}

// Reads the conversion report, then the verification report it names.
export async function loadVerification(reportPath: string, readers: ReportReaders): Promise<VerificationLoad> {
  const report = await readers.readConversionReport(reportPath);
  const verificationPath = isObject(report) ? report.verificationReport : undefined;
  if (typeof verificationPath !== "string" || verificationPath === "") throw new Error(T.legacyReport);
  const value = await readers.readVerificationBundle(verificationPath);
  if (!isObject(value)) throw new Error(T.unavailable);
  const outputs = Array.isArray(value.outputs) ? (value.outputs.filter(isObject) as VerifiedOutput[]) : [];
  return {
    verificationPath,
    bundle: {
      passed: value.passed === true,
      totalOutputs: typeof value.totalOutputs === "number" ? value.totalOutputs : 0,
      outputs,
    },
  };
}

export interface VerificationSummary {
  errors: number;
  warnings: number;
  records: number;
  hashesComplete: boolean;
}

const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function summarizeVerification(bundle: VerificationBundle): VerificationSummary {
  let errors = 0;
  let warnings = 0;
  let records = 0;
  let hashed = 0;
  for (const output of bundle.outputs) {
    errors += count(output.errorCount);
    warnings += count(output.warningCount);
    records += count(output.recordCount);
    if (typeof output.sha256 === "string" && output.sha256 !== "") hashed += 1;
  }
  return { errors, warnings, records, hashesComplete: bundle.totalOutputs > 0 && hashed === bundle.totalOutputs };
}
