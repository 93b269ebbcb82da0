import { describe, expect, it, vi } from "vitest";
import type { CsvMergeRun } from "../../bridge";
import { createAppStore } from "../../store";
import type { Client } from "../../store/deps";

const run = (r: Partial<CsvMergeRun>) => ({ id: "csv-merge-1", status: "cancelled", resumable: true, spec: {}, ...r }) as CsvMergeRun;

function storeWith(client: Partial<Client>) {
  return createAppStore({ client: client as Client });
}

describe("merge runs hidden and followed", () => {
  it.each([
    ["a resumable stopped run is set aside", run({}), "csv-merge-1"],
    ["a finished run is simply forgotten", run({ status: "succeeded", resumable: false }), null],
  ])("%s", (_, shown, setAside) => {
    const store = storeWith({});
    store.setState({ mergeRun: shown });
    store.getState().resetMerge();
    expect(store.getState()).toMatchObject({ mergeRun: null, mergeSetAsideId: setAside });
  });

  it("gives up the set-aside run only when the start says so, and forgets it once started", async () => {
    const started = run({ id: "csv-merge-2", status: "running", resumable: false });
    const startCsvMerge = vi.fn(async () => started);
    const store = storeWith({ startCsvMerge });
    store.setState({ mergeRun: run({}) });
    store.getState().resetMerge();
    await store.getState().startMerge({ inputs: ["/a", "/b"], profile: "/p", output: "/m" }, true);
    expect(startCsvMerge).toHaveBeenCalledWith(expect.anything(), expect.any(Function), "fresh", undefined, true);
    expect(store.getState()).toMatchObject({ mergeRun: started, mergeSetAsideId: null, mergeFollowedId: "csv-merge-2" });
  });

  it.each([
    ["the same run read back replaces it", run({ status: "succeeded" }), "succeeded"],
    ["another run changes nothing", run({ id: "csv-merge-9", status: "succeeded" }), "running"],
    ["no saved run changes nothing", null, "running"],
  ])("%s", async (_, current, status) => {
    const store = storeWith({ getCurrentCsvMerge: async () => current });
    store.setState({ mergeRun: run({ status: "running" }) });
    await store.getState().refreshMergeRun();
    expect(store.getState().mergeRun?.status).toBe(status);
  });
});
