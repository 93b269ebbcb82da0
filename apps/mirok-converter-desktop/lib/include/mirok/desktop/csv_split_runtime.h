// The CSV split runtime: the application's one saved split run (the one going on, or the
// last one that ended and was not cleared) with the cancel flag of that run, behind one
// lock, mirrored into "csv-split-runtime.json" at every change so that the pages find it
// again after a restart and an interrupted split can be resumed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/csv_split.h"
#include "mirok/core/result.h"
#include "mirok/desktop/csv_split_records.h"
#include "mirok/desktop/csv_tool_runtimes.h"

namespace mirok::desktop {

inline constexpr std::string_view kCsvSplitRuntimeFile = "csv-split-runtime.json";

// The texts of "csv-split-runtime.json"; each "{}" is the detail.
inline constexpr CsvToolStateTexts kCsvSplitStateTexts{
    .file_name = kCsvSplitRuntimeFile,
    .messages = {.no_parent = "CSV 拆分状态路径没有父目录",
                 .create_dir = "创建 CSV 拆分状态目录失败: {}",
                 .write = "写入 CSV 拆分状态失败: {}",
                 .sync = "同步 CSV 拆分状态失败: {}",
                 .publish = "发布 CSV 拆分状态失败: {}"},
    .serialize = "序列化 CSV 拆分状态失败: {}",
    .read = "读取 CSV 拆分状态失败: {}",
    .corrupt = "CSV 拆分状态文件损坏: {}",
    .quarantine_failed = "CSV 拆分状态文件损坏，且无法隔离 {}: {}",
    .quarantined_suffix = "; corrupt CSV split runtime state was quarantined",
    .interrupted = kCsvSplitInterruptedText};

using CsvSplitWorkerHooks = CsvToolWorkerHooks<core::CsvSplitSpec, core::CsvSplitRunOptions,
                                               core::CsvSplitReport, core::CsvSplitProgressSink>;

using CsvSplitEntry = CsvToolEntry<CsvSplitRun>;

// The split's runtime: its state file, its work folders and its clean-up conclusion.
const CsvToolKind<CsvSplitRun>& csv_split_kind();

// One per application, shared by pointer with the worker of its running run.
class CsvSplitRuntime : public CsvToolRuntime<CsvSplitRun, CsvSplitWorkerHooks> {
 public:
  explicit CsvSplitRuntime(std::optional<std::filesystem::path> state_file,
                           std::optional<CsvSplitEntry> entry = std::nullopt);
  static const CsvToolKind<CsvSplitRun>& kind_of_tool() { return csv_split_kind(); }
};

}  // namespace mirok::desktop
