#include "mirok/desktop/csv_merge_records.h"

#include <array>
#include <utility>

#include "mirok/core/platform.h"
#include "mirok/desktop/json_fields.h"

namespace mirok::desktop {

using core::CsvMergeStage;
using core::JsonResult;
using core::JsonValue;

namespace {

const std::array<std::string_view, 5>& stage_names() {
  static const std::array<std::string_view, 5> names = {
      core::csv_merge_stage_name(CsvMergeStage::Preflight),
      core::csv_merge_stage_name(CsvMergeStage::Merging),
      core::csv_merge_stage_name(CsvMergeStage::Verifying),
      core::csv_merge_stage_name(CsvMergeStage::Hashing),
      core::csv_merge_stage_name(CsvMergeStage::Finalizing)};
  return names;
}

JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

}  // namespace

JsonResult<CsvMergeStage> csv_merge_stage_from_value(const JsonValue& value) {
  MIROK_TRY_ASSIGN(std::size_t index, core::json_read_variant(value, stage_names()));
  return static_cast<CsvMergeStage>(index);
}

core::Result<JsonValue> csv_merge_progress_to_value(const CsvMergeProgress& p) {
  JsonValue o = JsonValue::object();
  o.add("stage", core::csv_merge_stage_name(p.stage));
  o.add("recordsRead", p.recordsRead);
  o.add("recordsWritten", p.recordsWritten);
  o.add("duplicatesRemoved", p.duplicatesRemoved);
  o.add("bytesRead", p.bytesRead);
  o.add("totalBytes", p.totalBytes);
  MIROK_TRY_ASSIGN(JsonValue current, json_path_value(p.currentInput));
  o.add("currentInput", std::move(current));
  o.add("elapsedMillis", p.elapsedMillis);
  return o;
}

JsonResult<CsvMergeProgress> csv_merge_progress_from_value(const JsonValue& value) {
  CsvMergeProgress p;
  core::JsonStructReader r("CsvMergeProgress");
  r.field("stage", json_assign(p.stage, csv_merge_stage_from_value))
      .field("recordsRead", json_assign(p.recordsRead, core::json_read_u64))
      .field("recordsWritten", json_assign(p.recordsWritten, core::json_read_u64))
      .field("duplicatesRemoved", json_assign(p.duplicatesRemoved, core::json_read_u64))
      .field("bytesRead", json_assign(p.bytesRead, core::json_read_u64))
      .field("totalBytes", json_assign(p.totalBytes, core::json_read_u64))
      .optional_field("currentInput", json_assign_optional(p.currentInput, json_read_path))
      .field("elapsedMillis", json_assign(p.elapsedMillis, core::json_read_u64));
  MIROK_TRY(r.read(value));
  return p;
}

core::Result<JsonValue> csv_merge_run_to_value(const CsvMergeRun& run) {
  JsonValue o = JsonValue::object();
  o.add("id", run.id);
  o.add("status", csv_tool_run_status_name(run.status));
  MIROK_TRY_ASSIGN(JsonValue spec, core::csv_merge_spec_to_json(run.spec));
  o.add("spec", std::move(spec));
  MIROK_TRY_ASSIGN(JsonValue progress, csv_merge_progress_to_value(run.progress));
  o.add("progress", std::move(progress));
  o.add("startedUnixMillis", run.startedUnixMillis);
  o.add("finishedUnixMillis",
        run.finishedUnixMillis ? JsonValue(*run.finishedUnixMillis) : JsonValue());
  if (run.report) {
    MIROK_TRY_ASSIGN(JsonValue report, core::csv_merge_report_to_json(*run.report));
    o.add("report", std::move(report));
  } else {
    o.add("report", JsonValue());
  }
  o.add("error", optional_text(run.error));
  o.add("resumable", run.resumable);
  return o;
}

core::Result<std::string> csv_merge_run_to_json(const CsvMergeRun& run) {
  MIROK_TRY_ASSIGN(JsonValue value, csv_merge_run_to_value(run));
  return core::write_json(value, {core::JsonStyle::Compact});
}

JsonResult<CsvMergeRun> csv_merge_run_from_value(const JsonValue& value) {
  CsvMergeRun run;
  core::JsonStructReader r("CsvMergeRun");
  r.field("id", json_assign(run.id, core::json_read_string))
      .field("status", json_assign(run.status, csv_tool_run_status_from_value))
      .field("spec", json_assign(run.spec, core::csv_merge_spec_from_json))
      .field("progress", json_assign(run.progress, csv_merge_progress_from_value))
      .field("startedUnixMillis", json_assign(run.startedUnixMillis, core::json_read_i64))
      .optional_field("finishedUnixMillis",
                      json_assign_optional(run.finishedUnixMillis, core::json_read_i64))
      .optional_field("report", json_assign_optional(run.report, core::csv_merge_report_from_json))
      .optional_field("error", json_assign_optional(run.error, core::json_read_string))
      .field("resumable", json_assign(run.resumable, core::json_read_bool));
  MIROK_TRY(r.read(value));
  return run;
}

bool csv_merge_spec_paths_equal(const core::CsvMergeSpec& a, const core::CsvMergeSpec& b) {
  using core::platform::paths_equal;
  if (a.inputs.size() != b.inputs.size()) return false;
  for (std::size_t i = 0; i < a.inputs.size(); ++i) {
    if (!paths_equal(a.inputs[i], b.inputs[i])) return false;
  }
  return paths_equal(a.profile, b.profile) && paths_equal(a.output, b.output);
}

}  // namespace mirok::desktop
