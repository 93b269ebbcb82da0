// The shell's own texts.
export const PRODUCT_TITLE = "弥罗数据转换";
export const PRODUCT_CAPTION = "CSV 数据工作台";
export const NAV_LABEL = "主要功能";
export const NAV_CONVERT = "数据转换";
export const NAV_SPLIT = "CSV 拆分";
export const NAV_MERGE = "CSV 合并";
export const NAV_SETTINGS = "设置";
export const NEW_JOB = "新建转换";
export const UPDATE_CHECK_TOOLTIP = "检查软件更新";
export const UPDATE_CHECK_NAME = "检查更新";
export const updateAvailableText = (version: string) => `发现新版本 ${version}`;

export const LOADING_LABEL = "正在加载任务历史和恢复状态";

export const RECOVERY_TITLE = "检测到可恢复任务";
export const RECOVERY_TEXT = "应用已把上次运行中的任务标记为可恢复，继续前仍会验证 CSV、格式模板和任务指纹。";
export const recoveryButton = (count: number) => `查看 ${count} 个检查点`;
export const CLOSE_NOTICE = "关闭提示";
export const ERROR_TITLE = "操作未完成";
export const CLOSE_ERROR = "关闭错误";

export const SIDEBAR_TITLE = "转换任务";
export const runningCaption = (n: number) => `${n} 个正在运行`;
export const recordsCaption = (n: number) => `${n} 条本地记录`;
export const REFRESH_TOOLTIP = "重新读取任务历史";
export const REFRESH_NAME = "刷新任务";
export const NEW_JOB_ICON = "新建转换任务";
export const SEARCH_PLACEHOLDER = "搜索品种或任务编号";
export const FILTER_LABELS = { all: "全部 ", active: "运行 ", recoverable: "恢复 ", finished: "完成 " } as const;
export const NO_MATCH_TITLE = "没有匹配的任务";
export const NO_MATCH_CAPTION = "调整搜索或筛选条件后重试。";
export const EMPTY_TITLE = "暂无转换任务";
export const EMPTY_CAPTION = "新建后，进度和恢复状态会显示在这里。";

export const STATUS_LABEL = "应用状态";
export const ENGINE_OK = "转换引擎正常";
export const STORE_OK_TOOLTIP = "本地任务记录工作正常";
export const STORE_OK = "任务记录：正常";
export const statusCounts = (jobs: number, active: number) => `任务 ${jobs} · 运行中 ${active}`;
export const versionLink = (version: string | undefined) => `v${version ?? "—"}`;

export const DROP_TEXT = { merge: "松开以加入 CSV 文件队列", split: "松开以选择待拆分 CSV", convert: "松开以创建转换任务" } as const;
export const DROP_CAPTION = "仅接收 .csv 文件，源文件始终保持只读";
export const DROP_NO_CSV = "请拖入 CSV 文件。其他格式不会加入当前任务。";

export const CLOSE_TITLE = "仍有任务正在运行";
export const closeText = (n: number) =>
  `当前有 ${n} 个任务未完成。退出前会请求安全停止；数据转换、CSV 拆分和 CSV 合并都会保存检查点，全部工作线程停止后软件才会退出。`;
export const stoppingText = (seconds: number) => `正在等待任务写入检查点并关闭文件（${seconds} 秒）……`;
export const STOPPING_LONG =
  "安全停止耗时较长。建议继续等待；只有确认接受丢失最近检查点之后进度时，才使用强制退出。";
export const KEEP_RUNNING = "继续运行";
export const FORCE_EXIT = "强制退出";
export const STOP_AND_EXIT = "停止任务并退出";
export const STOPPING = "正在安全停止";
export const FORCE_EXIT_AFTER_SECONDS = 30;
