/*
 * Fits CSV split runs into the runtime shared by the CSV tools. The kind joins the state texts and
 * the JSON form with two callbacks that pick the spec and id out of a run for the core functions,
 * and the constructor hands it to the base class.
 */
#include "mirok/desktop/csv_split_runtime.h"

namespace mirok::desktop {

namespace {

core::Result<std::filesystem::path> csv_split_run_work_dir(const CsvSplitRun& run) {
  return core::csv_split_work_dir(run.spec.outputDir, run.id);
}

std::optional<core::CsvSplitReport> conclude_csv_split(const CsvSplitRun& run) {
  return core::conclude_published_csv_split(run.spec, run.id);
}

}  // namespace

const CsvToolKind<CsvSplitRun>& csv_split_kind() {
  static const CsvToolKind<CsvSplitRun> kind{kCsvSplitStateTexts, csv_split_run_form(),
                                             &csv_split_run_work_dir, &conclude_csv_split};
  return kind;
}

CsvSplitRuntime::CsvSplitRuntime(std::optional<std::filesystem::path> state_file,
                                 std::optional<CsvSplitEntry> entry)
    : CsvToolRuntime(std::move(state_file), csv_split_kind(), std::move(entry)) {}

}  // namespace mirok::desktop
