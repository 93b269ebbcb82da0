/*
 * Converts CSV split runs, and the spec, progress and report inside them, to JSON values and back.
 * The converters for these parts are gathered in one form table, which the run functions at the
 * end hand to the code shared by the CSV tools. Writing can fail because a path may not convert,
 * while reading reports its failures as JSON errors. Progress is both written and read here, so a
 * key renamed on one side must be renamed on the other or saved progress can no longer be read.
 */
#include "mirok/desktop/csv_split_records.h"

#include <bit>
#include <utility>

#include "mirok/core/platform.h"
#include "mirok/core/text.h"

namespace mirok::desktop {

namespace fs = std::filesystem;
using core::JsonResult;
using core::JsonValue;

namespace {

// Converts the path before touching `object`, so a failed conversion returns its error and leaves
// the object without the key.
core::Status add_path(JsonValue& object, std::string key, const std::optional<fs::path>& path) {
  MIROK_TRY_ASSIGN(JsonValue value, json_path_value(path));
  object.add(std::move(key), std::move(value));
  return {};
}

// The report is read by the split's own reader, whose errors are JSON errors.
JsonResult<core::CsvSplitReport> read_report(const JsonValue& value) {
  auto report = core::csv_split_report_from_json(value);
  if (report) return std::move(report).value();
  // A JSON error wrapped in the converter error is passed on unchanged; any other kind keeps only
  // its message and gets the position of the report value.
  if (const auto* json = report.error().get<core::ConverterError::Json>()) return json->error;
  return core::json_custom_error(report.error().message(), value.position());
}

}  // namespace

JsonResult<core::CsvSplitMode> csv_split_mode_from_value(const JsonValue& value) {
  // The index of the matched name is cast straight to the enum, so the name table must follow the
  // enumerators' order from 0: the name at index 1 becomes the enumerator with value 1.
  MIROK_TRY_ASSIGN(std::size_t index, read_unit_variant(value, core::CSV_SPLIT_MODE_NAMES));
  return static_cast<core::CsvSplitMode>(index);
}

JsonResult<core::CsvSplitStage> csv_split_stage_from_value(const JsonValue& value) {
  // Same index rule as for the mode; the progress writer looks names up in this table by enum
  // value, so a reordering must cover both the table and the enum.
  MIROK_TRY_ASSIGN(std::size_t index, read_unit_variant(value, core::CSV_SPLIT_STAGE_NAMES));
  return static_cast<core::CsvSplitStage>(index);
}

JsonResult<core::CsvSplitSpec> read_csv_split_spec(const JsonValue& value) {
  core::CsvSplitSpec s;
  // These defaults must be set before `r.read`, which overwrites them only for keys that are
  // present. Setting them afterwards would discard the values read.
  s.createYearDirectories = kSplitDefaultCreateYearDirectories;
  s.progressEveryRecords = kSplitDefaultProgressEveryRecords;
  s.diskSafetyRatio = kSplitDefaultDiskSafetyRatio;
  core::JsonStructReader r("CsvSplitSpec");
  // The calls only describe the fields; the members of `s` are filled when `r.read` runs. Both
  // paths, the output folder and the mode are required, the rest may be absent.
  r.field("input", core::json_assign(s.input, core::json_read_path))
      .field("profile", core::json_assign(s.profile, core::json_read_path))
      .field("outputDir", core::json_assign(s.outputDir, core::json_read_path))
      .field("mode", core::json_assign(s.mode, csv_split_mode_from_value))
      .optional_field("rangeStartEpochMillis",
                      core::json_assign_optional(s.rangeStartEpochMillis, core::json_read_i64))
      .optional_field("rangeEndEpochMillis",
                      core::json_assign_optional(s.rangeEndEpochMillis, core::json_read_i64))
      .optional_field("createYearDirectories",
                      core::json_assign(s.createYearDirectories, core::json_read_bool))
      .optional_field("overwrite", core::json_assign(s.overwrite, core::json_read_bool))
      .optional_field("hashOutputs", core::json_assign(s.hashOutputs, core::json_read_bool))
      .optional_field("progressEveryRecords",
                      core::json_assign(s.progressEveryRecords, core::json_read_u64))
      .optional_field("diskSafetyRatio", core::json_assign(s.diskSafetyRatio, core::json_read_f64));
  MIROK_TRY(r.read(value));
  return s;
}

bool csv_split_specs_equal(const core::CsvSplitSpec& a, const core::CsvSplitSpec& b) {
  using core::platform::paths_equal;
  // Paths go through the platform's comparison instead of `==`. The ratio is compared by its bits,
  // so a NaN equals an identical NaN, while 0.0 and -0.0 count as different.
  return paths_equal(a.input, b.input) && paths_equal(a.profile, b.profile) &&
         paths_equal(a.outputDir, b.outputDir) && a.mode == b.mode &&
         a.rangeStartEpochMillis == b.rangeStartEpochMillis &&
         a.rangeEndEpochMillis == b.rangeEndEpochMillis &&
         a.createYearDirectories == b.createYearDirectories && a.overwrite == b.overwrite &&
         a.hashOutputs == b.hashOutputs && a.progressEveryRecords == b.progressEveryRecords &&
         std::bit_cast<std::uint64_t>(a.diskSafetyRatio) ==
             std::bit_cast<std::uint64_t>(b.diskSafetyRatio);
}

core::Result<JsonValue> csv_split_progress_to_json(const core::CsvSplitProgress& p) {
  JsonValue o = JsonValue::object();
  // The stage is used as an unchecked index, so it must be one of the named enumerators.
  o.add("stage", core::CSV_SPLIT_STAGE_NAMES[static_cast<std::size_t>(p.stage)]);
  o.add("recordsRead", p.recordsRead);
  o.add("recordsWritten", p.recordsWritten);
  o.add("recordsSkipped", p.recordsSkipped);
  o.add("bytesRead", p.bytesRead);
  o.add("totalBytes", p.totalBytes);
  o.add("completedPartitions", p.completedPartitions);
  o.add("totalPartitions", p.totalPartitions);
  o.add("currentPartition", core::optional_to_json(p.currentPartition));
  // The only step here that can fail; the error then replaces the whole progress object.
  MIROK_TRY(add_path(o, "currentOutput", p.currentOutput));
  o.add("elapsedMillis", p.elapsedMillis);
  return o;
}

JsonResult<core::CsvSplitProgress> csv_split_progress_from_value(const JsonValue& value) {
  core::CsvSplitProgress p;
  core::JsonStructReader r("CsvSplitProgress");
  // Unlike the spec, progress has no preset defaults: every counter must be present, and only the
  // current partition and output may be missing.
  r.field("stage", core::json_assign(p.stage, csv_split_stage_from_value))
      .field("recordsRead", core::json_assign(p.recordsRead, core::json_read_u64))
      .field("recordsWritten", core::json_assign(p.recordsWritten, core::json_read_u64))
      .field("recordsSkipped", core::json_assign(p.recordsSkipped, core::json_read_u64))
      .field("bytesRead", core::json_assign(p.bytesRead, core::json_read_u64))
      .field("totalBytes", core::json_assign(p.totalBytes, core::json_read_u64))
      .field("completedPartitions", core::json_assign(p.completedPartitions, core::json_read_u64))
      .field("totalPartitions", core::json_assign(p.totalPartitions, core::json_read_u64))
      .optional_field("currentPartition",
                      core::json_assign_optional(p.currentPartition, core::json_read_string))
      .optional_field("currentOutput",
                      core::json_assign_optional(p.currentOutput, core::json_read_path))
      .field("elapsedMillis", core::json_assign(p.elapsedMillis, core::json_read_u64));
  MIROK_TRY(r.read(value));
  return p;
}

const CsvToolRunForm<CsvSplitRun>& csv_split_run_form() {
  // Filled by position: the three writers for spec, progress and report, then their readers in the
  // same order. It is static because event sinks keep a reference to the form and may outlive the
  // call that fetched it.
  static const CsvToolRunForm<CsvSplitRun> form{"CsvSplitRun",
                                                &core::csv_split_spec_to_json,
                                                &csv_split_progress_to_json,
                                                &core::csv_split_report_to_json,
                                                &read_csv_split_spec,
                                                &csv_split_progress_from_value,
                                                &read_report};
  return form;
}

core::Result<JsonValue> csv_split_run_to_value(const CsvSplitRun& run) {
  return csv_tool_run_to_value(run, csv_split_run_form());
}

core::Result<std::string> csv_split_run_to_json(const CsvSplitRun& run) {
  return csv_tool_run_to_json(run, csv_split_run_form());
}

JsonResult<CsvSplitRun> csv_split_run_from_value(const JsonValue& value) {
  return csv_tool_run_from_value(value, csv_split_run_form());
}

}  // namespace mirok::desktop
