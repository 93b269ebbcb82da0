// The CSV split commands of the pages (preview, start, cancel, current, discard), the
// worker thread that runs one split, its progress sink and the messages on the start
// call's `onEvent` channel: "state" once the run is installed, "progress" at every
// report, "terminal" once at the end, after which the run's resource claim is released.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv_tools/csv_tool_commands.h"
#include "mirok/core/csv_split.h"
#include "mirok/core/result.h"
#include "mirok/desktop/csv_split_runtime.h"
#include "mirok/desktop/dispatcher.h"
#include "mirok/desktop/job_manager.h"
#include "mirok/desktop/resource_claims.h"

namespace mirok::desktop {

inline constexpr std::string_view kCsvSplitRunIdPrefix = "csv-split-";
inline constexpr std::string_view kCsvSplitClaimLabel = "CSV 拆分任务 {}";
inline constexpr std::string_view kCsvSplitThreadName = "mirok-csv-split-{}";
inline constexpr std::size_t kCsvSplitThreadStackBytes = 2 * 1024 * 1024;

inline constexpr std::string_view kSplitNothingToResumeText =
    "没有可恢复或可重新开始的 CSV 拆分任务。";
inline constexpr std::string_view kSplitStillRunningText = "当前 CSV 拆分任务仍在运行。";
inline constexpr std::string_view kSplitMismatchText =
    "继续或重新开始请求与保存的 CSV 拆分任务不一致。";
inline constexpr std::string_view kSplitNoCheckpointText = "CSV 拆分任务没有可用检查点。";
inline constexpr std::string_view kSplitDiscardFirstText =
    "请先清除上一条 CSV 拆分任务记录，再新建任务。";
inline constexpr std::string_view kSplitAlreadyRunningText =
    "已有 CSV 拆分任务正在运行，请等待完成或先安全停止。";
inline constexpr std::string_view kSplitThreadFailedText = "无法启动 CSV 拆分线程: {}";
inline constexpr std::string_view kSplitWorkerUnknownPanicText = "CSV 拆分工作线程发生未知异常";
inline constexpr std::string_view kSplitNotRunningText = "CSV 拆分任务未在运行: {}";
inline constexpr std::string_view kSplitNothingToDiscardText = "没有可清除的 CSV 拆分任务。";
inline constexpr std::string_view kSplitDiscardMismatchText = "CSV 拆分任务不匹配: {}";
inline constexpr std::string_view kSplitDiscardRunningText =
    "运行中的 CSV 拆分任务不能清除，请先安全停止。";
inline constexpr std::string_view kSplitDiscardFailedText = "清除 CSV 拆分检查点失败: {}";
inline constexpr std::string_view kSplitRunIdFailedText = "无法生成 CSV 拆分任务编号: {}";
inline constexpr std::string_view kSplitShuttingDownText =
    "application is shutting down; CSV split {} was not started";

// The messages of one run on its channel, and their sender.
using CsvSplitStateEvent = CsvToolStateEvent<CsvSplitRun>;
using CsvSplitProgressEvent = CsvToolProgressEvent<core::CsvSplitProgress>;
using CsvSplitTerminalEvent = CsvToolTerminalEvent<CsvSplitRun>;
using CsvSplitEvent = CsvToolEvent<CsvSplitRun>;
using CsvSplitEventSink = CsvToolEventSink<CsvSplitRun>;

// "csv-split-" and a random version 4 UUID into `id`, or the error text.
core::Expected<void, std::string> new_csv_split_run_id(std::string& id);

// The start rules on a copy of the saved run: nothing, or one refusal text.
std::optional<std::string> check_csv_split_start(const std::optional<CsvSplitRun>& saved,
                                                 std::string_view run_id,
                                                 const core::CsvSplitSpec& spec, StartMode mode);

// The split's claimed paths: input and profile read; every planned output, the report and
// the run's work folder written.
core::Expected<std::vector<ClaimedPath>, std::string> split_claim_paths(
    std::string_view run_id, const core::CsvSplitSpec& spec, const core::CsvSplitPreview& preview);

// Installs the run as running, saves it, sends "state" and starts the worker thread,
// which runs the split on the start's check `prepared`; the installed run, or an error
// text. The start rules are judged again on the saved run in the install's hold of the
// lock. A run that sent "state" always ends with "terminal", a failed thread start
// included. `shutting_down` (when given) refuses the install once raised.
core::Expected<CsvSplitRun, std::string> start_csv_split_worker(
    const std::shared_ptr<CsvSplitRuntime>& runtime, std::string_view run_id,
    const core::CsvSplitSpec& spec, StartMode mode,
    std::shared_ptr<const core::CsvSplitPreparedStart> prepared,
    std::shared_ptr<const CsvSplitEventSink> events,
    const std::atomic<bool>* shutting_down = nullptr);

// The progress callback: stores the report in the saved run when it is this running run,
// saves the state file (failures ignored) and sends "progress".
void csv_split_progress_sink(CsvSplitRuntime& runtime, std::string_view run_id,
                             const CsvSplitEventSink* events,
                             const core::CsvSplitProgress& progress);

// The commands' bodies.
core::Expected<core::JsonValue, std::string> preview_csv_split(const core::CsvSplitSpec& spec);
core::Expected<core::JsonValue, std::string> start_csv_split(
    const std::shared_ptr<CsvSplitRuntime>& runtime, const ResourceClaims& claims,
    const core::CsvSplitSpec& spec, StartMode mode, std::optional<std::string> run_id,
    std::optional<CommandChannel> on_event, const std::atomic<bool>* shutting_down = nullptr);
core::Expected<core::JsonValue, std::string> cancel_csv_split(const CsvSplitRuntime& runtime,
                                                              std::string_view run_id);
core::Expected<core::JsonValue, std::string> current_csv_split(const CsvSplitRuntime& runtime);
core::Expected<core::JsonValue, std::string> discard_csv_split(CsvSplitRuntime& runtime,
                                                               std::string_view run_id);

// Registers preview_csv_split, start_csv_split (a task), cancel_csv_split,
// current_csv_split and discard_csv_split.
void register_csv_split_commands(Dispatcher& dispatcher);

}  // namespace mirok::desktop
