// Every text of the job list, the job detail and the verification card, exactly.
import type { JobStatus } from "./types";

export type ColourRole = "subtle" | "brand" | "success" | "danger" | "warning";
export type BadgeIcon = "clock" | "play" | "check" | "error" | "stop" | "pause";

export const jobStatusBadges: Record<JobStatus, { label: string; role: ColourRole; icon: BadgeIcon }> = {
  queued: { label: "待开始", role: "subtle", icon: "clock" },
  running: { label: "转换中", role: "brand", icon: "play" },
  succeeded: { label: "已完成", role: "success", icon: "check" },
  failed: { label: "失败", role: "danger", icon: "error" },
  cancelled: { label: "已取消", role: "warning", icon: "stop" },
  interrupted: { label: "可恢复", role: "warning", icon: "pause" },
};

export const JOB_EVENT_LABELS: Record<string, string> = {
  created: "任务已创建",
  running: "转换已开始",
  succeeded: "转换成功",
  failed: "转换失败",
  cancelled: "任务已取消",
  interrupted: "检测到异常中断",
  cancellation_requested: "已请求安全停止",
};

export const JOB_TEXTS = {
  perSecond: " /秒",
  justNow: "刚刚",
  minutesAgo: " 分钟前",
  hoursAgo: " 小时前",
  daysAgo: " 天前",
  otherOutput: "输出",
  workAreaDeleted:
    "任务工作文件已被删除，无法继续恢复。你可以重新开始转换，或仅删除这条任务记录；删除记录不会删除已经生成的输出文件。",
  // list item
  progressLabel: (symbol: string) => `${symbol} 转换进度`,
  verifyingPrefix: "校验 ",
  publishing: "正在发布",
  readingDone: "读取完成",
  noFxt: "无 FXT",
  fxtPrefix: "FXT ",
  hstPrefix: "HST ",
  tickSuffix: " Tick",
  // detail header
  digitsSuffix: " 位报价",
  attempt: (n: number) => `第 ${n} 次执行`,
  // actions
  start: "开始转换",
  stop: "安全停止",
  resume: "从检查点继续",
  restart: "重新开始",
  viewReport: "查看报告",
  deleteRecord: "删除记录",
  // error bars
  interruptedTitle: "任务已中断",
  failedTitle: "转换未完成",
  legacyTitle: "这是旧版 FXT 输出任务",
  legacyBody: (rule: string) =>
    `重新开始或从检查点继续仍会沿用“${rule}”规则，不会自动升级为单一 FXT。请按当前 CSV 新建任务，并选择空输出目录。`,
  legacySplit: "分段文件",
  legacyStop: "达到上限时停止",
  // progress panel
  succeededHeading: "转换与校验已完成",
  succeededLine: "正式文件和校验报告已经发布",
  succeededFigure: "已完成",
  failedHeading: "转换未完成",
  failedReadLine: "CSV 已读取完成，但输出校验或正式发布未完成",
  failedFigure: "失败",
  cancelledHeading: "转换已停止",
  cancelledLine: "任务已安全停止，可重新开始或删除记录",
  cancelledFigure: "已停止",
  interruptedHeading: "转换已中断",
  interruptedResumable: "存在有效检查点，可以继续转换",
  interruptedNotResumable: "检查点不可用，可以重新开始或删除记录",
  interruptedFigure: "已中断",
  verifyingHeadingCount: (total: number) => `正在校验 ${total} 个输出文件`,
  verifyingHeading: "正在校验输出文件",
  currentPrefix: "当前：",
  preparingFirstOutput: "正在准备第一个输出文件",
  finalizingHeading: "所有输出校验通过",
  finalizingLine: "正在将已验证文件发布到正式分类目录，请勿关闭软件",
  readingDoneHeading: "CSV 读取完成",
  readingDoneLine: "正在关闭临时输出并准备完整性校验",
  runningHeading: "正在流式转换 CSV",
  queuedHeading: "等待开始",
  awaitingPreflight: "等待预检",
  overallProgressLabel: (symbol: string) => `${symbol} 总体转换进度`,
  // metric tiles
  validTicks: "有效 Tick",
  validTicksHint: "已通过格式和顺序校验",
  skippedRows: "跳过行",
  skippedHintSkip: "字段错误会写入 reject 且不进入输出；请确认跳过数量是否合理",
  skippedHintStop: "错误策略为立即停止",
  currentCheck: "当前校验",
  preparing: "准备中",
  verifyingHint: (percent: string, ordinal: number, total: string) =>
    `已校验 ${percent} · 第 ${ordinal} / ${total} 个输出 · 独立 Reader 正在完整读回校验`,
  currentStage: "当前阶段",
  publishStage: "分类发布",
  publishHint: "全部输出已校验，正在发布正式文件和报告",
  nextStage: "下一阶段",
  outputCheck: "输出校验",
  nextStageHint: "正在整理实际输出清单，随后逐个校验 FXT / HST / MT5 文件",
  speed: "实时速度",
  computing: "计算中",
  speedHint: "转换内核处理速度",
  checkpoint: "断点恢复",
  checkpointAvailable: "可用",
  checkpointNotNeeded: "无需恢复",
  checkpointNone: "未建立",
  // A checkpoint is on record but failed the resume check (the source changed, say).
  checkpointUnusable: "不可用",
  checkpointCleaned: "任务结束后清理检查点",
  // information sections
  ioSection: "输入与输出",
  sourceCsv: "源 CSV",
  profile: "CSV 格式模板",
  outputDir: "输出目录",
  open: "打开",
  report: "转换报告",
  contractSection: "输出契约",
  fxtPeriods: "FXT 周期",
  hstPeriods: "HST 周期",
  notGenerated: "不生成",
  mt5Tick: "MT5 Tick CSV",
  mt5TickOn: "生成 · 完整逐笔 Bid/Ask",
  mt5Bar: "MT5 M1 K线 CSV",
  mt5BarOn: "生成 · M1 OHLC/Volume/Spread",
  layout: "目录结构",
  layoutCategorized: "FXT / HST / MT5 Tick / MT5 M1 / 报告",
  layoutFlat: "旧版平铺目录",
  fxtOutput: "FXT 输出",
  fxtSingle: "单一标准文件，可超过 4 GiB",
  fxtSplit: "转换器分段文件（MT4 不可直接连续使用）",
  fxtStop: "达到配置上限时停止",
  errorPolicy: "错误策略",
  errorSkip: "跳过并记录（输出可能不完整）",
  errorStop: "遇到坏行立即停止",
  fxtSection: "FXT 交易环境",
  fxtSource: "参数来源",
  fxtGenericSource: "通用自动参数",
  fxtCustomized: " · 已自定义",
  spread: "点差",
  costs: "佣金 / Swap",
  costsValue: (commission: string, long: string, short: string) => `佣金 ${commission} · 多 ${long} / 空 ${short}`,
  contract: "合约 / Tick",
  contractValue: (size: string, tickSize: string, tickValue: string) =>
    `${size} · Tick Size ${tickSize} · Tick Value ${tickValue}`,
  lots: "手数 / 杠杆",
  lotsValue: (min: string, max: string, step: string, leverage: string) => `${min}–${max} · 步长 ${step} · 1:${leverage}`,
  protection: "保护距离",
  protectionValue: (stops: string, freeze: string) => `Stops ${stops} · Freeze ${freeze}`,
  fxtNote: "FXT 不包含滑点、延迟和拒单模拟；这些属于 MT4 或 EA 的执行环境。",
  timeline: "任务时间线",
  noEvents: "暂无任务事件。",
} as const;

export const VERIFICATION_TEXTS = {
  legacyReport: "该任务由旧版本生成，没有阶段 5 写后验证报告。",
  loading: "正在读取写后验证报告",
  unavailable: "验证报告不可用",
  passedTitle: "输出写后验证通过",
  failedTitle: "输出写后验证失败",
  rescanned: (n: number) => `独立 Reader 已重新扫描 ${n} 个 FXT / HST / MT5 CSV 文件`,
  openReport: "打开验证报告",
  outputs: " 输出",
  errors: " 错误",
  warnings: " 警告",
  recordsRead: " 条记录已读回",
  integrity: "文件完整性校验：",
  integrityDone: "已完成",
  integrityNone: "未计算",
  sha: "SHA-256：",
  shaDone: "已写入验证报告",
  shaNone: "未生成",
  shaTipDone: "每个输出的 SHA-256 校验值均已写入验证报告。",
  shaTipNone: "创建任务时未开启完整性校验，因此报告不会包含输出文件 SHA-256。",
  records: " 条",
  passed: "通过",
} as const;

// Notices and errors of the job actions.
export const jobDoneNotice = (symbol: string) => `${symbol} 转换完成`;
export const jobUpdatedNotice = (symbol: string) => `${symbol} 状态已更新`;
export const persistenceWarning = (jobId: string, message: string) => `任务 ${jobId} 的历史记录写入异常: ${message}`;
export const cancelJobNotice = (symbol: string) => `已请求安全停止 ${symbol}，正在保存检查点`;
export const deleteJobConfirm = (symbol: string) =>
  `确定删除任务记录“${symbol}”吗？\n\n本操作只删除软件中的任务显示记录及其检查点与临时工作文件（输出目录的 .mirok-jobs 中），不会删除源 CSV、已经生成的 FXT/HST/MT5 文件、转换报告或输出目录。`;
export const deletedJobNotice = (symbol: string) => `已删除任务记录：${symbol}`;
