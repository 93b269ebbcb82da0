// The CSV merge commands of the pages (start, cancel, current), the worker thread that
// runs one merge, its progress sink and the messages on the start call's `onEvent`
// channel: "state" once the run is installed, "progress" at every report, "terminal"
// once at the end, after which the run's resource claim is released.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv_tools/csv_tool_commands.h"
#include "mirok/core/csv_merge.h"
#include "mirok/core/result.h"
#include "mirok/desktop/csv_merge_runtime.h"
#include "mirok/desktop/dispatcher.h"
#include "mirok/desktop/job_manager.h"
#include "mirok/desktop/resource_claims.h"

namespace mirok::desktop {

inline constexpr std::string_view kCsvMergeRunIdPrefix = "csv-merge-";
inline constexpr std::string_view kCsvMergeClaimLabel = "CSV 合并任务 {}";
inline constexpr std::string_view kCsvMergeThreadName = "mirok-csv-merge-{}";
inline constexpr std::size_t kCsvMergeThreadStackBytes = 2 * 1024 * 1024;

inline constexpr std::string_view kMergeOutputNoParentText = "合并输出没有父目录: {}";
inline constexpr std::string_view kMergeOutputNameText = "合并输出文件名不是有效 UTF-8";
inline constexpr std::string_view kMergeNothingToContinueText =
    "没有可恢复或可重新开始的 CSV 合并任务。";
inline constexpr std::string_view kMergeNothingToResumeText = "没有可恢复的 CSV 合并任务。";
inline constexpr std::string_view kMergeResumeMismatchText =
    "恢复请求与保存的 CSV 合并任务不一致。";
inline constexpr std::string_view kMergeNoCheckpointText = "CSV 合并任务没有可用检查点。";
inline constexpr std::string_view kMergeAlreadyRunningText =
    "已有 CSV 合并任务正在运行，请等待完成或先安全停止。";
// The saved run's id.
inline constexpr std::string_view kMergeDiscardFirstText =
    "CSV 合并任务 {} 可从检查点继续；请继续该任务，或确认放弃后再新建任务。";
inline constexpr std::string_view kMergeThreadFailedText = "无法启动 CSV 合并线程: {}";
inline constexpr std::string_view kMergeWorkerUnknownPanicText = "CSV 合并工作线程发生未知异常";
inline constexpr std::string_view kMergeNotRunningText = "CSV 合并任务未在运行: {}";
inline constexpr std::string_view kMergeShuttingDownText =
    "application is shutting down; CSV merge {} was not started";

// The messages of one run on its channel, and their sender.
using CsvMergeStateEvent = CsvToolStateEvent<CsvMergeRun>;
using CsvMergeProgressEvent = CsvToolProgressEvent<CsvMergeProgress>;
using CsvMergeTerminalEvent = CsvToolTerminalEvent<CsvMergeRun>;
using CsvMergeEvent = CsvToolEvent<CsvMergeRun>;
using CsvMergeEventSink = CsvToolEventSink<CsvMergeRun>;

// The merge's claimed paths: every input and the profile read; the output, its report
// and the run's work directory written.
core::Expected<std::vector<ClaimedPath>, std::string> merge_claim_paths(
    std::string_view run_id, const core::CsvMergeSpec& spec);

// What a start asks beyond the request.
struct CsvMergeStartOptions {
  StartMode mode = StartMode::Fresh;
  // A start of another run may replace a saved run that could still be resumed only
  // when asked to. The work area of a replaced run is removed.
  bool discard_saved = false;
  // Once raised, no run is installed.
  const std::atomic<bool>* shutting_down = nullptr;
};

// Installs the run as running, saves it, sends "state" and starts the worker thread,
// which runs the merge on the start's check `prepared`; the installed run, or an error
// text. The start rules are judged on the saved run in the install's hold of the lock.
// A run that sent "state" always ends with "terminal", a failed thread start included.
core::Expected<CsvMergeRun, std::string> start_csv_merge_worker(
    const std::shared_ptr<CsvMergeRuntime>& runtime, std::string_view run_id,
    const core::CsvMergeSpec& spec, const CsvMergeStartOptions& options,
    std::shared_ptr<const core::CsvMergePreparedStart> prepared,
    std::shared_ptr<const CsvMergeEventSink> events);

// The progress callback of run `run_id`: records the progress, saves the state file
// (failures ignored) and sends "progress".
core::CsvMergeProgressFn csv_merge_progress_sink(std::shared_ptr<CsvMergeRuntime> runtime,
                                                 std::string run_id,
                                                 std::shared_ptr<const CsvMergeEventSink> events);

// The commands' bodies.
core::Expected<core::JsonValue, std::string> start_csv_merge(
    const std::shared_ptr<CsvMergeRuntime>& runtime, const ResourceClaims& claims,
    const core::CsvMergeSpec& spec, std::optional<std::string> run_id,
    std::optional<CommandChannel> on_event, const CsvMergeStartOptions& options);
core::Expected<core::JsonValue, std::string> cancel_csv_merge(const CsvMergeRuntime& runtime,
                                                              std::string_view run_id);
core::Expected<core::JsonValue, std::string> current_csv_merge(const CsvMergeRuntime& runtime);

// Registers start_csv_merge (a task), cancel_csv_merge and current_csv_merge.
void register_csv_merge_commands(Dispatcher& dispatcher);

}  // namespace mirok::desktop
