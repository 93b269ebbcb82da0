// The CSV merge runtime: the application's one saved merge run (the one going on, or the
// last one, until the next start replaces it) with the cancel flag of that run, behind
// one lock, mirrored into "csv-merge-runtime.json" at every change so that the pages
// find it again after a restart and an interrupted merge can be resumed.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/csv_merge.h"
#include "mirok/core/result.h"
#include "mirok/desktop/csv_merge_records.h"
#include "mirok/desktop/csv_tool_runtimes.h"

namespace mirok::desktop {

inline constexpr std::string_view kCsvMergeRuntimeFile = "csv-merge-runtime.json";

// The texts of "csv-merge-runtime.json"; each "{}" is the detail.
inline constexpr CsvToolStateTexts kCsvMergeStateTexts{
    .file_name = kCsvMergeRuntimeFile,
    .messages = {.no_parent = "CSV 合并状态路径没有父目录",
                 .create_dir = "创建 CSV 合并状态目录失败: {}",
                 .write = "写入 CSV 合并状态失败: {}",
                 .sync = "同步 CSV 合并状态失败: {}",
                 .publish = "发布 CSV 合并状态失败: {}"},
    .serialize = "序列化 CSV 合并状态失败: {}",
    .read = "读取 CSV 合并状态失败: {}",
    .corrupt = "CSV 合并状态文件损坏: {}",
    .quarantine_failed = "CSV 合并状态文件损坏，且无法隔离 {}: {}",
    .quarantined_suffix = "; corrupt CSV merge runtime state was quarantined",
    .interrupted = kCsvMergeInterruptedText};

using CsvMergeWorkerHooks = CsvToolWorkerHooks<core::CsvMergeSpec, core::CsvMergeRunOptions,
                                               core::CsvMergeReport, core::CsvMergeProgressFn>;

using CsvMergeEntry = CsvToolEntry<CsvMergeRun>;

// The merge's runtime: its state file, its work folders and its clean-up conclusion.
const CsvToolKind<CsvMergeRun>& csv_merge_kind();

// One per application, shared by pointer with the worker of its running run.
class CsvMergeRuntime : public CsvToolRuntime<CsvMergeRun, CsvMergeWorkerHooks> {
 public:
  explicit CsvMergeRuntime(std::optional<std::filesystem::path> state_file,
                           std::optional<CsvMergeEntry> entry = std::nullopt);
  static const CsvToolKind<CsvMergeRun>& kind_of_tool() { return csv_merge_kind(); }
};

}  // namespace mirok::desktop
