import { expect, test } from "vitest";
import { job } from "../../testing/records";
import { csvPaths, stillRunningIds } from "./rules";

test("dropped CSV paths: any case of .csv, in the dropped order", () => {
  expect(csvPaths(["/a.txt", "/b.CSV", "/c.csv", "/d.csv.bak", "/e.Csv"])).toEqual(["/b.CSV", "/c.csv", "/e.Csv"]);
});

test("the close dialog lists what of the close request still runs", () => {
  const jobs = [
    job("j-run", { status: "running" }),
    job("j-queued", { status: "queued" }),
    job("j-done", { status: "succeeded" }),
    job("j-stopped", { status: "cancelled" }),
  ];
  const ids = ["j-done", "j-queued", "j-run", "j-stopped", "j-unlisted", "csv-merge-1", "csv-split-1"];
  const merge = { id: "csv-merge-1", status: "succeeded" };
  const split = { id: "csv-split-1", status: "running" };
  expect(stillRunningIds(ids, jobs, [merge, split])).toEqual(["j-queued", "j-run", "j-unlisted", "csv-split-1"]);
  // A run the page no longer holds, or holds as another run, is not known to have ended.
  expect(stillRunningIds(["csv-merge-1", "csv-split-1"], [], [null, { id: "csv-split-2", status: "failed" }])).toEqual(["csv-merge-1", "csv-split-1"]);
  expect(stillRunningIds(["j-done", "j-stopped"], jobs, [merge, null])).toEqual([]);
});
