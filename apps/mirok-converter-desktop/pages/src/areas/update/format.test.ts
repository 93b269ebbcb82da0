import { describe, expect, it } from "vitest";
import { cleanErrorText, formatUpdateSize, shownPercent, transferLine, updateBadge } from "./format";

describe("update texts", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
    [Number.POSITIVE_INFINITY, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [5 * 1024 ** 2, "5.0 MB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [3 * 1024 ** 4, "3072.0 GB"],
  ])("size %s reads %s", (bytes, text) => expect(formatUpdateSize(bytes)).toBe(text));

  it.each([
    ["UPDATE.CHECK_NETWORK: connection refused", "connection refused"],
    ["Error: UPDATE.DOWNLOAD_SIGNATURE:  bad signature", "bad signature"],
    ["error:x", "x"],
    ["a UPDATE.X_Y: b UPDATE.Z: c", "a b c"],
    ["UPDATE.lower: kept", "UPDATE.lower: kept"],
    ["see Error: later", "see Error: later"],
  ])("cleans %j", (raw, clean) => expect(cleanErrorText(raw)).toBe(clean));

  it("percent and transferred size follow the last progress event", () => {
    expect(shownPercent(null)).toBe(0);
    expect(shownPercent({ downloadedBytes: 1, totalBytes: null, percent: null, done: false, version: "0.12.0", error: null })).toBe(0);
    expect(shownPercent({ downloadedBytes: 1, totalBytes: 1, percent: 140, done: false, version: "0.12.0", error: null })).toBe(100);
    expect(transferLine(null)).toBe("等待更新服务响应");
    expect(transferLine({ downloadedBytes: 2048, totalBytes: null, percent: null, done: false, version: "0.12.0", error: null })).toBe("2.0 KB 已下载");
    expect(transferLine({ downloadedBytes: 2048, totalBytes: 0, percent: null, done: false, version: "0.12.0", error: null })).toBe("2.0 KB 已下载");
    expect(transferLine({ downloadedBytes: 512, totalBytes: 2048, percent: 25, done: false, version: "0.12.0", error: null })).toBe("512 B / 2.0 KB");
  });

  it.each([
    ["idle", null, null, "subtle", "尚未检查"],
    ["checking", null, null, "subtle", "正在检查"],
    ["no-update", null, null, "success", "当前已是最新"],
    ["available", null, "0.12.0", "warning", "可更新至 0.12.0"],
    ["available", null, "", "warning", "可更新至 新版本"],
    ["downloaded", null, null, "success", "安装包已就绪"],
    ["error", "download", null, "danger", "下载未完成"],
    ["error", "install", null, "danger", "安装未完成"],
    ["error", "check", null, "danger", "检查失败"],
    ["unavailable", null, null, "subtle", "未配置更新服务"],
  ] as const)("badge for %s/%s", (status, stage, latest, color, text) =>
    expect(updateBadge(status, stage, latest)).toEqual({ color, text }));
});
