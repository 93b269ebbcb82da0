#include "mirok/desktop/csv_split_records.h"

#include <bit>
#include <span>
#include <utility>

#include "mirok/core/platform.h"
#include "mirok/core/text.h"

namespace mirok::desktop {

namespace fs = std::filesystem;
using core::JsonResult;
using core::JsonValue;

namespace {

constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

template <class T, class Reader>
core::JsonStructReader::FieldFn assign(T& target, Reader read) {
  return [&target, read](const JsonValue& v) -> JsonResult<void> {
    auto r = read(v);
    if (!r) return std::move(r).error();
    target = std::move(r).value();
    return {};
  };
}

// Null is none.
template <class T, class Reader>
core::JsonStructReader::FieldFn assign_optional(std::optional<T>& target, Reader read) {
  return [&target, read](const JsonValue& v) -> JsonResult<void> {
    if (v.is_null()) {
      target.reset();
      return {};
    }
    auto r = read(v);
    if (!r) return std::move(r).error();
    target = std::move(r).value();
    return {};
  };
}

JsonResult<fs::path> read_path(const JsonValue& v) {
  MIROK_TRY_ASSIGN(std::string text, core::json_read_string(v));
  return fs::path(std::move(text));
}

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
  if (!path) {
    object.add(std::move(key), JsonValue());
    return {};
  }
  if (!core::is_valid_utf8(path->native())) {
    return core::ConverterError::json(core::JsonError{std::string(kInvalidPathText), std::nullopt});
  }
  object.add(std::move(key), path->native());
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
  r.field("input", assign(s.input, read_path))
      .field("profile", assign(s.profile, read_path))
      .field("outputDir", assign(s.outputDir, read_path))
      .field("mode", assign(s.mode, csv_split_mode_from_value))
      .optional_field("rangeStartEpochMillis",
                      assign_optional(s.rangeStartEpochMillis, core::json_read_i64))
      .optional_field("rangeEndEpochMillis",
                      assign_optional(s.rangeEndEpochMillis, core::json_read_i64))
      .optional_field("createYearDirectories",
                      assign(s.createYearDirectories, core::json_read_bool))
      .optional_field("overwrite", assign(s.overwrite, core::json_read_bool))
      .optional_field("hashOutputs", assign(s.hashOutputs, core::json_read_bool))
      .optional_field("progressEveryRecords", assign(s.progressEveryRecords, core::json_read_u64))
      .optional_field("diskSafetyRatio", assign(s.diskSafetyRatio, core::json_read_f64));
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
  r.field("stage", assign(p.stage, csv_split_stage_from_value))
      .field("recordsRead", assign(p.recordsRead, core::json_read_u64))
      .field("recordsWritten", assign(p.recordsWritten, core::json_read_u64))
      .field("recordsSkipped", assign(p.recordsSkipped, core::json_read_u64))
      .field("bytesRead", assign(p.bytesRead, core::json_read_u64))
      .field("totalBytes", assign(p.totalBytes, core::json_read_u64))
      .field("completedPartitions", assign(p.completedPartitions, core::json_read_u64))
      .field("totalPartitions", assign(p.totalPartitions, core::json_read_u64))
      .optional_field("currentPartition",
                      assign_optional(p.currentPartition, core::json_read_string))
      .optional_field("currentOutput", assign_optional(p.currentOutput, read_path))
      .field("elapsedMillis", assign(p.elapsedMillis, core::json_read_u64));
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
  r.field("id", assign(run.id, core::json_read_string))
      .field("status", assign(run.status, csv_tool_run_status_from_value))
      .field("spec", assign(run.spec, read_csv_split_spec))
      .field("progress", assign(run.progress, csv_split_progress_from_value))
      .field("startedUnixMillis", assign(run.startedUnixMillis, core::json_read_i64))
      .optional_field("finishedUnixMillis",
                      assign_optional(run.finishedUnixMillis, core::json_read_i64))
      .optional_field("report", assign_optional(run.report, read_report))
      .optional_field("error", assign_optional(run.error, core::json_read_string))
      .field("resumable", assign(run.resumable, core::json_read_bool));
  MIROK_TRY(r.read(value));
  return run;
}

}  // namespace mirok::desktop
