import { describe, expect, test } from "vitest";
import { CommandRejection } from "../../bridge";
import { failureText, loadVerification, summarizeVerification, type VerifiedOutput } from "./verification";

const output = (fields: Partial<VerifiedOutput> = {}): VerifiedOutput => ({
  format: "fxt", path: "/o/a.fxt", passed: true, recordCount: 10, errorCount: 0, warningCount: 0, sha256: "ab", ...fields,
});

describe("summary", () => {
  test.each([
    ["no outputs never counts as hashed", 0, [], [0, 0, 0, false]],
    ["every output hashed", 2, [output(), output({ recordCount: 5, warningCount: 1 })], [0, 1, 15, true]],
    ["one output without a hash", 2, [output(), output({ sha256: "" })], [0, 0, 20, false]],
    ["hash missing as a member", 2, [output(), output({ sha256: undefined })], [0, 0, 20, false]],
    ["errors summed", 2, [output({ errorCount: 3, passed: false }), output({ errorCount: 2 })], [5, 0, 20, true]],
  ] as const)("%s", (_n, totalOutputs, outputs, [errors, warnings, records, hashesComplete]) => {
    expect(summarizeVerification({ passed: true, totalOutputs, outputs: [...outputs] })).toEqual({ errors, warnings, records, hashesComplete });
  });
});

describe("loading", () => {
  const files: Record<string, unknown> = {
    "/r/new.json": { verificationReport: "/r/v.json" },
    "/r/old.json": { status: "success" },
    "/r/empty.json": { verificationReport: "" },
    "/r/v.json": { passed: false, totalOutputs: 1, outputs: [output({ passed: false, errorCount: 1 })] },
    "/r/bad.json": { verificationReport: "/r/missing.json" },
  };
  const read = async (path: string) => {
    if (path in files) return files[path];
    throw new CommandRejection(`${path}: No such file or directory (os error 2)`);
  };
  const readers = { readConversionReport: read, readVerificationBundle: read };

  test("reads the conversion report, then the verification report it names", async () => {
    const load = await loadVerification("/r/new.json", readers);
    expect(load.verificationPath).toBe("/r/v.json");
    expect(load.bundle).toMatchObject({ passed: false, totalOutputs: 1 });
  });

  test.each([
    ["/r/old.json", "Error: 该任务由旧版本生成，没有阶段 5 写后验证报告。"],
    ["/r/empty.json", "Error: 该任务由旧版本生成，没有阶段 5 写后验证报告。"],
    ["/r/bad.json", "/r/missing.json: No such file or directory (os error 2)"],
    ["/r/gone.json", "/r/gone.json: No such file or directory (os error 2)"],
  ])("%s fails with its text", async (path, text) => {
    const failure = await loadVerification(path, readers).then(() => null, failureText);
    expect(failure).toBe(text);
  });
});
