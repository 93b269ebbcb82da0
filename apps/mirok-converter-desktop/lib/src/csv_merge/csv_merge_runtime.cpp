#include "mirok/desktop/csv_merge_runtime.h"

#include <limits>
#include <utility>

#include "mirok/core/platform.h"

namespace mirok::desktop {

namespace fs = std::filesystem;

CsvMergeRuntime::CsvMergeRuntime(std::optional<fs::path> state_file,
                                 std::optional<CsvMergeEntry> entry)
    : CsvToolRuntime(std::move(state_file), kCsvMergeStateTexts, csv_merge_run_form(),
                     std::move(entry)) {}

bool has_csv_merge_checkpoint(const CsvMergeRun& run) {
  return has_csv_tool_checkpoint(core::csv_merge_work_dir(run.spec.output, run.id));
}

namespace {

std::optional<core::CsvMergeReport> conclude_csv_merge(const CsvMergeRun& run) {
  return core::conclude_published_csv_merge(run.spec, run.id);
}

}  // namespace

core::Expected<std::shared_ptr<CsvMergeRuntime>, std::string> recover_csv_merge_runtime(
    const fs::path& state_file) {
  return recover_csv_tool_runtime<CsvMergeRuntime>(state_file, kCsvMergeStateTexts,
                                                   csv_merge_run_form(), &has_csv_merge_checkpoint,
                                                   &conclude_csv_merge);
}

void record_csv_merge_progress(CsvMergeRuntime& runtime, std::string_view run_id,
                               const CsvMergeProgress& progress) {
  record_csv_tool_progress(runtime, run_id, progress);
}

std::optional<CsvMergeRun> finish_csv_merge_run(CsvMergeRuntime& runtime, std::string_view run_id,
                                                CsvToolRunStatus status,
                                                std::optional<core::CsvMergeReport> report,
                                                std::optional<std::string> error,
                                                bool resumable_outcome) {
  return finish_csv_tool_run(runtime, run_id, status, std::move(report), std::move(error),
                             resumable_outcome, &has_csv_merge_checkpoint);
}

std::uint64_t elapsed_millis_since(std::chrono::steady_clock::time_point since) {
  const auto now = core::platform::MonotonicClock::now();
  if (now <= since) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  if (millis < 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(millis);
}

}  // namespace mirok::desktop
