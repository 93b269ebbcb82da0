import { expect, test } from "vitest";
import { createAppStore } from "../../store/store";
import type { Client } from "../../store/deps";
import type { JobRecord, RecoveryReport } from "../../bridge";
import { CommandRejection } from "../../bridge";
import { job } from "../../testing/records";

const record = (id: string, created: number, status: JobRecord["status"] = "queued"): JobRecord =>
  job(id, { status, createdUnixMillis: created, resumable: status === "interrupted" });

test("the banner's button brings counted jobs beyond the listed page into the list, and polls keep them", async () => {
  const page = [record("new-2", 20, "running"), record("new-1", 10)];
  const stored: Record<string, JobRecord> = { "old-1": record("old-1", 1, "interrupted") };
  const client = {
    listJobs: async () => page,
    getJob: async (id: string) => {
      if (id in stored) return stored[id];
      throw new CommandRejection(`job not found: ${id}`);
    },
  } as unknown as Client;
  const store = createAppStore({ client, now: () => 1000 });
  const recovery: RecoveryReport = {
    interruptedJobs: 1,
    candidates: [{ jobId: "old-1" }, { jobId: "deleted-since" }, { jobId: "new-1" }],
  } as RecoveryReport;
  store.setState({ jobs: page, recovery });

  await store.getState().showRecoverableJobs();
  expect(store.getState().jobFilter).toBe("recoverable");
  expect(store.getState().jobs.map((j) => j.id)).toEqual(["new-2", "new-1", "old-1"]);

  await store.getState().refreshJobs();
  expect(store.getState().jobs.map((j) => j.id)).toEqual(["new-2", "new-1", "old-1"]);
});
