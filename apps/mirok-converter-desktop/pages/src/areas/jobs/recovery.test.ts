import { expect, test } from "vitest";
import { job } from "../../testing/records";
import type { RecoveryReport } from "../../bridge";
import { keepFetchedJobs, missingCandidateIds, recoveryBannerCount } from "./recovery";

test("candidates outside the loaded page are the ones to fetch, once each", () => {
  const jobs = [{ id: "b" }, { id: "a" }];
  expect(missingCandidateIds(jobs, [{ jobId: "a" }, { jobId: "old-1" }, { jobId: "old-1" }, { jobId: "old-2" }])).toEqual(["old-1", "old-2"]);
  expect(missingCandidateIds(jobs, [])).toEqual([]);
});

test("a refreshed page keeps the older jobs fetched for the banner, after the page", () => {
  const page = [{ id: "new", v: 2 }, { id: "a", v: 2 }];
  const previous = [{ id: "a", v: 1 }, { id: "old-1", v: 1 }, { id: "dropped", v: 1 }];
  expect(keepFetchedJobs(page, previous, new Set(["old-1", "a"]))).toEqual([
    { id: "new", v: 2 },
    { id: "a", v: 2 },
    { id: "old-1", v: 1 },
  ]);
});

test.each([
  ["no report", null, null],
  ["nothing recovered", [0, []], null],
  ["interrupted jobs without a checkpoint", [2, []], 0],
  ["two recoverable candidates", [1, ["a", "b"]], 2],
  ["one resumed to its end", [1, ["a", "done"]], 1],
  ["every candidate resumed, restarted or running again", [1, ["done", "again", "running"]], null],
  ["a candidate the list does not hold yet", [0, ["old-1", "done"]], 1],
] as const)("the recovery banner with %s", (_, given, expected) => {
  const jobs = [
    job("a", { status: "interrupted", resumable: true }),
    job("b", { status: "failed", resumable: true }),
    job("done", { status: "succeeded" }),
    job("again", { status: "failed", resumable: false }),
    job("running", { status: "running", resumable: true }),
  ];
  const report: RecoveryReport | null = given && {
    interruptedJobs: given[0],
    candidates: given[1].map((jobId) => ({ jobId }) as RecoveryReport["candidates"][number]),
  };
  expect(recoveryBannerCount(report, jobs)).toBe(expected);
});
