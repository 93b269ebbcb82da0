// The CSV merge's records as the application keeps and shows them: the progress and the
// saved run. The request and the report are the merge's own records
// (mirok/core/csv_merge.h); the run is the shape shared with the split.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirok/core/csv_merge.h"
#include "mirok/core/json.h"
#include "mirok/core/result.h"
#include "mirok/desktop/csv_tool_runs.h"

namespace mirok::desktop {

inline constexpr std::string_view kCsvMergeInterruptedText =
    "应用上次退出时 CSV 合并尚未完成，可从检查点继续。";

struct CsvMergeProgress {
  core::CsvMergeStage stage = core::CsvMergeStage::Preflight;
  std::uint64_t recordsRead = 0;
  std::uint64_t recordsWritten = 0;
  std::uint64_t duplicatesRemoved = 0;
  std::uint64_t bytesRead = 0;
  std::uint64_t totalBytes = 0;
  std::optional<std::filesystem::path> currentInput;
  // Since the start of the current attempt: a resume counts from 0 again.
  std::uint64_t elapsedMillis = 0;
  friend bool operator==(const CsvMergeProgress&, const CsvMergeProgress&) = default;
};

core::JsonResult<core::CsvMergeStage> csv_merge_stage_from_value(const core::JsonValue& value);
core::Result<core::JsonValue> csv_merge_progress_to_value(const CsvMergeProgress& progress);
core::JsonResult<CsvMergeProgress> csv_merge_progress_from_value(const core::JsonValue& value);

// The one saved merge run.
using CsvMergeRun = CsvToolRun<core::CsvMergeSpec, CsvMergeProgress, core::CsvMergeReport>;
// How the run writes and reads its request, progress and report.
const CsvToolRunForm<CsvMergeRun>& csv_merge_run_form();

core::Result<core::JsonValue> csv_merge_run_to_value(const CsvMergeRun& run);
// The compact form the commands answer and the messages carry.
core::Result<std::string> csv_merge_run_to_json(const CsvMergeRun& run);
// `id`, `status`, `spec`, `progress`, `startedUnixMillis` and `resumable` required.
core::JsonResult<CsvMergeRun> csv_merge_run_from_value(const core::JsonValue& value);

// Whether a resume request names the saved run's files: the same number of inputs, each
// input, the profile and the output equal as paths (component-wise, letter case counts).
bool csv_merge_spec_paths_equal(const core::CsvMergeSpec& a, const core::CsvMergeSpec& b);

}  // namespace mirok::desktop
