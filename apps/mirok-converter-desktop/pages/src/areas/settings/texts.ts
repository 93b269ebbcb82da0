// The settings page's own words.
export type SettingsSectionId = "profiles" | "appearance" | "defaults" | "paths" | "safety" | "updates";

export const settingsSections: { id: SettingsSectionId; label: string; description: string }[] = [
  { id: "profiles", label: "格式模板", description: "CSV 编码与字段映射" },
  { id: "appearance", label: "外观设置", description: "主题、密度与启动页" },
  { id: "defaults", label: "转换默认值", description: "新任务的默认输出" },
  { id: "paths", label: "文件与路径", description: "默认目录与任务记录" },
  { id: "safety", label: "安全与校验", description: "坏行、覆盖与完整性" },
  { id: "updates", label: "软件更新", description: "版本和自动检查" },
];

export const settingsTexts = {
  context: "应用设置",
  title: "设置",
  localOnly: "偏好只保存在本机。",
  navLabel: "设置分类",
  noteTitle: "本机设置",
  noteBody: "不上传路径与任务偏好",

  themeTitle: "主题模式",
  themeDescription: "修改后立即生效，不需要重新启动软件。",
  densityTitle: "界面密度",
  densityDescription: "只调整界面间距，不影响转换任务和输出文件。",
  scaleTitle: "界面缩放",
  scaleDescription: "放大或缩小整个界面，适合高分辨率屏幕或需要更大文字时使用；立即生效。",
  startupTitle: "启动页面",
  startupDescription: "下次打开软件时默认进入的工作区。",
  startupField: "默认工作区",

  filesTitle: "文件与模板",
  filesDescription: "这些默认值只影响以后新建的转换任务。",
  defaultProfileField: "默认 CSV 格式模板",
  firstProfile: "自动使用第一个可用模板",
  profileOption: (label: string, encoding: string) => `${label} · ${encoding}`,
  defaultOutputField: "默认输出目录",
  outputPlaceholder: "每次新建任务时手动选择",
  choose: "选择",
  clear: "清除",
  fxtTitle: "默认 FXT 周期",
  fxtDescription: "新任务中仍然可以临时增加或取消周期。",
  hstTitle: "默认 HST 周期",
  hstDescription: "建议只保留长期确实会使用的周期。",
  mt5Title: "MT5 输出",
  mt5Description: "可同时生成 MT5 Tick CSV 和 MT5 M1 K线 CSV。",
  mt5Tick: "默认生成 MT5 Tick CSV",
  mt5Bar: "默认生成 MT5 M1 K线 CSV",

  outputTitle: "默认输出位置",
  outputDescription: "软件只会把结果写入你明确选择的目录。",
  newJobOutputField: "新任务默认输出目录",
  notSet: "未设置",
  databaseTitle: "任务记录数据库",
  databaseDescription: "这里只保存任务状态、进度和报告路径，不保存行情数据本身。",
  reading: "正在读取…",
  openLocation: "打开位置",
  databaseNote: "删除软件中的任务记录不会删除源 CSV，也不会删除已经转换完成的 FXT、HST 或 MT5 CSV。",

  badRowsTitle: "异常数据处理",
  badRowsDescription: "字段内容错误可跳过并记录；CSV 结构损坏、读取失败或超限记录仍会停止任务。",
  errorPolicyField: "遇到坏行时",
  fxtOutputField: "FXT 输出方式",
  outputSafetyTitle: "输出安全",
  outputSafetyDescription: "这些设置只作为新任务默认值，创建任务时仍可单独修改。",
  allowOverwrite: "默认允许覆盖同名文件",
  hashOutputs: "完成后校验文件完整性",
  hashNote:
    "转换完成后会对导出文件进行完整性检查，并生成 SHA-256 校验值。可以用于确认文件没有损坏或被修改，但会增加额外处理时间。",

  currentVersion: "当前版本",
  versionText: (version: string | undefined) => (version ? `v${version}` : "—"),
  stableChannel: "稳定版更新通道",
  autoUpdateTitle: "自动更新",
  autoUpdateDescription: "更新包仍会验证文件大小、SHA-256 和 Ed25519 发布签名。",
  autoCheck: "启动软件时自动检查更新",
  checkNow: "立即检查更新",
  checking: "正在检查",
  openUpdateCenter: "打开更新中心",
} as const;

export const themeChoices = [
  { value: "light", label: "浅色", description: "明亮、克制的默认工作台" },
  { value: "dark", label: "深色", description: "适合夜间和低光环境" },
  // This system follows the desktop's colour scheme, not one vendor's.
  { value: "system", label: "跟随系统", description: "自动匹配系统主题" },
] as const;

export const densityChoices = [
  { value: "comfortable", label: "舒适", description: "保留更多留白，适合日常使用" },
  { value: "compact", label: "紧凑", description: "减少间距，显示更多任务内容" },
] as const;

export const scaleChoices = [
  { value: 90, label: "90%", description: "缩小界面，显示更多内容" },
  { value: 100, label: "100%", description: "默认大小" },
  { value: 110, label: "110%", description: "轻度放大" },
  { value: 125, label: "125%", description: "高分辨率屏幕推荐" },
] as const;

export const workspaceChoices = [
  { value: "convert", label: "数据转换" },
  { value: "split", label: "CSV 拆分" },
  { value: "merge", label: "CSV 合并" },
] as const;

export const errorPolicyChoices = [
  { value: "stop", label: "立即停止" },
  { value: "skip", label: "跳过并写入 reject（输出可能不完整）" },
] as const;

export const fxtOverflowChoices = [
  { value: "single", label: "单一标准文件" },
  { value: "error", label: "达到上限时停止" },
  { value: "split", label: "分段输出" },
] as const;
