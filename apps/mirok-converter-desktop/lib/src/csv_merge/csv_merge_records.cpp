/*
 * Turns merge runs, their progress and their stages into JSON values and back, and compares the
 * paths of two merge requests. The run itself is written and read by the shared CSV tool code,
 * which gets the merge's own parts as a table of functions. Writer and reader of the progress must
 * keep the same key names, or a value written here could not be read again.
 */
#include "mirok/desktop/csv_merge_records.h"

#include <array>
#include <utility>

#include "mirok/core/platform.h"

namespace mirok::desktop {

using core::CsvMergeStage;
using core::JsonResult;
using core::JsonValue;

namespace {

// The position of a name is later cast to the enum, so the order must be that of the enum's
// values, counted from 0. The third name has index 2 and must belong to the stage with value 2. A
// new stage needs both a name here and a larger array.
const std::array<std::string_view, 5>& stage_names() {
  static const std::array<std::string_view, 5> names = {
      core::csv_merge_stage_name(CsvMergeStage::Preflight),
      core::csv_merge_stage_name(CsvMergeStage::Merging),
      core::csv_merge_stage_name(CsvMergeStage::Verifying),
      core::csv_merge_stage_name(CsvMergeStage::Hashing),
      core::csv_merge_stage_name(CsvMergeStage::Finalizing)};
  return names;
}

}  // namespace

// An unknown name fails in json_read_variant, so the cast only sees an index from the table.
JsonResult<CsvMergeStage> csv_merge_stage_from_value(const JsonValue& value) {
  MIROK_TRY_ASSIGN(std::size_t index, core::json_read_variant(value, stage_names()));
  return static_cast<CsvMergeStage>(index);
}

// Can fail only on the path, whose conversion to JSON returns a result; the other fields are added
// directly.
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

// The reader is first told where each field goes and fills `p` only in read(), so `p` is returned
// after that call succeeded. Only currentInput may be missing, as it is unset while no input is
// being read.
JsonResult<CsvMergeProgress> csv_merge_progress_from_value(const JsonValue& value) {
  CsvMergeProgress p;
  core::JsonStructReader r("CsvMergeProgress");
  r.field("stage", core::json_assign(p.stage, csv_merge_stage_from_value))
      .field("recordsRead", core::json_assign(p.recordsRead, core::json_read_u64))
      .field("recordsWritten", core::json_assign(p.recordsWritten, core::json_read_u64))
      .field("duplicatesRemoved", core::json_assign(p.duplicatesRemoved, core::json_read_u64))
      .field("bytesRead", core::json_assign(p.bytesRead, core::json_read_u64))
      .field("totalBytes", core::json_assign(p.totalBytes, core::json_read_u64))
      .optional_field("currentInput",
                      core::json_assign_optional(p.currentInput, core::json_read_path))
      .field("elapsedMillis", core::json_assign(p.elapsedMillis, core::json_read_u64));
  MIROK_TRY(r.read(value));
  return p;
}

// Three writers, for spec, progress and report, are followed by the three readers in the same
// order. The table is built once and lives until the program ends, so callers may keep the
// reference.
const CsvToolRunForm<CsvMergeRun>& csv_merge_run_form() {
  static const CsvToolRunForm<CsvMergeRun> form{"CsvMergeRun",
                                                &core::csv_merge_spec_to_json,
                                                &csv_merge_progress_to_value,
                                                &core::csv_merge_report_to_json,
                                                &core::csv_merge_spec_from_json,
                                                &csv_merge_progress_from_value,
                                                &core::csv_merge_report_from_json};
  return form;
}

core::Result<JsonValue> csv_merge_run_to_value(const CsvMergeRun& run) {
  return csv_tool_run_to_value(run, csv_merge_run_form());
}

core::Result<std::string> csv_merge_run_to_json(const CsvMergeRun& run) {
  return csv_tool_run_to_json(run, csv_merge_run_form());
}

JsonResult<CsvMergeRun> csv_merge_run_from_value(const JsonValue& value) {
  return csv_tool_run_from_value(value, csv_merge_run_form());
}

// Inputs are compared position by position: a.csv, b.csv does not equal b.csv, a.csv. The size
// check comes first because the loop indexes both lists by the length of the first. Paths go
// through the platform's comparison, not a plain text match.
bool csv_merge_spec_paths_equal(const core::CsvMergeSpec& a, const core::CsvMergeSpec& b) {
  using core::platform::paths_equal;
  if (a.inputs.size() != b.inputs.size()) return false;
  for (std::size_t i = 0; i < a.inputs.size(); ++i) {
    if (!paths_equal(a.inputs[i], b.inputs[i])) return false;
  }
  return paths_equal(a.profile, b.profile) && paths_equal(a.output, b.output);
}

}  // namespace mirok::desktop
