import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as realClient from "../../bridge/client";
import { CommandRejection } from "../../bridge/rejection";
import type { DownloadedUpdate, JobRecord, UpdateCheckResult } from "../../bridge";
import { createAppStore } from "../../store/store";
import type { Client } from "../../store/deps";
import { offersDownload, offersInstall, showsRunningWarning } from "./slice";

const pkg = { version: "0.12.0", downloadUrl: "http://127.0.0.1/p", fileName: "p.run", fileSize: 10, sha256: "ab", signature: "s" };
const available: UpdateCheckResult = {
  currentVersion: "0.11.9", latestVersion: "0.12.0", updateAvailable: true, channel: "stable",
  releaseNotes: "", publishedAt: null, mandatory: false, package: pkg,
};
const latest: UpdateCheckResult = { ...available, latestVersion: "0.11.9", updateAvailable: false, package: null };
const downloaded: DownloadedUpdate = { version: "0.12.0", path: "/u/p.run", fileName: "p.run", fileSize: 10, sha256: "ab", signature: "s", downloadedAtMs: 1 };

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((a) => (resolve = a));
  return { promise, resolve };
}

function storeWith(client: Partial<Client>) {
  const fakes = {
    checkForUpdate: vi.fn(async () => available),
    downloadUpdate: vi.fn(async () => downloaded),
    installUpdate: vi.fn(async () => ({ handoffId: "h1", version: "0.12.0", helperPid: 2, state: "ready" })),
    finishUpdateExit: vi.fn(async () => null),
    ...client,
  };
  const store = createAppStore({ client: { ...realClient, ...fakes } as Client });
  return { store, s: store.getState, fakes };
}

describe("update controller", () => {
  it("runs check, download and install to the hand-off", async () => {
    const { s, fakes } = storeWith({});
    await s().checkForUpdates();
    expect(s()).toMatchObject({ updateStatus: "available", updateDialogOpen: true, updateResult: available });
    expect(offersDownload(s())).toBe(true);
    await s().downloadUpdate();
    expect(s()).toMatchObject({ updateStatus: "downloaded", updateDownloaded: downloaded });
    await s().installUpdate();
    expect(fakes.installUpdate).toHaveBeenCalledWith(downloaded);
    expect(fakes.finishUpdateExit).toHaveBeenCalledWith("h1");
    expect(s().updateStatus).toBe("installing");
  });

  it("applies only the latest of two checks", async () => {
    const first = deferred<UpdateCheckResult>();
    const second = deferred<UpdateCheckResult>();
    const { s } = storeWith({ checkForUpdate: vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise) });
    const a = s().checkUpdate();
    const b = s().checkUpdate();
    second.resolve(latest);
    await b;
    first.resolve(available);
    expect(await a).toBe(available);
    expect(s()).toMatchObject({ updateStatus: "no-update", updateResult: latest });
  });

  it("keeps what a failure leaves offered, and opens the dialog on a failed check only when asked", async () => {
    const { s } = storeWith({
      checkForUpdate: vi.fn().mockRejectedValueOnce(new CommandRejection("UPDATE.CHECK_NETWORK: down")).mockResolvedValue(available),
      downloadUpdate: vi.fn().mockRejectedValue(new CommandRejection("UPDATE.DOWNLOAD_SIZE: x")),
    });
    await s().checkForUpdates();
    expect(s()).toMatchObject({ updateStatus: "error", updateErrorStage: "check", updateError: "UPDATE.CHECK_NETWORK: down", updateDialogOpen: false });
    await s().checkUpdate();
    await s().downloadUpdate();
    expect(s()).toMatchObject({ updateStatus: "error", updateErrorStage: "download", updateResult: available });
    expect(offersDownload(s())).toBe(true);
  });

  it("refuses install while a task runs, keeps the download, and forgets it on a new check", async () => {
    const { store, s, fakes } = storeWith({});
    await s().checkUpdate();
    await s().downloadUpdate();
    store.setState({ jobs: [{ id: "j", status: "running" } as JobRecord] });
    expect(showsRunningWarning(s(), 1)).toBe(true);
    await s().installUpdate();
    expect(fakes.installUpdate).not.toHaveBeenCalled();
    expect(s()).toMatchObject({ updateStatus: "error", updateErrorStage: "install", updateDownloaded: downloaded });
    expect(s().updateError).toBe("当前有 1 个转换、拆分或合并任务运行中。请先安全停止任务，再安装更新。");
    expect(offersInstall(s())).toBe(true);
    await s().checkUpdate();
    expect(s().updateDownloaded).toBeNull();
    expect(offersInstall(s())).toBe(false);
  });

  it("cannot be dismissed while downloading, and takes progress whatever the status", async () => {
    const pending = deferred<DownloadedUpdate>();
    const { s } = storeWith({ downloadUpdate: () => pending.promise });
    s().setUpdateProgress({ version: "0.12.0", downloadedBytes: 1, totalBytes: null, percent: null, done: false, error: null });
    expect(s().updateProgress?.downloadedBytes).toBe(1);
    await s().checkUpdate();
    const running = s().downloadUpdate();
    s().closeUpdateDialog();
    expect(s().updateDialogOpen).toBe(true);
    pending.resolve(downloaded);
    await running;
    s().closeUpdateDialog();
    expect(s().updateDialogOpen).toBe(false);
  });
});

describe("automatic check", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("runs 1,800 ms after it is armed, and not when disarmed before", async () => {
    const { s, fakes } = storeWith({ checkForUpdate: vi.fn(async () => latest) });
    s().armAutoCheck(true);
    await vi.advanceTimersByTimeAsync(1799);
    expect(fakes.checkForUpdate).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(fakes.checkForUpdate).toHaveBeenCalledTimes(1);
    expect(s()).toMatchObject({ updateStatus: "no-update", updateDialogOpen: false });

    s().armAutoCheck(true);
    await vi.advanceTimersByTimeAsync(1000);
    s().armAutoCheck(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(fakes.checkForUpdate).toHaveBeenCalledTimes(1);
  });
});

describe("a build without an update service", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const appInfo = { name: "弥罗数据转换", version: "0.11.9", databasePath: "/d", maxConcurrency: 2, updateServiceAvailable: false };

  it("never checks by itself, and a manual check answers the one sentence without asking", async () => {
    const { store, s, fakes } = storeWith({});
    store.setState({ appInfo });
    s().armAutoCheck(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(s().updateStatus).toBe("idle");
    await s().checkUpdate();
    expect(fakes.checkForUpdate).not.toHaveBeenCalled();
    expect(s()).toMatchObject({ updateStatus: "unavailable", updateDialogOpen: true, updateError: null });
  });

  it("takes the program's own answer the same way when the app info was not there yet", async () => {
    const { s } = storeWith({
      checkForUpdate: vi.fn().mockRejectedValue(new CommandRejection("UPDATE.SERVICE_UNAVAILABLE: 此版本未配置更新服务，无法检查或安装更新。")),
    });
    await s().checkForUpdates();
    expect(s()).toMatchObject({ updateStatus: "unavailable", updateError: null, updateErrorStage: null });
  });
});
