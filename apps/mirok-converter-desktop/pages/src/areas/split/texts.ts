// The split page's own texts, exactly as the program shows them.
export const splitTexts = {
  context: "CSV 拆分",
  title: "定义分段规则，预览后再执行",
  description: "按年、按月或指定日期范围流式提取；不排序、不去重，也不会改写源文件。",
  readOnlyNote: "源 CSV 只读",

  canvasLabel: "CSV 拆分配置",
  step1Title: "选择源数据",
  step1Subtitle: "选择需要拆分的多年 Tick CSV",
  sourceField: "源 Tick CSV",
  sourcePlaceholder: "选择多年历史 CSV",
  chooseFile: "选择文件",
  sourceChosen: "已选择",
  sourceWaiting: "等待选择",
  sourceNone: "尚未选择源文件",

  step2Title: "定义拆分范围",
  step2Subtitle: "选择自然周期，或只提取一个连续日期区间",
  modeLabel: "拆分方式",
  startDate: "开始日期",
  endDate: "结束日期",
  dateHint: "包含当天",
  yearDirectories: "按年份创建子目录",
  rangeNote: "开始时刻包含，结束时刻不包含；界面中的结束日期会自动覆盖整天。",

  step3Title: "配置输出",
  step3Subtitle: "确认格式模板、保存位置和文件安全策略",
  profileField: "CSV 格式模板",
  profilePlaceholder: "请选择格式模板",
  outputDirField: "输出目录",
  outputDirHint: "建议选择空间充足的磁盘目录。",
  outputDirPlaceholder: "选择拆分结果目录",
  choose: "选择",
  overwrite: "允许原子替换同名输出",
  hashOutputs: "完成后校验文件完整性",
  hashTooltip: "转换完成后会对导出文件进行完整性检查，并生成 SHA-256 校验值。",

  inspectorLabel: "拆分计划摘要",
  inspectorCaption: "输出计划",
  inspectorTitle: "执行前确认",
  inspectorDescription: "所有信息来自当前设置；预览时才会读取源文件头尾样本。",
  summarySource: "源文件",
  summaryMode: "拆分方式",
  summaryRange: "日期范围",
  summaryRangeMissing: "待填写",
  summaryProfile: "格式模板",
  summaryOutput: "输出位置",
  summaryHash: "完整性校验",
  hashRun: "执行",
  hashSkip: "跳过",
  notChosen: "未选择",
  previewButton: "预览输出计划",
  previewing: "正在读取计划",
  planCount: "{n} 个计划输出",
  planSize: "预计占用约 {size}",
  planMore: "另有 {n} 个文件",
  noPreviewTitle: "尚未生成预览",
  noPreviewText: "选择完整参数后，可查看文件数量和预计占用空间。",

  barRunningProgress: "总体进度 {percent}",
  barEnded: "任务已结束",
  barIdle: "准备创建拆分任务",
  barHint: "执行前会完成格式、路径与磁盘空间预检",
  stopPublishing: "正在发布",
  stopStopping: "正在停止",
  stop: "安全停止",
  startBusy: "正在预检",
  startAgain: "按当前设置新建",
  start: "开始拆分",
  resume: "从检查点继续",
  resumeBusy: "正在处理",
  restart: "重新开始",
  discardResumable: "放弃检查点并新建",
  discardEnded: "新建拆分任务",

  runCaption: "当前拆分任务",
  metricRead: "已读取记录",
  metricReadHint: "源 CSV 累计读取行数",
  metricWritten: "已输出记录",
  metricWrittenHint: "落入目标分区的记录",
  metricPartitions: "已完成分区",
  metricPartitionsHint: "等待分区",
  metricProgress: "总体进度",
  metricProgressHint: "等待输出",
  checkpointKept: "检查点已保留。继续前会重新验证源 CSV、格式模板和请求参数。",
  reportVerified: "{n} 个输出均已通过回读及源 CSV 逐条对照",
  reportLine: "{records} 条记录 · {size}",
  openOutputDir: "打开输出目录",
  openReport: "打开拆分报告",

  restoreRangeFailed: "恢复日期范围失败：{error}",
} as const;

export const splitModeTexts = {
  year: { title: "按年份", detail: "每个自然年一个文件", summary: "按自然年" },
  month: { title: "按月份", detail: "每个自然月一个文件", summary: "按自然月" },
  time_range: { title: "指定区间", detail: "提取连续日期范围", summary: "指定日期区间" },
} as const;

export const splitStageLabels: Record<string, string> = {
  preflight: "正在预检源文件",
  splitting: "正在流式拆分",
  verifying: "正在校验输出并与源 CSV 逐条对照",
  finalizing: "正在原子发布全部结果",
};

export const splitErrors = {
  missingFields: "请选择源 CSV、格式模板和输出目录。",
  missingDates: "指定时间段模式需要填写开始日期和结束日期。",
  endBeforeStart: "结束日期不能早于开始日期。",
  unsupportedZone: "不支持的源时区：{zone}",
  badDate: "日期无效：{date}",
} as const;

export const waitingLabel = "等待开始";

export const fileDialogFilterName = "CSV 行情数据";

// Notices of the split run.
export const SPLIT_NOTICES = {
  succeeded: "CSV 拆分完成",
  cancelled: "CSV 拆分已安全停止",
  other: "CSV 拆分未完成",
  resumed: "已从安全检查点继续 CSV 拆分",
  restarted: "已清理旧检查点并重新开始 CSV 拆分",
  cancelRequested: "已请求安全停止 CSV 拆分，正在保存检查点",
  discarded: "已清除 CSV 拆分任务记录和未发布检查点，正式输出未受影响",
} as const;
