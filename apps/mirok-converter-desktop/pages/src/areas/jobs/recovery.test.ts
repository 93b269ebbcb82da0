import { expect, test } from "vitest";
import { keepFetchedJobs, missingCandidateIds } from "./recovery";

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
