// The update dialog's and the update status's own words.
export const updateTexts = {
  dialogCaption: "软件更新",
  headingAvailable: (version: string) => `发现新版本 ${version}`,
  headingCheck: "检查稳定版本",
  verifyLine: "下载前校验大小、SHA-256 与 Ed25519 发布签名",
  closeLabel: "关闭更新窗口",
  currentVersion: "当前版本",
  latestVersion: "最新版本",
  checking: "正在检查线上稳定版本...",
  noUpdate: "当前已经是最新版本。",
  // The program's own sentence for a build without an update service, word for word.
  serviceMissing: "此版本未配置更新服务，无法检查或安装更新。",
  releaseNotes: "更新内容",
  progressInstalling: "正在把安装任务交给独立更新程序",
  progressDownloaded: "安装包已验证",
  progressDownloading: "正在下载安装包",
  waitingForService: "等待更新服务响应",
  downloadedOf: (done: string, total: string) => `${done} / ${total}`,
  downloadedOnly: (done: string) => `${done} 已下载`,
  // The installer on this system runs without a window of its own.
  shieldNote: "更新包会同时校验文件大小、SHA-256 和弥罗 Ed25519 发布签名。安装程序会在后台完成安装，完成后软件自动重新启动。",
  runningWarning: (n: number) =>
    `有 ${n} 个转换、拆分或合并任务正在运行。可以先下载，但必须安全停止任务后才能安装。`,
  installRefused: (n: number) => `当前有 ${n} 个转换、拆分或合并任务运行中。请先安全停止任务，再安装更新。`,
  recheck: "重新检查",
  download: "下载更新",
  install: "安装并重新启动",
} as const;

export const updateBadgeTexts = {
  checking: "正在检查",
  noUpdate: "当前已是最新",
  availableTo: (version: string) => `可更新至 ${version}`,
  newVersion: "新版本",
  downloading: "正在下载更新",
  downloaded: "安装包已就绪",
  installing: "正在启动安装",
  downloadFailed: "下载未完成",
  installFailed: "安装未完成",
  checkFailed: "检查失败",
  serviceMissing: "未配置更新服务",
  idle: "尚未检查",
} as const;
