// The conversion report record, its assembly from the run's values and its file.
#include "mirok/core/conversion_report.h"
#include "production/conversion_report_internal.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "json/path_json.h"
#include "work_area/report_file.h"

namespace mirok::core {

namespace {

Result<JsonValue> optional_path_json(const std::optional<std::filesystem::path>& path) {
  // A missing path is a success holding a default JsonValue, so callers still add the key and the
  // report keeps the same set of keys with or without the file.
  if (!path) return JsonValue();
  return path_json(*path);
}

// Both point values are written whatever the mode is, so the settings can be read back from the
// report in full.
JsonValue fxt_spread_json(const FxtSpreadSettings& spread) {
  JsonValue o = JsonValue::object();
  o.add("mode", fxt_spread_mode_name(spread.mode));
  o.add("fixedPoints", spread.fixed_points);
  o.add("markupPoints", spread.markup_points);
  return o;
}

JsonValue checkpoint_performance_json(const CheckpointPerformance& c) {
  JsonValue o = JsonValue::object();
  o.add("profile", checkpoint_profile_name(c.profile));
  o.add("effectiveRecordInterval", c.effective_record_interval);
  o.add("byteInterval", c.byte_interval);
  o.add("maximumIntervalMillis", c.maximum_interval_millis);
  o.add("totalPauseMillis", c.total_pause_millis);
  o.add("maximumPauseMillis", c.maximum_pause_millis);
  return o;
}

// The parser name is a constant rather than a field of `p`. The two rates were worked out earlier
// by conversion_throughput and are just copied here, so this function must be given a finished
// record.
JsonValue performance_json(const ConversionPerformance& p) {
  JsonValue o = JsonValue::object();
  o.add("parser", kConversionReportParser);
  o.add("executionPlan", storage_plan_to_json(p.execution_plan));
  o.add("checkpoint", checkpoint_performance_json(p.checkpoint));
  o.add("setupMillis", p.setup_millis);
  o.add("conversionMillis", p.conversion_millis);
  o.add("writerFinalizeMillis", p.writer_finalize_millis);
  o.add("verificationMillis", p.verification_millis);
  o.add("prePublishMillis", p.pre_publish_millis);
  o.add("validTicksPerSecond", p.valid_ticks_per_second);
  o.add("parsedMibPerSecond", p.parsed_mib_per_second);
  return o;
}

// The last two values go together: require_disk_space sets both, and its total leaves out bytes
// already held by work files. After a resume the total can therefore be smaller than the sum of
// the output estimates above it.
JsonValue preflight_json(const PreflightEstimate& e) {
  JsonValue o = JsonValue::object();
  o.add("inputBytes", e.input_bytes);
  o.add("sampledBytes", e.sampled_bytes);
  o.add("sampledDataRows", e.sampled_data_rows);
  o.add("estimatedTicks", e.estimated_ticks);
  o.add("estimatedFxtBytes", e.estimated_fxt_bytes);
  o.add("estimatedHstWorstCaseBytes", e.estimated_hst_worst_case_bytes);
  o.add("estimatedMt5TickCsvBytes", e.estimated_mt5_tick_csv_bytes);
  o.add("estimatedMt5BarCsvBytes", e.estimated_mt5_bar_csv_bytes);
  o.add("estimatedTotalWithSafety", e.estimated_total_with_safety);
  o.add("availableBytes", e.available_bytes);
  return o;
}

Result<JsonValue> output_report_json(const ConversionOutputReport& r) {
  JsonValue o = JsonValue::object();
  o.add("format", output_format_name(r.format));
  o.add("timeframe", timeframe_name(r.timeframe));
  o.add("segmentIndex", optional_to_json(r.segment_index));
  // Converting the path is the one step here that can fail. The error is returned and the partly
  // filled object is dropped.
  MIROK_TRY_ASSIGN(JsonValue path, path_json(r.path));
  o.add("path", std::move(path));
  o.add("bytes", r.bytes);
  o.add("recordCount", r.record_count);
  o.add("barCount", r.bar_count);
  o.add("firstTickEpochMillis", optional_to_json(r.first_tick_epoch_millis));
  o.add("lastTickEpochMillis", optional_to_json(r.last_tick_epoch_millis));
  o.add("firstValidTickIndex", optional_to_json(r.first_valid_tick_index));
  o.add("lastValidTickIndex", optional_to_json(r.last_valid_tick_index));
  o.add("sha256", optional_to_json(r.sha256));
  o.add("verificationPassed", r.verification_passed);
  o.add("verificationErrorCount", r.verification_error_count);
  o.add("verificationWarningCount", r.verification_warning_count);
  return o;
}

}  // namespace

// Combines the limits the run worked under with the pauses it measured. The time limit is computed
// by checkpoint_max_interval_millis, while the other values are copied straight from the cadence,
// so it has to be taken after the last checkpoint has added its pause.
CheckpointPerformance checkpoint_performance(const CheckpointCadence& cadence) noexcept {
  CheckpointPerformance c;
  c.profile = cadence.profile;
  c.effective_record_interval = cadence.record_interval;
  c.byte_interval = cadence.byte_interval;
  c.maximum_interval_millis = checkpoint_max_interval_millis(cadence);
  c.total_pause_millis = cadence.total_pause_millis;
  c.maximum_pause_millis = cadence.maximum_pause_millis;
  return c;
}

// Rates are taken over the conversion time alone. For example 500000 ticks and 10486760 bytes
// read, with data starting at 1000, in 2000 ms give 250000 ticks per second and 10485760 / 1048576
// / 2 = 5 MiB per second.
ConversionThroughput conversion_throughput(std::uint64_t valid_ticks,
                                           std::uint64_t parsed_bytes_read,
                                           std::uint64_t data_start_offset,
                                           std::uint64_t conversion_millis) noexcept {
  ConversionThroughput t;
  const double seconds = static_cast<double>(conversion_millis) / 1000.0;
  // A conversion that took less than a millisecond may be recorded as 0. The rates then keep their
  // default values, because dividing would give infinity or NaN, which JSON numbers cannot
  // express.
  if (seconds > 0.0) {
    // Bytes before the first data row do not count as parsed. The comparison keeps the unsigned
    // subtraction from wrapping: 100 bytes read with an offset of 300 gives 0, not a number near
    // 2^64.
    const std::uint64_t parsed =
        parsed_bytes_read > data_start_offset ? parsed_bytes_read - data_start_offset : 0;
    t.valid_ticks_per_second = static_cast<double>(valid_ticks) / seconds;
    t.parsed_mib_per_second = static_cast<double>(parsed) / 1048576.0 / seconds;
  }
  return t;
}

// Orders by format name, then timeframe length, then segment index. Outputs equal in all three
// keep the order they came in, since the sort is stable.
void sort_conversion_outputs(std::vector<ConversionOutputReport>& outputs) {
  std::stable_sort(outputs.begin(), outputs.end(),
                   [](const ConversionOutputReport& a, const ConversionOutputReport& b) {
                     // Formats are compared by their names as text, so renumbering the enum would
                     // not change the order in a report, but renaming a format could.
                     const std::string_view fa = output_format_name(a.format);
                     const std::string_view fb = output_format_name(b.format);
                     if (fa != fb) return fa < fb;
                     // Timeframes are compared as minutes because their names would sort wrongly
                     // as text: "M15" comes before "M5", while 5 is less than 15.
                     const std::int32_t ma = timeframe_minutes(a.timeframe);
                     const std::int32_t mb = timeframe_minutes(b.timeframe);
                     if (ma != mb) return ma < mb;
                     // std::optional orders none before every value.
                     return a.segment_index < b.segment_index;
                   });
}

// `inputs` is taken by value and emptied: its strings, paths and output list are moved into the
// report. `request` and `options` are const and are copied from. A new field that is moved must
// not be read from `inputs` again further down.
ConversionReport build_conversion_report(const ConversionRequest& request,
                                         const ConversionJobOptions& options,
                                         ConversionReportInputs inputs) {
  ConversionReport r;
  r.job_id = std::move(inputs.job_id);
  r.request_fingerprint = std::move(inputs.request_fingerprint);
  // This repeats the option the job was started with. How far the earlier run had come is a
  // separate value, resumed_from_valid_ticks, so the two should be read together.
  r.resumed = options.resume;
  r.resumed_from_valid_ticks = inputs.resumed_from_valid_ticks;
  r.checkpoints_written = inputs.checkpoints_written;
  r.started_unix_millis = inputs.started_unix_millis;
  r.finished_unix_millis = inputs.finished_unix_millis;
  r.duration_millis = inputs.duration_millis;

  ConversionPerformance& p = r.performance;
  p.execution_plan = inputs.execution_plan;
  p.checkpoint = checkpoint_performance(inputs.cadence);
  p.setup_millis = inputs.setup_millis;
  p.conversion_millis = inputs.conversion_millis;
  p.writer_finalize_millis = inputs.writer_finalize_millis;
  p.verification_millis = inputs.verification_millis;
  p.pre_publish_millis = inputs.pre_publish_millis;
  // Setup, writer finalization and verification have their own durations and are not part of the
  // rates, so slow verification does not make parsing look slower.
  const ConversionThroughput t =
      conversion_throughput(inputs.valid_ticks, inputs.parsed_bytes_read, inputs.data_start_offset,
                            inputs.conversion_millis);
  p.valid_ticks_per_second = t.valid_ticks_per_second;
  p.parsed_mib_per_second = t.parsed_mib_per_second;

  r.input_identity = std::move(inputs.input_identity);
  r.parsed_bytes_read = inputs.parsed_bytes_read;
  r.input_fully_consumed = inputs.input_fully_consumed;
  r.profile = request.profile;
  r.profile_id = std::move(inputs.profile_id);
  r.profile_encoding = std::move(inputs.profile_encoding);
  r.profile_sha256 = std::move(inputs.profile_sha256);
  r.symbol = request.symbol;
  r.currency = request.currency;
  r.digits = request.digits;
  r.fxt_header = request.fxt_header;
  r.fxt_spread = request.fxt_spread;
  r.error_policy = request.error_policy;
  r.fxt_overflow_policy = options.fxt_overflow_policy;
  r.categorized_output = options.categorized_output;
  r.valid_ticks = inputs.valid_ticks;
  r.skipped_rows = inputs.skipped_rows;
  r.first_tick_epoch_millis = inputs.first_tick_epoch_millis;
  r.last_tick_epoch_millis = inputs.last_tick_epoch_millis;
  r.reject_file = std::move(inputs.reject_file);
  r.segment_manifest = std::move(inputs.segment_manifest);
  r.verification_report = std::move(inputs.verification_report);
  // Hashing the outputs is only possible at the strict level, whatever the job asked.
  r.verification_level =
      request.hash_outputs ? VerificationLevel::Strict : inputs.verification_level;
  r.output_verification_passed = inputs.output_verification_passed;
  r.verified_output_count = inputs.verified_output_count;
  r.preflight = inputs.preflight;
  r.outputs = std::move(inputs.outputs);
  // Sorting the report's own list, after the move, makes its order independent of how the caller
  // collected the outputs, apart from ties.
  sort_conversion_outputs(r.outputs);
  return r;
}

// Builds the complete document or returns the first error; a partial report is never returned.
// Failures can come from the input identity, from the paths, and from the outputs, whose paths are
// converted in the same way.
Result<JsonValue> conversion_report_to_json(const ConversionReport& r) {
  JsonValue o = JsonValue::object();
  o.add("schemaVersion", kConversionReportSchemaVersion);
  o.add("contract", kConversionReportContract);
  o.add("engine", kConversionReportEngine);
  o.add("engineVersion", kConversionReportEngineVersion);
  // The status is a constant like the four values before it and is not read from the record, so
  // this function cannot express any other outcome.
  o.add("status", kConversionReportStatus);
  o.add("jobId", r.job_id);
  o.add("requestFingerprint", r.request_fingerprint);
  o.add("resumed", r.resumed);
  o.add("resumedFromValidTicks", r.resumed_from_valid_ticks);
  o.add("checkpointsWritten", r.checkpoints_written);
  o.add("startedUnixMillis", r.started_unix_millis);
  o.add("finishedUnixMillis", r.finished_unix_millis);
  o.add("durationMillis", r.duration_millis);
  o.add("performance", performance_json(r.performance));
  // This helper adds its field to the object itself and returns a Status, unlike the helpers that
  // return a value to be added here.
  MIROK_TRY(write_input_identity_field(o, r.input_identity));
  o.add("parsedBytesRead", r.parsed_bytes_read);
  o.add("inputFullyConsumed", r.input_fully_consumed);
  MIROK_TRY_ASSIGN(JsonValue profile, path_json(r.profile));
  o.add("profile", std::move(profile));
  o.add("profileId", r.profile_id);
  o.add("profileEncoding", r.profile_encoding);
  o.add("profileSha256", r.profile_sha256);
  o.add("symbol", r.symbol);
  o.add("currency", r.currency);
  o.add("digits", r.digits);
  o.add("fxtHeader", fxt_header_properties_to_json(r.fxt_header));
  o.add("fxtSpread", fxt_spread_json(r.fxt_spread));
  o.add("errorPolicy", error_policy_name(r.error_policy));
  o.add("fxtOverflowPolicy", fxt_overflow_policy_name(r.fxt_overflow_policy));
  o.add("categorizedOutput", r.categorized_output);
  o.add("validTicks", r.valid_ticks);
  o.add("skippedRows", r.skipped_rows);
  o.add("firstTickEpochMillis", optional_to_json(r.first_tick_epoch_millis));
  o.add("lastTickEpochMillis", optional_to_json(r.last_tick_epoch_millis));
  MIROK_TRY_ASSIGN(JsonValue reject_file, optional_path_json(r.reject_file));
  o.add("rejectFile", std::move(reject_file));
  MIROK_TRY_ASSIGN(JsonValue segment_manifest, optional_path_json(r.segment_manifest));
  o.add("segmentManifest", std::move(segment_manifest));
  // The record holds this path without an optional, unlike the two before it, so it goes to
  // path_json directly and is written in every report.
  MIROK_TRY_ASSIGN(JsonValue verification_report, path_json(r.verification_report));
  o.add("verificationReport", std::move(verification_report));
  o.add("verificationLevel", verification_level_name(r.verification_level));
  o.add("outputVerificationPassed", r.output_verification_passed);
  o.add("verifiedOutputCount", r.verified_output_count);
  o.add("preflight", preflight_json(r.preflight));
  // Elements keep the order of r.outputs. Nothing is sorted here, so a record not made by
  // build_conversion_report must be sorted beforehand. With no outputs the key is still written,
  // holding an empty array.
  JsonValue outputs = JsonValue::array();
  for (const ConversionOutputReport& output : r.outputs) {
    MIROK_TRY_ASSIGN(JsonValue element, output_report_json(output));
    outputs.push(std::move(element));
  }
  o.add("outputs", std::move(outputs));
  return o;
}

namespace report_file {

// Creates the work file before calling `build`, so a path that cannot be created is reported
// without building the document. `build` runs at most once and must hold a callable, since calling
// an empty std::function throws.
Result<ClosedWorkFile> write_work_file(const std::filesystem::path& published_path,
                                       const std::filesystem::path& work_path,
                                       const std::function<Result<JsonValue>()>& build) {
  MIROK_TRY_ASSIGN(WorkFile file, create_work_file(published_path, work_path));
  MIROK_TRY_ASSIGN(JsonValue document, build());
  // The whole document is turned into text in memory before the first byte is written, so an error
  // from `build` leaves no partial JSON in the work file.
  const std::string text = write_json(document);
  if (auto written = file.write(text); !written) {
    // A failure while writing the document is reported as a JSON error that keeps just the
    // message. Failures from creating the file, from the final line feed and from closing are
    // passed on unchanged.
    return ConverterError::json(JsonError{written.error().message(), std::nullopt});
  }
  MIROK_TRY(file.write(std::string_view("\n")));
  // The file is moved into close_work_file and must not be used after this. What the caller gets
  // back is the closed file, and the earlier error returns never reach this step.
  return close_work_file(std::move(file));
}

}  // namespace report_file

Result<ClosedWorkFile> write_conversion_report(const ConversionReport& report,
                                               const std::filesystem::path& published_path,
                                               const std::filesystem::path& work_path) {
  // The lambda refers to `report` without copying it, which holds because write_work_file calls it
  // before returning and does not keep it.
  return report_file::write_work_file(published_path, work_path,
                                      [&] { return conversion_report_to_json(report); });
}

}  // namespace mirok::core
