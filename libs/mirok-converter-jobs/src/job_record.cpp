/*
 * Turns job and event records into JSON text and maps a stored status word back to its enum value.
 * The record's own members are added in a fixed order, while the free-form request and payload
 * pass through a recursive sort by key. That same sort is used by the job store on writing and
 * reading, so a value looks alike whether it comes from memory or from a row. The serialize
 * functions build the JSON tree first and then write it in compact style.
 */
#include "mirok/jobs/job_record.h"

#include <algorithm>
#include <utility>

#include "mirok/core/error.h"

namespace mirok::jobs {

using core::JsonValue;

// The words come from job_status_word, so both directions share one table. The match is exact,
// including case, and an unknown word gives nullopt instead of a default status.
std::optional<JobStatus> job_status_from_word(std::string_view word) noexcept {
  for (JobStatus status : ALL_JOB_STATUSES) {
    if (job_status_word(status) == word) return status;
  }
  return std::nullopt;
}

// Array elements keep their positions, but objects inside them are sorted too. For example
// {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
JsonValue sorted_json_value(const JsonValue& value) {
  if (value.is_array()) {
    JsonValue::Array elements;
    elements.reserve(value.as_array().size());
    for (const JsonValue& element : value.as_array())
      elements.push_back(sorted_json_value(element));
    return JsonValue(std::move(elements));
  }
  if (!value.is_object()) return value;

  JsonValue::Object members;
  members.reserve(value.as_object().size());
  for (const JsonValue::Member& m : value.as_object()) {
    members.push_back(JsonValue::Member{m.key, sorted_json_value(m.value), std::nullopt});
  }
  // Stable, so that among repeated keys the last one written is the last one here.
  std::stable_sort(
      members.begin(), members.end(),
      [](const JsonValue::Member& a, const JsonValue::Member& b) { return a.key < b.key; });
  JsonValue::Object unique;
  unique.reserve(members.size());
  for (JsonValue::Member& m : members) {
    // After the sort equal keys are neighbours, so comparing with the last kept member finds each
    // repeat. The later value replaces the earlier one.
    if (!unique.empty() && unique.back().key == m.key) {
      unique.back().value = std::move(m.value);
    } else {
      unique.push_back(std::move(m));
    }
  }
  return JsonValue(std::move(unique));
}

namespace {

std::string compact(const JsonValue& value) {
  return core::write_json(value, {core::JsonStyle::Compact, false});
}

}  // namespace

// Optional fields are added even when absent, so the set of keys does not vary between jobs.
JsonValue job_record_to_json(const JobRecord& r) {
  JsonValue o = JsonValue::object();
  o.add("id", r.id);
  o.add("status", job_status_word(r.status));
  o.add("createdUnixMillis", r.created_ms);
  o.add("updatedUnixMillis", r.updated_ms);
  o.add("startedUnixMillis", core::optional_to_json(r.started_ms));
  o.add("finishedUnixMillis", core::optional_to_json(r.finished_ms));
  o.add("input", core::path_display(r.input));
  o.add("profile", core::path_display(r.profile));
  o.add("outputDir", core::path_display(r.output_dir));
  o.add("symbol", r.symbol);
  o.add("currency", r.currency);
  o.add("digits", r.digits);
  o.add("fxtTimeframes", core::timeframe_list_to_json(r.fxt_timeframes));
  o.add("hstTimeframes", core::timeframe_list_to_json(r.hst_timeframes));
  o.add("validTicks", r.valid_ticks);
  o.add("skippedRows", r.skipped_rows);
  o.add("bytesRead", r.bytes_read);
  o.add("inputBytes", r.input_bytes);
  o.add("lastError", core::optional_to_json(r.last_error));
  o.add("reportPath", core::optional_to_json(r.report_path, core::path_display));
  o.add("checkpointPath", core::optional_to_json(r.checkpoint_path, core::path_display));
  o.add("resumable", r.resumable);
  o.add("attemptCount", r.attempt_count);
  // Sorted here as well, so that a record built in memory reads like a stored one.
  o.add("requestJson", sorted_json_value(r.request));
  return o;
}

std::string serialize_job_record(const JobRecord& record) {
  return compact(job_record_to_json(record));
}

JsonValue job_event_record_to_json(const JobEventRecord& e) {
  JsonValue o = JsonValue::object();
  o.add("sequence", e.sequence);
  o.add("jobId", e.job_id);
  o.add("createdUnixMillis", e.created_ms);
  o.add("kind", e.kind);
  o.add("payload", sorted_json_value(e.payload));
  return o;
}

std::string serialize_job_event_record(const JobEventRecord& event) {
  return compact(job_event_record_to_json(event));
}

}  // namespace mirok::jobs
