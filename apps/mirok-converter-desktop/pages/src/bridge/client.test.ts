import { describe, expect, test } from "vitest";
import { installFakeHost } from "../testing/fakeHost";
import * as client from "./client";
import { CommandRejection, rejectionText } from "./rejection";

const spec = { inputs: ["/a.csv", "/b.csv"], profile: "/p.json", output: "/m.csv" };

describe("fixed arguments", () => {
  test.each([
    ["listJobs asks for the 500 newest", () => client.listJobs(), "list_jobs", { limit: 500, offset: 0 }],
    ["listJobs pages on", () => client.listJobs(500, 500), "list_jobs", { limit: 500, offset: 500 }],
    ["listJobEvents asks for 50", () => client.listJobEvents("j"), "list_job_events", { jobId: "j", limit: 50 }],
    ["a fresh merge sends no run id", () => client.startCsvMerge(spec, () => {}), "start_csv_merge", { spec, mode: "fresh", onEvent: { channelId: 1 } }],
    ["a resumed merge sends its id", () => client.startCsvMerge(spec, () => {}, "resume", "csv-merge-1"), "start_csv_merge", { spec, mode: "resume", runId: "csv-merge-1", onEvent: { channelId: 1 } }],
    ["a blank label goes as null", () => client.duplicateCustomProfile("a", "b", "   "), "duplicate_custom_profile", { request: { sourceId: "a", newId: "b", label: null } }],
    ["a label is trimmed", () => client.importCustomProfile("/s.json", "/i.csv", 5, " 我的 "), "import_custom_profile", { request: { source: "/s.json", input: "/i.csv", digits: 5, label: "我的", preflightOptions: null } }],
    ["save sends its label unchanged", () => client.saveCustomProfile("/i.csv", {} as never, 5, " x "), "save_custom_profile", { request: { input: "/i.csv", digits: 5, profile: {}, label: " x ", preflightOptions: null } }],
    ["a save allowed to replace says so", () => client.saveCustomProfile("/i.csv", {} as never, 5, "x", true), "save_custom_profile", { request: { input: "/i.csv", digits: 5, profile: {}, label: "x", preflightOptions: null, replace: true } }],
    ["inspection defaults", () => client.inspectCsv("/i.csv"), "inspect_csv", { input: "/i.csv", options: { maxSampleBytes: 262144, maxSampleRows: 200, previewRows: 8 } }],
    ["update check on the stable channel", () => client.checkForUpdate(), "converter_check_update", { request: { channel: "stable" } }],
    ["reveal one path", () => client.revealInFolder("/o/a.fxt"), "plugin:opener|reveal_item_in_dir", { paths: ["/o/a.fxt"] }],
    ["merged CSV default name", () => client.chooseMergedCsvPath(), "plugin:dialog|save", { options: { defaultPath: "merged-history.csv", filters: [{ name: "合并后的 CSV", extensions: ["csv"] }] } }],
  ])("%s", async (_name, call, cmd, args) => {
    const host = installFakeHost(() => null);
    await call();
    expect(host.calls).toEqual([{ cmd, args }]);
  });
});

test("a start call's channel exists before the command is sent, so an early message is not lost", async () => {
  const got: unknown[] = [];
  const host = installFakeHost((cmd) => {
    if (cmd === "start_job") host.channels[0]({ type: "state" });
    return { id: "j" };
  });
  await client.startJob("j", "fresh", (m) => got.push(m));
  expect(got).toEqual([{ type: "state" }]);
});

test("the catalogue joins built-in and custom profiles; either refusal rejects it", async () => {
  const builtin = { csvProfiles: [{ id: "b" }], symbolSpecs: [{ id: "s" }] };
  installFakeHost((cmd) => (cmd === "builtin_templates" ? builtin : [{ id: "c" }]));
  expect(await client.loadTemplates()).toEqual({ csvProfiles: [{ id: "b" }, { id: "c" }], symbolSpecs: [{ id: "s" }] });
  installFakeHost((cmd) => {
    if (cmd === "list_custom_profiles") throw "读取失败";
    return builtin;
  });
  await expect(client.loadTemplates()).rejects.toEqual(new CommandRejection("读取失败"));
});

test.each([
  ["one path", "/a.csv", ["/a.csv"]],
  ["several", ["/a.csv", "/b.csv"], ["/a.csv", "/b.csv"]],
  ["cancelled", null, []],
  ["something else", { path: "/a" }, []],
])("choosing CSV files answers a list: %s", async (_name, answer, expected) => {
  installFakeHost(() => answer);
  expect(await client.chooseCsvFiles()).toEqual(expected);
});

test("a refusal carries the command's text unchanged; a page's own failure reads 'Error: …'", async () => {
  installFakeHost(() => {
    throw "job not found: j";
  });
  const refused = await client.getJob("j").catch((e: unknown) => e);
  expect(refused).toBeInstanceOf(CommandRejection);
  expect(rejectionText(refused)).toBe("job not found: j");
  expect(rejectionText(new Error("时间范围无效"))).toBe("Error: 时间范围无效");
  (globalThis as { window?: unknown }).window = {};
  expect(rejectionText(await client.getJob("j").catch((e: unknown) => e))).toBe("Error: the command bridge is not available");
});
