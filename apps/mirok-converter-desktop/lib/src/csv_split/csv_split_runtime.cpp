#include "mirok/desktop/csv_split_runtime.h"

namespace mirok::desktop {

namespace fs = std::filesystem;

CsvSplitRuntime::CsvSplitRuntime(std::optional<fs::path> state_file,
                                 std::optional<CsvSplitEntry> entry)
    : CsvToolRuntime(std::move(state_file), kCsvSplitStateTexts, csv_split_run_form(),
                     std::move(entry)) {}

bool has_csv_split_checkpoint(const CsvSplitRun& run) {
  return has_csv_tool_checkpoint(core::csv_split_work_dir(run.spec.outputDir, run.id));
}

namespace {

std::optional<core::CsvSplitReport> conclude_csv_split(const CsvSplitRun& run) {
  return core::conclude_published_csv_split(run.spec, run.id);
}

}  // namespace

core::Expected<std::shared_ptr<CsvSplitRuntime>, std::string> recover_csv_split_runtime(
    const fs::path& state_file) {
  return recover_csv_tool_runtime<CsvSplitRuntime>(state_file, kCsvSplitStateTexts,
                                                   csv_split_run_form(), &has_csv_split_checkpoint,
                                                   &conclude_csv_split);
}

std::optional<CsvSplitRun> finish_csv_split_run(CsvSplitRuntime& runtime, std::string_view run_id,
                                                CsvToolRunStatus status,
                                                std::optional<core::CsvSplitReport> report,
                                                std::optional<std::string> error,
                                                bool resumable_outcome) {
  return finish_csv_tool_run(runtime, run_id, status, std::move(report), std::move(error),
                             resumable_outcome, &has_csv_split_checkpoint);
}

}  // namespace mirok::desktop
