// Readers, writer and check of a job's execution settings and of the create_job request.
#include "mirok/core/job_settings.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "json/path_json.h"
#include "mirok/core/json.h"
#include "mirok/core/symbol_spec.h"
#include "mirok/core/text.h"
#include "production_writers/fxt_writer.h"

namespace mirok::core {
namespace {

// An enumeration by its name: a string, or (as for timeframes) a map whose single key
// is the name and whose value is null.
template <class E, std::size_t N>
JsonResult<E> read_enum(const JsonValue& value, const std::array<std::string_view, N>& names) {
  // The index found in `names` is cast straight to `E`, so a name table must list its names in the
  // order of the enumerators' values, counted from zero. Reordering one without the other would
  // still compile and read names as the wrong enumerators.
  if (value.is_string()) {
    MIROK_TRY_ASSIGN(const std::size_t index, json_read_variant(value, names));
    return static_cast<E>(index);
  }
  if (!value.is_object()) {
    return json_invalid_type(value, "string or map");
  }
  const JsonValue::Object& members = value.as_object();
  // An empty map is refused here along with one of two or more keys, which is what makes the
  // `front()` calls below valid.
  if (members.size() != 1) {
    return json_invalid_value(value, "map with a single key");
  }
  // The key is wrapped as a string value of its own so that the map form goes through the same
  // name lookup as the plain string. It takes over the key's position so that an error about the
  // name can point at the key instead of the start of the map.
  JsonValue key(members.front().key);
  key.set_position(members.front().key_position);
  MIROK_TRY_ASSIGN(const std::size_t index, json_read_variant(key, names));
  // The payload is looked at after the name: `{"X": null}` reads like `"X"` when X is a known
  // name, while `{"X": 1}` is refused at the position of the 1. With an unknown name, the name is
  // what gets reported.
  if (!members.front().value.is_null()) {
    return json_invalid_type(members.front().value, "unit variant");
  }
  return static_cast<E>(index);
}

// This and the three readers below tie an enumeration to its name table, giving the one-argument
// form that `json_assign` is handed for the fields further down.
JsonResult<ErrorPolicy> read_error_policy(const JsonValue& v) {
  return read_enum<ErrorPolicy>(v, ERROR_POLICY_NAMES);
}
JsonResult<FxtSpreadMode> read_fxt_spread_mode(const JsonValue& v) {
  return read_enum<FxtSpreadMode>(v, FXT_SPREAD_MODE_NAMES);
}
JsonResult<FxtOverflowPolicy> read_fxt_overflow_policy(const JsonValue& v) {
  return read_enum<FxtOverflowPolicy>(v, FXT_OVERFLOW_POLICY_NAMES);
}
JsonResult<VerificationLevel> read_verification_level(const JsonValue& v) {
  return read_enum<VerificationLevel>(v, VERIFICATION_LEVEL_NAMES);
}

// The stored form lists keys in byte order at every level.
void sort_members(JsonValue& value) {
  // Elements of an array keep their order, since it carries meaning; only the objects inside them
  // are sorted.
  if (value.is_array()) {
    for (JsonValue& element : value.as_array()) sort_members(element);
  } else if (value.is_object()) {
    JsonValue::Object& members = value.as_object();
    for (JsonValue::Member& m : members) sort_members(m.value);
    std::stable_sort(
        members.begin(), members.end(),
        [](const JsonValue::Member& a, const JsonValue::Member& b) { return a.key < b.key; });
  }
}

}  // namespace

JsonResult<FxtSpreadSettings> fxt_spread_settings_from_value(const JsonValue& value) {
  // Starts from the member defaults, so a key missing from the input leaves its default in place.
  // The field bindings below refer to members of `s`, which therefore has to exist before them and
  // stay alive until `read` has run.
  FxtSpreadSettings s;
  JsonStructReader r("FxtSpreadSettings");
  r.optional_field("mode", json_assign(s.mode, read_fxt_spread_mode))
      .optional_field("fixedPoints", json_assign(s.fixed_points, json_read_i32))
      .optional_field("markupPoints", json_assign(s.markup_points, json_read_i32));
  MIROK_TRY(r.read(value));
  return s;
}

// Only shape and type are settled here, not ranges: a `progressEveryRecords` of 0 reads without
// error and is refused later by `validate_job_execution_settings`. Callers need both steps before
// relying on the values.
JsonResult<JobExecutionSettings> job_execution_settings_from_request_value(const JsonValue& value) {
  JobExecutionSettings s;
  JsonStructReader r("JobExecutionSettings");
  r.optional_field("fxtHeader", json_assign(s.fxt_header, fxt_header_properties_from_request_value))
      .optional_field("fxtSpread", json_assign(s.fxt_spread, fxt_spread_settings_from_value))
      .optional_field("fxtProfileId", json_assign_optional(s.fxt_profile_id, json_read_string))
      .optional_field("fxtProfileLabel",
                      json_assign_optional(s.fxt_profile_label, json_read_string))
      .optional_field("fxtCustomized", json_assign(s.fxt_customized, json_read_bool))
      .optional_field("errorPolicy", json_assign(s.error_policy, read_error_policy))
      .optional_field("rejectPath", json_assign_optional(s.reject_path, json_read_path))
      .optional_field("overwrite", json_assign(s.overwrite, json_read_bool))
      .optional_field("fxtOverflowPolicy",
                      json_assign(s.fxt_overflow_policy, read_fxt_overflow_policy))
      .optional_field("categorizedOutput", json_assign(s.categorized_output, json_read_bool))
      .optional_field("fxtLimitBytes", json_assign(s.fxt_limit_bytes, json_read_u64))
      .optional_field("maxTicks", json_assign_optional(s.max_ticks, json_read_u64))
      .optional_field("mt5TickCsv", json_assign(s.mt5_tick_csv, json_read_bool))
      .optional_field("mt5BarCsv", json_assign(s.mt5_bar_csv, json_read_bool))
      .optional_field("hashOutputs", json_assign(s.hash_outputs, json_read_bool))
      .optional_field("verificationLevel",
                      json_assign(s.verification_level, read_verification_level))
      .optional_field("progressEveryRecords", json_assign(s.progress_every_records, json_read_u64))
      .optional_field("checkpointEveryRecords",
                      json_assign(s.checkpoint_every_records, json_read_u64))
      .optional_field("preflightSampleBytes", json_assign(s.preflight_sample_bytes, json_read_u64))
      .optional_field("diskSafetyRatio", json_assign(s.disk_safety_ratio, json_read_f64));
  MIROK_TRY(r.read(value));
  return s;
}

JsonResult<JobExecutionSettings> job_execution_settings_from_stored_request(
    const JsonValue& value) {
  // Stored and incoming settings share one reader, so a change to a key or its type there also
  // affects requests already stored.
  return job_execution_settings_from_request_value(value);
}

JsonResult<CreateJobRequest> create_job_request_from_value(const JsonValue& value) {
  CreateJobRequest q;
  // Set before reading, because `currency` is optional and an absent key leaves this value
  // untouched.
  q.currency = default_currency();
  JsonStructReader r("CreateJobRequest");
  // Fields bound with `field` must be present: input, profile, outputDir, symbol and digits.
  // Without `settings`, the request keeps a default-constructed `JobExecutionSettings`.
  r.optional_field("id", json_assign_optional(q.id, json_read_string))
      .field("input", json_assign(q.input, json_read_path))
      .field("profile", json_assign(q.profile, json_read_path))
      .field("outputDir", json_assign(q.output_dir, json_read_path))
      .field("symbol", json_assign(q.symbol, json_read_string))
      .optional_field("currency", json_assign(q.currency, json_read_string))
      .field("digits", json_assign(q.digits, json_read_u32))
      .optional_field("symbolSpec", json_assign_optional(q.symbol_spec, json_read_path))
      .optional_field("fxtTimeframes", json_assign(q.fxt_timeframes, timeframe_list_from_value))
      .optional_field("hstTimeframes", json_assign(q.hst_timeframes, timeframe_list_from_value))
      .optional_field("settings",
                      json_assign(q.settings, job_execution_settings_from_request_value));
  MIROK_TRY(r.read(value));
  return q;
}

JsonValue fxt_spread_settings_to_json(const FxtSpreadSettings& settings) {
  // Members are added unsorted; in stored settings the caller's final sort turns this into
  // fixedPoints, markupPoints, mode.
  JsonValue o = JsonValue::object();
  o.add("mode", fxt_spread_mode_name(settings.mode));
  o.add("fixedPoints", settings.fixed_points);
  o.add("markupPoints", settings.markup_points);
  return o;
}

// Writes the same keys that `job_execution_settings_from_request_value` reads, so a setting added
// to one must be added to the other or it is lost between storing and reading back.
Result<JsonValue> job_execution_settings_to_value(const JobExecutionSettings& s) {
  JsonValue o = JsonValue::object();
  o.add("fxtHeader", optional_to_json(s.fxt_header, fxt_header_properties_to_json));
  o.add("fxtSpread", fxt_spread_settings_to_json(s.fxt_spread));
  o.add("fxtProfileId", optional_to_json(s.fxt_profile_id));
  o.add("fxtProfileLabel", optional_to_json(s.fxt_profile_label));
  o.add("fxtCustomized", s.fxt_customized);
  o.add("errorPolicy", error_policy_name(s.error_policy));
  if (s.reject_path) {
    // A native path may hold bytes that are not UTF-8, which a JSON string cannot represent.
    // Failing here keeps a path that differs from the real one out of the stored request.
    if (!is_valid_utf8(s.reject_path->native())) {
      return invalid_path_error();
    }
    o.add("rejectPath", s.reject_path->native());
  } else {
    // An unset path is written as null, so the key is present either way.
    o.add("rejectPath", nullptr);
  }
  o.add("overwrite", s.overwrite);
  o.add("fxtOverflowPolicy", fxt_overflow_policy_name(s.fxt_overflow_policy));
  o.add("categorizedOutput", s.categorized_output);
  o.add("fxtLimitBytes", s.fxt_limit_bytes);
  o.add("maxTicks", optional_to_json(s.max_ticks));
  o.add("mt5TickCsv", s.mt5_tick_csv);
  o.add("mt5BarCsv", s.mt5_bar_csv);
  o.add("hashOutputs", s.hash_outputs);
  o.add("verificationLevel", verification_level_name(s.verification_level));
  o.add("progressEveryRecords", s.progress_every_records);
  o.add("checkpointEveryRecords", s.checkpoint_every_records);
  o.add("preflightSampleBytes", s.preflight_sample_bytes);
  o.add("diskSafetyRatio", s.disk_safety_ratio);
  // Has to follow the last `add`, since later members would stay at the end. It also reaches the
  // nested header and spread objects.
  sort_members(o);
  return o;
}

// Checks run in order and the first failure is returned, so several bad settings are reported one
// at a time.
Status validate_job_execution_settings(const JobExecutionSettings& s) {
  // An absent header is valid and skips its check, whereas the spread settings always exist and
  // are always checked.
  if (s.fxt_header) {
    MIROK_TRY(validate_fxt_header_properties(*s.fxt_header));
  }
  MIROK_TRY(validate_fxt_spread_settings(s.fxt_spread));
  if (s.progress_every_records == 0) {
    return ConverterError::argument("progress interval must be greater than zero");
  }
  if (s.checkpoint_every_records == 0) {
    return ConverterError::argument("checkpoint interval must be greater than zero");
  }
  if (s.fxt_limit_bytes < kMinFxtLimitBytes) {
    // The number is spelled out in the text, so a change to `kMinFxtLimitBytes` needs the same
    // change here.
    return ConverterError::argument("FXT limit must be at least 728 bytes");
  }
  // Written so that NaN fails too.
  if (!(s.disk_safety_ratio >= 1.0 && s.disk_safety_ratio <= 4.0)) {
    // Both ends are included: 1.0 and 4.0 pass, while 0.99, 4.01 and infinity end up here.
    return ConverterError::argument("disk safety ratio must be between 1.0 and 4.0");
  }
  return {};
}

}  // namespace mirok::core
