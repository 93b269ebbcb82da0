import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { UpdateController, offersDownload, offersInstall, showsRunningWarning, type UpdateOperations } from "./controller";
import type { DownloadedUpdate, UpdateCheckResult } from "./types";

const pkg = { version: "0.12.0", downloadUrl: "http://127.0.0.1/p", fileName: "p.run", fileSize: 10, sha256: "ab", signature: "s" };
const available: UpdateCheckResult = {
  currentVersion: "0.11.9", latestVersion: "0.12.0", updateAvailable: true, channel: "stable",
  releaseNotes: "", publishedAt: null, mandatory: false, package: pkg,
};
const latest: UpdateCheckResult = { ...available, latestVersion: "0.11.9", updateAvailable: false, package: null };
const downloaded: DownloadedUpdate = { version: "0.12.0", path: "/u/p.run", fileName: "p.run", fileSize: 10, sha256: "ab", signature: "s", downloadedAtMs: 1 };

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

function ops(over: Partial<UpdateOperations> = {}): UpdateOperations {
  return {
    checkUpdate: vi.fn(async () => available),
    downloadUpdate: vi.fn(async () => downloaded),
    installUpdate: vi.fn(async () => ({ handoffId: "h1", version: "0.12.0", helperPid: 2, state: "ready" })),
    finishUpdateExit: vi.fn(async () => undefined),
    ...over,
  };
}

describe("UpdateController", () => {
  it("runs check, download and install to the hand-off", async () => {
    const o = ops();
    const c = new UpdateController(o);
    await c.check(false);
    expect(c.getState()).toMatchObject({ status: "available", dialogOpen: true, result: available });
    expect(offersDownload(c.getState())).toBe(true);
    await c.download();
    expect(c.getState()).toMatchObject({ status: "downloaded", downloaded });
    await c.install();
    expect(o.installUpdate).toHaveBeenCalledWith(downloaded);
    expect(o.finishUpdateExit).toHaveBeenCalledWith("h1");
    expect(c.getState().status).toBe("installing");
  });

  it("applies only the latest of two checks", async () => {
    const first = deferred<UpdateCheckResult>();
    const second = deferred<UpdateCheckResult>();
    const c = new UpdateController(ops({ checkUpdate: vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise) }));
    const a = c.check();
    const b = c.check();
    second.resolve(latest);
    await b;
    first.resolve(available);
    expect(await a).toBe(available);
    expect(c.getState()).toMatchObject({ status: "no-update", result: latest });
  });

  it("keeps what each failure leaves offered and shows the dialog only when asked", async () => {
    const c = new UpdateController(ops({ checkUpdate: vi.fn().mockRejectedValueOnce("UPDATE.CHECK_NETWORK: down").mockResolvedValue(available) }));
    await c.check(false);
    expect(c.getState()).toMatchObject({ status: "error", errorStage: "check", error: "UPDATE.CHECK_NETWORK: down", dialogOpen: false });

    await c.check(false);
    const failing = ops({ downloadUpdate: vi.fn().mockRejectedValue("UPDATE.DOWNLOAD_SIZE: x") });
    const d = new UpdateController(failing);
    await d.check();
    await d.download();
    expect(d.getState()).toMatchObject({ status: "error", errorStage: "download", result: available });
    expect(offersDownload(d.getState())).toBe(true);
  });

  it("refuses install while tasks run, keeps the download and forgets it on a new check", async () => {
    const o = ops();
    const c = new UpdateController(o);
    await c.check();
    await c.download();
    c.setActiveJobCount(1);
    expect(showsRunningWarning(c.getState())).toBe(true);
    await c.install();
    expect(o.installUpdate).not.toHaveBeenCalled();
    expect(c.getState()).toMatchObject({ status: "error", errorStage: "install", downloaded });
    expect(c.getState().error).toBe("当前有 1 个转换、拆分或合并任务运行中。请先安全停止任务，再安装更新。");
    expect(offersInstall(c.getState())).toBe(true);
    await c.check();
    expect(c.getState().downloaded).toBeNull();
    expect(offersInstall(c.getState())).toBe(false);
  });

  it("cannot be dismissed while downloading", async () => {
    const pending = deferred<DownloadedUpdate>();
    const c = new UpdateController(ops({ downloadUpdate: () => pending.promise }));
    await c.check();
    const running = c.download();
    c.dismiss();
    expect(c.getState().dialogOpen).toBe(true);
    c.onProgress({ downloadedBytes: 5, totalBytes: 10, percent: 50, done: false });
    expect(c.getState().progress?.percent).toBe(50);
    pending.resolve(downloaded);
    await running;
    c.dismiss();
    expect(c.getState().dialogOpen).toBe(false);
  });
});

describe("automatic check", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("runs 1,800 ms after it is switched on, and not when switched off before", async () => {
    const o = ops({ checkUpdate: vi.fn(async () => latest) });
    const c = new UpdateController(o);
    c.setAutoCheck(true);
    await vi.advanceTimersByTimeAsync(1799);
    expect(o.checkUpdate).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(o.checkUpdate).toHaveBeenCalledTimes(1);
    expect(c.getState()).toMatchObject({ status: "no-update", dialogOpen: false });

    c.setAutoCheck(true);
    await vi.advanceTimersByTimeAsync(1000);
    c.setAutoCheck(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(o.checkUpdate).toHaveBeenCalledTimes(1);
  });
});
