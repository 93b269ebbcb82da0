import { describe, expect, it } from "vitest";
import type { JobStatus } from "../../bridge/records";
import { delimiterLabel, existingProfileId, matchesSearch, readDigits, resolveSelection, unfinishedJobsUsing } from "./rules";

const entry = (id: string, label = id) => ({ id, label, path: `/p/${id}.json`, encoding: "utf-8", builtIn: false });

describe("profile library rules", () => {
  it.each([
    ["", true],
    ["  ", true],
    ["ducas", true],
    ["  EURUSD ", true],
    ["tick", true],
    ["none", false],
  ])("search %j matches: %s", (search, hit) =>
    expect(matchesSearch(entry("dukascopy-eurusd", "Ducascopy Tick"), search)).toBe(hit));

  it("selection keeps a present entry, then takes the default, then the first", () => {
    const list = [entry("a"), entry("b"), entry("c")];
    expect(resolveSelection(list, "/p/c.json", "/p/b.json")).toBe("/p/c.json");
    expect(resolveSelection(list, "/p/gone.json", "/p/b.json")).toBe("/p/b.json");
    expect(resolveSelection(list, "", "/p/gone.json")).toBe("/p/a.json");
    expect(resolveSelection([], "/p/a.json", "/p/a.json")).toBe("");
  });

  it.each([
    [",", "逗号 ,"],
    [";", "分号 ;"],
    ["\t", "Tab"],
    ["\\t", "Tab"],
    ["|", "竖线 |"],
    [":", ":"],
  ])("delimiter %j reads %s", (d, text) => expect(delimiterLabel(d)).toBe(text));

  it.each([
    ["5", 5],
    ["", 0],
    [" 0 ", 0],
    ["10", 10],
    ["11", null],
    ["5.5", null],
    ["-1", null],
    ["abc", null],
    [null, null],
  ])("digits %j read as %s", (text, value) => expect(readDigits(text)).toBe(value));

  it("recognises the refusal of an existing id and nothing else", () => {
    expect(existingProfileId("custom Profile already exists: my-ticks")).toBe("my-ticks");
    expect(existingProfileId("CSV Profile preflight failed: 3 rows")).toBeNull();
  });

  it("counts the listed jobs that still need a profile, not the succeeded ones or other profiles", () => {
    const job = (profile: string, status: JobStatus) => ({ profile, status });
    const jobs = [
      job("/p/a.json", "queued"),
      job("/p/a.json", "failed"),
      job("/p/a.json", "interrupted"),
      job("/p/a.json", "cancelled"),
      job("/p/a.json", "running"),
      job("/p/a.json", "succeeded"),
      job("/p/b.json", "queued"),
    ];
    expect(unfinishedJobsUsing(jobs, "/p/a.json")).toBe(5);
    expect(unfinishedJobsUsing(jobs, "/p/c.json")).toBe(0);
  });
});
