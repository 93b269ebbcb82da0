import { describe, expect, test } from "vitest";
import type { JobRecord, JobStatus } from "../../bridge";
import { job } from "../../testing/records";
import { applyPolledJobs, filterJobs, jobCounts, upsertJob, type PolledLiveState } from "./list";

describe("job counts and the sidebar's filter and search", () => {
  const statuses: [JobStatus, boolean][] = [
    ["queued", false],
    ["running", false],
    ["succeeded", false],
    ["failed", false],
    ["cancelled", true],
    ["interrupted", true],
    ["interrupted", false],
    ["failed", true],
    ["succeeded", true],
    ["running", true],
  ];
  const jobs = statuses.map(([status, resumable], i) => job(`j${i}`, { status, resumable }));

  test("each filter counts its statuses; a stopped job with a checkpoint is recoverable, as the recovery report counts it", () => {
    expect(jobCounts(jobs)).toEqual({ all: 10, active: 3, recoverable: 3, finished: 5 });
    expect(filterJobs(jobs, "recoverable", "").map((j) => j.id)).toEqual(["j4", "j5", "j7"]);
    expect(filterJobs(jobs, "finished", "").map((j) => j.id)).toEqual(["j2", "j3", "j4", "j7", "j8"]);
  });

  test.each([
    ["eur", ["sym", "path"]],
    ["  EURusd ", ["sym"]],
    ["GBPj", ["path"]],
    ["xau", []],
    ["", ["sym", "path", "id-gbp"]],
    ["ID-G", ["id-gbp"]],
  ])("search %j matches symbol, id or input path regardless of case", (search, ids) => {
    const list = [
      job("sym", { symbol: "EURUSD", input: "/a/ticks.csv" }),
      job("path", { symbol: "GBPJPY", input: "/data/Eur-history.csv" }),
      job("id-gbp", { symbol: "USDJPY", input: "/x.csv" }),
    ];
    expect(filterJobs(list, "all", search).map((j) => j.id)).toEqual(ids);
  });
});

describe("upsert", () => {
  test("replaces in place or puts first, then orders newest first, keeping equal times in order", () => {
    const list = [job("b", { createdUnixMillis: 20 }), job("c", { createdUnixMillis: 10 }), job("d", { createdUnixMillis: 10 })];
    expect(upsertJob(list, job("a", { createdUnixMillis: 15 })).map((j) => j.id)).toEqual(["b", "a", "c", "d"]);
    expect(upsertJob(list, job("e", { createdUnixMillis: 10 })).map((j) => j.id)).toEqual(["b", "e", "c", "d"]);
    const replaced = upsertJob(list, job("c", { createdUnixMillis: 10, status: "running" }));
    expect(replaced.map((j) => [j.id, j.status])).toEqual([
      ["b", "queued"],
      ["c", "running"],
      ["d", "queued"],
    ]);
    expect(list[1].status).toBe("queued"); // the old list is untouched
  });

  // A start's answer landing after the run's own messages never takes the job back.
  test.each([
    ["an end outranks the start's running answer", { status: "succeeded", attemptCount: 1, updatedUnixMillis: 50 }, { status: "running", attemptCount: 1, updatedUnixMillis: 10 }, "succeeded"],
    ["an end outranks a running record stamped later", { status: "failed", attemptCount: 1, updatedUnixMillis: 10 }, { status: "running", attemptCount: 1, updatedUnixMillis: 50 }, "failed"],
    ["a later update of the same attempt stays", { status: "running", attemptCount: 1, updatedUnixMillis: 50, validTicks: 900 }, { status: "running", attemptCount: 1, updatedUnixMillis: 10 }, "running"],
    ["a new attempt replaces the ended one", { status: "cancelled", attemptCount: 1, updatedUnixMillis: 50 }, { status: "running", attemptCount: 2, updatedUnixMillis: 10 }, "running"],
    ["a newer end replaces a running record", { status: "running", attemptCount: 2, updatedUnixMillis: 10 }, { status: "succeeded", attemptCount: 2, updatedUnixMillis: 60 }, "succeeded"],
  ] as [string, Partial<JobRecord>, Partial<JobRecord>, JobStatus][])("%s", (_, held, incoming, status) => {
    const [kept] = upsertJob([job("a", held)], job("a", incoming));
    expect(kept.status).toBe(status);
    if (status === held.status && held.validTicks !== undefined) expect(kept.validTicks).toBe(held.validTicks);
  });
});

describe("a poll's live state", () => {
  const empty: PolledLiveState = { speeds: {}, speedSamples: {}, runtimes: {} };
  const running = (validTicks: number, over: Partial<JobRecord> = {}) =>
    job("r", { status: "running", validTicks, bytesRead: 40, inputBytes: 100, startedUnixMillis: 1_000, ...over });

  test.each([
    { name: "first poll: a sample, no speed", prev: empty, ticks: 500, now: 2_000, speed: undefined },
    {
      name: "more ticks later: the difference per second",
      prev: { ...empty, speedSamples: { r: { validTicks: 500, capturedAt: 2_000 } } },
      ticks: 2_500,
      now: 3_000,
      speed: 2_000,
    },
    {
      name: "no new ticks: the speed stays",
      prev: { ...empty, speeds: { r: 7 }, speedSamples: { r: { validTicks: 500, capturedAt: 2_000 } } },
      ticks: 500,
      now: 3_000,
      speed: 7,
    },
    {
      name: "no time passed: the speed stays",
      prev: { ...empty, speeds: { r: 7 }, speedSamples: { r: { validTicks: 500, capturedAt: 3_000 } } },
      ticks: 900,
      now: 3_000,
      speed: 7,
    },
  ])("$name", ({ prev, ticks, now, speed }) => {
    const next = applyPolledJobs(prev, [running(ticks)], now);
    expect(next.speeds.r).toBe(speed);
    expect(next.speedSamples.r).toEqual({ validTicks: ticks, capturedAt: now });
  });

  test("a converting runtime comes from the stored counters; a later stage stays; stopped jobs lose theirs", () => {
    const verifying = { ...empty.runtimes, r: { stage: "verifying" as const, stageCompletedBytes: 1, stageTotalBytes: 2, stageCompletedItems: 1, stageTotalItems: 3, currentOutput: "/o", elapsedMillis: 9 } };
    const stopped = job("s", { status: "succeeded" });
    const fresh = applyPolledJobs({ ...empty, speeds: { s: 5 }, runtimes: { s: verifying.r } }, [running(1), stopped], 4_000);
    expect(fresh.runtimes).toEqual({
      r: { stage: "converting", stageCompletedBytes: 40, stageTotalBytes: 100, stageCompletedItems: 0, stageTotalItems: 0, currentOutput: null, elapsedMillis: 3_000 },
    });
    expect(fresh.speeds).toEqual({});
    expect(applyPolledJobs({ ...empty, runtimes: verifying }, [running(1)], 4_000).runtimes.r).toBe(verifying.r);
    expect(applyPolledJobs(empty, [running(1, { startedUnixMillis: null })], 4_000).runtimes.r.elapsedMillis).toBe(0);
    expect(applyPolledJobs(empty, [running(1, { startedUnixMillis: 9_000 })], 4_000).runtimes.r.elapsedMillis).toBe(0);
  });
});
