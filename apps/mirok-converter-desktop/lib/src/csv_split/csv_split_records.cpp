#include "mirok/desktop/csv_split_records.h"

#include <bit>
#include <span>
#include <utility>

#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "mirok/desktop/json_fields.h"

namespace mirok::desktop {

namespace fs = std::filesystem;
using core::JsonResult;
using core::JsonValue;

namespace {

// A unit variant: its name, or {"name": null}.
JsonResult<std::size_t> read_unit_variant(const JsonValue& value,
                                          std::span<const std::string_view> names) {
  if (value.is_object()) {
    const auto& members = value.as_object();
    if (members.size() != 1) return core::json_invalid_value(value, "map with a single key");
    JsonValue key(members[0].key);
    key.set_position(members[0].key_position);
    MIROK_TRY_ASSIGN(std::size_t index, core::json_read_variant(key, names));
    if (!members[0].value.is_null())
      return core::json_invalid_type(members[0].value, "unit variant");
    return index;
  }
  if (!value.is_string()) return core::json_invalid_type(value, "string or map");
  return core::json_read_variant(value, names);
}

core::Status add_path(JsonValue& object, std::string key, const std::optional<fs::path>& path) {
  MIROK_TRY_ASSIGN(JsonValue value, json_path_value(path));
  object.add(std::move(key), std::move(value));
  return {};
}

JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

JsonValue optional_i64(const std::optional<std::int64_t>& value) {
  return value ? JsonValue(*value) : JsonValue();
}

// The report is read by the split's own reader, whose errors are JSON errors.
JsonResult<core::CsvSplitReport> read_report(const JsonValue& value) {
  auto report = core::csv_split_report_from_json(value);
  if (report) return std::move(report).value();
  if (const auto* json = report.error().get<core::ConverterError::Json>()) return json->error;
  return core::json_custom_error(report.error().message(), value.position());
}

}  // namespace

std::string_view csv_tool_run_status_name(CsvToolRunStatus status) noexcept {
  return kCsvToolRunStatusNames[static_cast<std::size_t>(status)];
}

JsonResult<CsvToolRunStatus> csv_tool_run_status_from_value(const JsonValue& value) {
  MIROK_TRY_ASSIGN(std::size_t index, read_unit_variant(value, kCsvToolRunStatusNames));
  return static_cast<CsvToolRunStatus>(index);
}

JsonResult<core::CsvSplitMode> csv_split_mode_from_value(const JsonValue& value) {
  MIROK_TRY_ASSIGN(std::size_t index, read_unit_variant(value, core::CSV_SPLIT_MODE_NAMES));
  return static_cast<core::CsvSplitMode>(index);
}

JsonResult<core::CsvSplitStage> csv_split_stage_from_value(const JsonValue& value) {
  MIROK_TRY_ASSIGN(std::size_t index, read_unit_variant(value, core::CSV_SPLIT_STAGE_NAMES));
  return static_cast<core::CsvSplitStage>(index);
}

JsonResult<core::CsvSplitSpec> read_csv_split_spec(const JsonValue& value) {
  core::CsvSplitSpec s;
  s.createYearDirectories = kSplitDefaultCreateYearDirectories;
  s.progressEveryRecords = kSplitDefaultProgressEveryRecords;
  s.diskSafetyRatio = kSplitDefaultDiskSafetyRatio;
  core::JsonStructReader r("CsvSplitSpec");
  r.field("input", json_assign(s.input, json_read_path))
      .field("profile", json_assign(s.profile, json_read_path))
      .field("outputDir", json_assign(s.outputDir, json_read_path))
      .field("mode", json_assign(s.mode, csv_split_mode_from_value))
      .optional_field("rangeStartEpochMillis",
                      json_assign_optional(s.rangeStartEpochMillis, core::json_read_i64))
      .optional_field("rangeEndEpochMillis",
                      json_assign_optional(s.rangeEndEpochMillis, core::json_read_i64))
      .optional_field("createYearDirectories",
                      json_assign(s.createYearDirectories, core::json_read_bool))
      .optional_field("overwrite", json_assign(s.overwrite, core::json_read_bool))
      .optional_field("hashOutputs", json_assign(s.hashOutputs, core::json_read_bool))
      .optional_field("progressEveryRecords",
                      json_assign(s.progressEveryRecords, core::json_read_u64))
      .optional_field("diskSafetyRatio", json_assign(s.diskSafetyRatio, core::json_read_f64));
  MIROK_TRY(r.read(value));
  return s;
}

bool csv_split_specs_equal(const core::CsvSplitSpec& a, const core::CsvSplitSpec& b) {
  using core::platform::paths_equal;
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
  o.add("stage", core::CSV_SPLIT_STAGE_NAMES[static_cast<std::size_t>(p.stage)]);
  o.add("recordsRead", p.recordsRead);
  o.add("recordsWritten", p.recordsWritten);
  o.add("recordsSkipped", p.recordsSkipped);
  o.add("bytesRead", p.bytesRead);
  o.add("totalBytes", p.totalBytes);
  o.add("completedPartitions", p.completedPartitions);
  o.add("totalPartitions", p.totalPartitions);
  o.add("currentPartition", optional_text(p.currentPartition));
  MIROK_TRY(add_path(o, "currentOutput", p.currentOutput));
  o.add("elapsedMillis", p.elapsedMillis);
  return o;
}

JsonResult<core::CsvSplitProgress> csv_split_progress_from_value(const JsonValue& value) {
  core::CsvSplitProgress p;
  core::JsonStructReader r("CsvSplitProgress");
  r.field("stage", json_assign(p.stage, csv_split_stage_from_value))
      .field("recordsRead", json_assign(p.recordsRead, core::json_read_u64))
      .field("recordsWritten", json_assign(p.recordsWritten, core::json_read_u64))
      .field("recordsSkipped", json_assign(p.recordsSkipped, core::json_read_u64))
      .field("bytesRead", json_assign(p.bytesRead, core::json_read_u64))
      .field("totalBytes", json_assign(p.totalBytes, core::json_read_u64))
      .field("completedPartitions", json_assign(p.completedPartitions, core::json_read_u64))
      .field("totalPartitions", json_assign(p.totalPartitions, core::json_read_u64))
      .optional_field("currentPartition",
                      json_assign_optional(p.currentPartition, core::json_read_string))
      .optional_field("currentOutput", json_assign_optional(p.currentOutput, json_read_path))
      .field("elapsedMillis", json_assign(p.elapsedMillis, core::json_read_u64));
  MIROK_TRY(r.read(value));
  return p;
}

core::Result<JsonValue> csv_split_run_to_value(const CsvSplitRun& run) {
  JsonValue o = JsonValue::object();
  o.add("id", run.id);
  o.add("status", csv_tool_run_status_name(run.status));
  MIROK_TRY_ASSIGN(JsonValue spec, core::csv_split_spec_to_json(run.spec));
  o.add("spec", std::move(spec));
  MIROK_TRY_ASSIGN(JsonValue progress, csv_split_progress_to_json(run.progress));
  o.add("progress", std::move(progress));
  o.add("startedUnixMillis", run.startedUnixMillis);
  o.add("finishedUnixMillis", optional_i64(run.finishedUnixMillis));
  if (run.report) {
    MIROK_TRY_ASSIGN(JsonValue report, core::csv_split_report_to_json(*run.report));
    o.add("report", std::move(report));
  } else {
    o.add("report", JsonValue());
  }
  o.add("error", optional_text(run.error));
  o.add("resumable", run.resumable);
  return o;
}

core::Result<std::string> csv_split_run_to_json(const CsvSplitRun& run) {
  MIROK_TRY_ASSIGN(JsonValue value, csv_split_run_to_value(run));
  return core::write_json(value, {core::JsonStyle::Compact});
}

JsonResult<CsvSplitRun> csv_split_run_from_value(const JsonValue& value) {
  CsvSplitRun run;
  core::JsonStructReader r("CsvSplitRun");
  r.field("id", json_assign(run.id, core::json_read_string))
      .field("status", json_assign(run.status, csv_tool_run_status_from_value))
      .field("spec", json_assign(run.spec, read_csv_split_spec))
      .field("progress", json_assign(run.progress, csv_split_progress_from_value))
      .field("startedUnixMillis", json_assign(run.startedUnixMillis, core::json_read_i64))
      .optional_field("finishedUnixMillis",
                      json_assign_optional(run.finishedUnixMillis, core::json_read_i64))
      .optional_field("report", json_assign_optional(run.report, read_report))
      .optional_field("error", json_assign_optional(run.error, core::json_read_string))
      .field("resumable", json_assign(run.resumable, core::json_read_bool));
  MIROK_TRY(r.read(value));
  return run;
}

}  // namespace mirok::desktop
