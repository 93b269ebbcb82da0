// The CSV split's records as the application keeps and shows them: the request read
// from a command's argument (with the pages' defaults), the progress and the saved run
// (shaped as every CSV tool's run, mirok/desktop/csv_tool_runs.h). The report is the
// split's own record (mirok/core/csv_split.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirok/core/csv_split.h"
#include "mirok/core/json.h"
#include "mirok/core/result.h"
#include "mirok/desktop/csv_tool_runs.h"

namespace mirok::desktop {

// Defaults of a request key the pages may leave out.
inline constexpr bool kSplitDefaultCreateYearDirectories = true;
inline constexpr std::uint64_t kSplitDefaultProgressEveryRecords = 100000;
inline constexpr double kSplitDefaultDiskSafetyRatio = 1.05;

// A request: `input`, `profile`, `outputDir` and `mode` required, the rest defaulted
// when absent (null only for the range ends); values are checked by the preflight.
core::JsonResult<core::CsvSplitSpec> read_csv_split_spec(const core::JsonValue& value);
// Paths compared component-wise, the ratio by its bits.
bool csv_split_specs_equal(const core::CsvSplitSpec& a, const core::CsvSplitSpec& b);

// The mode and the stage: the name, or an object whose one key is the name and whose
// value is null.
core::JsonResult<core::CsvSplitMode> csv_split_mode_from_value(const core::JsonValue& value);
core::JsonResult<core::CsvSplitStage> csv_split_stage_from_value(const core::JsonValue& value);

core::Result<core::JsonValue> csv_split_progress_to_json(const core::CsvSplitProgress& progress);
core::JsonResult<core::CsvSplitProgress> csv_split_progress_from_value(
    const core::JsonValue& value);

inline constexpr std::string_view kCsvSplitInterruptedText =
    "应用上次退出时 CSV 拆分尚未完成，可从检查点继续。";

// The one saved split run.
using CsvSplitRun = CsvToolRun<core::CsvSplitSpec, core::CsvSplitProgress, core::CsvSplitReport>;
// How the run writes and reads its request, progress and report.
const CsvToolRunForm<CsvSplitRun>& csv_split_run_form();

core::Result<core::JsonValue> csv_split_run_to_value(const CsvSplitRun& run);
// The compact form the commands answer and the events carry.
core::Result<std::string> csv_split_run_to_json(const CsvSplitRun& run);
core::JsonResult<CsvSplitRun> csv_split_run_from_value(const core::JsonValue& value);

}  // namespace mirok::desktop
