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

// One per application, shared by pointer with the worker of its running run.
class CsvMergeRuntime : public CsvToolRuntime<CsvMergeRun, CsvMergeWorkerHooks> {
 public:
  explicit CsvMergeRuntime(std::optional<std::filesystem::path> state_file,
                           std::optional<CsvMergeEntry> entry = std::nullopt);
};

// Loads the state file at set-up, as recover_csv_tool_runtime does.
core::Expected<std::shared_ptr<CsvMergeRuntime>, std::string> recover_csv_merge_runtime(
    const std::filesystem::path& state_file);

// Stores `progress` into the saved run when it is this running run, then saves (also
// when nothing changed; a failed write is left to the next one).
void record_csv_merge_progress(CsvMergeRuntime& runtime, std::string_view run_id,
                               const CsvMergeProgress& progress);

// Records the outcome of run `run_id`: none when the saved run is another one. The run
// is resumable only when it failed or was cancelled, `resumable_outcome` holds and its
// checkpoint exists.
std::optional<CsvMergeRun> finish_csv_merge_run(CsvMergeRuntime& runtime, std::string_view run_id,
                                                CsvToolRunStatus status,
                                                std::optional<core::CsvMergeReport> report,
                                                std::optional<std::string> error,
                                                bool resumable_outcome);

// Whether the run's work directory holds checkpoint.json or checkpoint.previous.json.
bool has_csv_merge_checkpoint(const CsvMergeRun& run);

inline std::vector<std::string> current_csv_merge_run(const CsvMergeRuntime& runtime) {
  return runtime.running_ids();
}

// Whole milliseconds on the monotonic clock from `since` to now: 0 when `since` lies
// ahead, saturating.
std::uint64_t elapsed_millis_since(std::chrono::steady_clock::time_point since);

}  // namespace mirok::desktop
