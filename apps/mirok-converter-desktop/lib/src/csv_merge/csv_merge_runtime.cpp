/*
 * Binds the shared CSV tool runtime to the merge: it supplies the state texts, the JSON form, the
 * work directory and the function that concludes an already published merge.
 */
#include "mirok/desktop/csv_merge_runtime.h"

#include <limits>
#include <utility>

#include "mirok/core/platform.h"

namespace mirok::desktop {

namespace {

core::Result<std::filesystem::path> csv_merge_run_work_dir(const CsvMergeRun& run) {
  return core::csv_merge_work_dir(run.spec.output, run.id);
}

std::optional<core::CsvMergeReport> conclude_csv_merge(const CsvMergeRun& run) {
  return core::conclude_published_csv_merge(run.spec, run.id);
}

}  // namespace

// Built once and kept for the whole program, so a runtime can refer to it for its entire life.
const CsvToolKind<CsvMergeRun>& csv_merge_kind() {
  static const CsvToolKind<CsvMergeRun> kind{kCsvMergeStateTexts, csv_merge_run_form(),
                                             &csv_merge_run_work_dir, &conclude_csv_merge};
  return kind;
}

CsvMergeRuntime::CsvMergeRuntime(std::optional<std::filesystem::path> state_file,
                                 std::optional<CsvMergeEntry> entry)
    : CsvToolRuntime(std::move(state_file), csv_merge_kind(), std::move(entry)) {}

}  // namespace mirok::desktop
