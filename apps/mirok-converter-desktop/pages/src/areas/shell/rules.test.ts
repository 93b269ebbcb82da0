import { expect, test } from "vitest";
import { csvPaths } from "./rules";

test("dropped CSV paths: any case of .csv, in the dropped order", () => {
  expect(csvPaths(["/a.txt", "/b.CSV", "/c.csv", "/d.csv.bak", "/e.Csv"])).toEqual(["/b.CSV", "/c.csv", "/e.Csv"]);
});
