// JSON forms of the split's records: the request, the preview and the report.
#include <utility>

#include "csv_split/split_records.h"
#include "json/path_json.h"
#include "mirok/core/json.h"

namespace mirok::core {
namespace {

// The index json_read_variant finds in CSV_SPLIT_MODE_NAMES is cast straight to the enum, so the
// names must stand in the order of the enum's values. A mode added in only one of the two places,
// or at another position, would be read as a different mode.
JsonResult<CsvSplitMode> mode_from_value(const JsonValue& value) {
  MIROK_TRY_ASSIGN(auto index, json_read_variant(value, CSV_SPLIT_MODE_NAMES));
  return static_cast<CsvSplitMode>(index);
}

// Converting a path can fail, unlike the plain values that the writers below add directly, so this
// returns a Status for them to pass on. The key is added only after the conversion succeeds, so a
// failure leaves `object` without it.
Status add_path(JsonValue& object, std::string key, const std::filesystem::path& path) {
  MIROK_TRY_ASSIGN(JsonValue text, path_json(path));
  object.add(std::move(key), std::move(text));
  return {};
}

// Reads one entry of the report's "outputs", as written by the loop in csv_split_report_to_json,
// so a key changed there has to change here too. The times and the hash may lack a value, but
// their keys are still required: they are registered with `field`, not with `optional_field` as
// the range bounds of the request are.
JsonResult<CsvSplitOutputReport> output_report_from_value(const JsonValue& value) {
  CsvSplitOutputReport o;
  JsonStructReader r("CsvSplitOutputReport");
  r.field("partitionKey", json_assign(o.partitionKey, json_read_string))
      .field("startEpochMillis", json_assign(o.startEpochMillis, json_read_i64))
      .field("endEpochMillis", json_assign(o.endEpochMillis, json_read_i64))
      .field("path", json_assign(o.path, json_read_path))
      .field("bytes", json_assign(o.bytes, json_read_u64))
      .field("recordCount", json_assign(o.recordCount, json_read_u64))
      .field("firstEpochMillis", json_assign_optional(o.firstEpochMillis, json_read_i64))
      .field("lastEpochMillis", json_assign_optional(o.lastEpochMillis, json_read_i64))
      .field("sha256", json_assign_optional(o.sha256, json_read_string))
      .field("verificationPassed", json_assign(o.verificationPassed, json_read_bool));
  // The chain above only registers readers that fill `o`; the values are set during this call, so
  // `o` has to outlive it.
  MIROK_TRY(r.read(value));
  return o;
}

// An empty array gives an empty list, anything but an array is a type error, and the first entry
// that fails ends the reading with its error, so a partly read list is never returned.
JsonResult<std::vector<CsvSplitOutputReport>> output_reports_from_value(const JsonValue& value) {
  return json_read_list(value, output_report_from_value);
}

}  // namespace

// The range is half-open, as the record loop applies it: a record at endEpochMillis belongs to the
// next partition. The path is the only member whose conversion can fail.
Result<JsonValue> csv_split_preflight_output_to_json(const CsvSplitPreflightOutput& output) {
  JsonValue o = JsonValue::object();
  o.add("partitionKey", output.partitionKey);
  o.add("startEpochMillis", output.startEpochMillis);
  o.add("endEpochMillis", output.endEpochMillis);
  MIROK_TRY(add_path(o, "path", output.path));
  return o;
}

// Takes back what csv_split_preflight_output_to_json writes. The plan is returned only after the
// whole object was read, so a caller gets no half-filled one.
JsonResult<CsvSplitPreflightOutput> csv_split_preflight_output_from_value(const JsonValue& value) {
  CsvSplitPreflightOutput plan;
  JsonStructReader r("CsvSplitPreflightOutput");
  r.field("partitionKey", json_assign(plan.partitionKey, json_read_string))
      .field("startEpochMillis", json_assign(plan.startEpochMillis, json_read_i64))
      .field("endEpochMillis", json_assign(plan.endEpochMillis, json_read_i64))
      .field("path", json_assign(plan.path, json_read_path));
  MIROK_TRY(r.read(value));
  return plan;
}

// Only the two range bounds may be left out, in which case they stay unset; a request without any
// other member is refused. This checks form alone: numbers such as diskSafetyRatio or
// progressEveryRecords are taken as given, whatever their size.
Result<CsvSplitSpec> csv_split_spec_from_value(const JsonValue& value) {
  CsvSplitSpec s;
  JsonStructReader r("CsvSplitSpec");
  r.field("input", json_assign(s.input, json_read_path))
      .field("profile", json_assign(s.profile, json_read_path))
      .field("outputDir", json_assign(s.outputDir, json_read_path))
      .field("mode", json_assign(s.mode, mode_from_value))
      .optional_field("rangeStartEpochMillis",
                      json_assign_optional(s.rangeStartEpochMillis, json_read_i64))
      .optional_field("rangeEndEpochMillis",
                      json_assign_optional(s.rangeEndEpochMillis, json_read_i64))
      .field("createYearDirectories", json_assign(s.createYearDirectories, json_read_bool))
      .field("overwrite", json_assign(s.overwrite, json_read_bool))
      .field("hashOutputs", json_assign(s.hashOutputs, json_read_bool))
      .field("progressEveryRecords", json_assign(s.progressEveryRecords, json_read_u64))
      .field("diskSafetyRatio", json_assign(s.diskSafetyRatio, json_read_f64));
  MIROK_TRY(r.read(value));
  return s;
}

// Writes the same keys that csv_split_spec_from_value reads. The range bounds are written even
// when unset, so the object has the same members for every request.
Result<JsonValue> csv_split_spec_to_json(const CsvSplitSpec& spec) {
  JsonValue o = JsonValue::object();
  MIROK_TRY(add_path(o, "input", spec.input));
  MIROK_TRY(add_path(o, "profile", spec.profile));
  MIROK_TRY(add_path(o, "outputDir", spec.outputDir));
  // Written by name rather than number; the text has to be one of CSV_SPLIT_MODE_NAMES for
  // mode_from_value to read it back.
  o.add("mode", csv_split_mode_name(spec.mode));
  o.add("rangeStartEpochMillis", optional_to_json(spec.rangeStartEpochMillis));
  o.add("rangeEndEpochMillis", optional_to_json(spec.rangeEndEpochMillis));
  o.add("createYearDirectories", spec.createYearDirectories);
  o.add("overwrite", spec.overwrite);
  o.add("hashOutputs", spec.hashOutputs);
  o.add("progressEveryRecords", spec.progressEveryRecords);
  o.add("diskSafetyRatio", spec.diskSafetyRatio);
  return o;
}

// Any path that cannot be converted, including that of a single planned output, fails the whole
// preview instead of leaving the member out.
Result<JsonValue> csv_split_preview_to_json(const CsvSplitPreview& p) {
  JsonValue o = JsonValue::object();
  o.add("profileId", p.profileId);
  o.add("profileSha256", p.profileSha256);
  MIROK_TRY(write_input_identity_field(o, p.inputIdentity));
  o.add("inputBytes", p.inputBytes);
  o.add("sourceFirstEpochMillis", p.sourceFirstEpochMillis);
  o.add("sourceLastEpochMillis", p.sourceLastEpochMillis);
  o.add("selectedStartEpochMillis", p.selectedStartEpochMillis);
  o.add("selectedEndEpochMillis", p.selectedEndEpochMillis);
  o.add("estimatedOutputBytes", p.estimatedOutputBytes);
  MIROK_TRY(add_path(o, "outputDir", p.outputDir));
  MIROK_TRY(add_path(o, "reportPath", p.reportPath));
  JsonValue outputs = JsonValue::array();
  // Keeps the order of the plan, which is also the order in which the record loop searches for a
  // record's partition.
  for (const CsvSplitPreflightOutput& output : p.outputs) {
    MIROK_TRY_ASSIGN(JsonValue entry, csv_split_preflight_output_to_json(output));
    outputs.push(std::move(entry));
  }
  o.add("outputs", std::move(outputs));
  return o;
}

// The counterpart of csv_split_report_from_json, which requires every key written here. A member
// added, renamed or dropped on one side only makes new or existing reports unreadable or loses the
// value.
Result<JsonValue> csv_split_report_to_json(const CsvSplitReport& r) {
  JsonValue o = JsonValue::object();
  o.add("schemaVersion", r.schemaVersion);
  o.add("contract", r.contract);
  o.add("engineVersion", r.engineVersion);
  o.add("status", r.status);
  o.add("startedUnixMillis", r.startedUnixMillis);
  o.add("finishedUnixMillis", r.finishedUnixMillis);
  o.add("durationMillis", r.durationMillis);
  o.add("resumed", r.resumed);
  MIROK_TRY(add_path(o, "input", r.input));
  // The key is named here because the reader looks for "inputIdentity" and parses it with
  // input_identity_from_value; the preview's call passes no key.
  MIROK_TRY(write_input_identity_report(o, "inputIdentity", r.inputIdentity));
  o.add("inputBytes", r.inputBytes);
  o.add("inputRecordsRead", r.inputRecordsRead);
  o.add("selectedRecords", r.selectedRecords);
  o.add("skippedRecords", r.skippedRecords);
  o.add("sourceFullyScanned", r.sourceFullyScanned);
  MIROK_TRY(add_path(o, "profile", r.profile));
  o.add("profileId", r.profileId);
  o.add("profileSha256", r.profileSha256);
  o.add("mode", csv_split_mode_name(r.mode));
  o.add("selectedStartEpochMillis", r.selectedStartEpochMillis);
  o.add("selectedEndEpochMillis", r.selectedEndEpochMillis);
  MIROK_TRY(add_path(o, "outputDir", r.outputDir));
  JsonValue outputs = JsonValue::array();
  // An entry repeats the four members of the planned output and adds what was measured on the
  // written file, so it is built here rather than with csv_split_preflight_output_to_json.
  for (const CsvSplitOutputReport& out : r.outputs) {
    JsonValue entry = JsonValue::object();
    entry.add("partitionKey", out.partitionKey);
    entry.add("startEpochMillis", out.startEpochMillis);
    entry.add("endEpochMillis", out.endEpochMillis);
    MIROK_TRY(add_path(entry, "path", out.path));
    entry.add("bytes", out.bytes);
    entry.add("recordCount", out.recordCount);
    // The three optional members are added even without a value, because output_report_from_value
    // insists on their keys.
    entry.add("firstEpochMillis", optional_to_json(out.firstEpochMillis));
    entry.add("lastEpochMillis", optional_to_json(out.lastEpochMillis));
    entry.add("sha256", optional_to_json(out.sha256));
    entry.add("verificationPassed", out.verificationPassed);
    outputs.push(std::move(entry));
  }
  o.add("outputs", std::move(outputs));
  MIROK_TRY(add_path(o, "reportPath", r.reportPath));
  return o;
}

// Version, contract and status are read as plain values and compared with nothing here, so a
// caller that depends on them has to check them itself.
Result<CsvSplitReport> csv_split_report_from_json(const JsonValue& value) {
  CsvSplitReport report;
  JsonStructReader r("CsvSplitReport");
  r.field("schemaVersion", json_assign(report.schemaVersion, json_read_u32))
      .field("contract", json_assign(report.contract, json_read_string))
      .field("engineVersion", json_assign(report.engineVersion, json_read_string))
      .field("status", json_assign(report.status, json_read_string))
      .field("startedUnixMillis", json_assign(report.startedUnixMillis, json_read_i64))
      .field("finishedUnixMillis", json_assign(report.finishedUnixMillis, json_read_i64))
      .field("durationMillis", json_assign(report.durationMillis, json_read_u64))
      .field("resumed", json_assign(report.resumed, json_read_bool))
      .field("input", json_assign(report.input, json_read_path))
      .field("inputIdentity", json_assign(report.inputIdentity, input_identity_from_value))
      .field("inputBytes", json_assign(report.inputBytes, json_read_u64))
      .field("inputRecordsRead", json_assign(report.inputRecordsRead, json_read_u64))
      .field("selectedRecords", json_assign(report.selectedRecords, json_read_u64))
      .field("skippedRecords", json_assign(report.skippedRecords, json_read_u64))
      .field("sourceFullyScanned", json_assign(report.sourceFullyScanned, json_read_bool))
      .field("profile", json_assign(report.profile, json_read_path))
      .field("profileId", json_assign(report.profileId, json_read_string))
      .field("profileSha256", json_assign(report.profileSha256, json_read_string))
      .field("mode", json_assign(report.mode, mode_from_value))
      .field("selectedStartEpochMillis",
             json_assign(report.selectedStartEpochMillis, json_read_i64))
      .field("selectedEndEpochMillis", json_assign(report.selectedEndEpochMillis, json_read_i64))
      .field("outputDir", json_assign(report.outputDir, json_read_path))
      .field("outputs", json_assign(report.outputs, output_reports_from_value))
      .field("reportPath", json_assign(report.reportPath, json_read_path));
  // The first member that fails ends the read, and the partly filled report is dropped with it.
  MIROK_TRY(r.read(value));
  return report;
}

}  // namespace mirok::core
