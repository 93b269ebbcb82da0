// The JobCheckpoint record's JSON reader and writer.
#include "production/job_checkpoint.h"

#include <filesystem>
#include <string>
#include <utility>

#include "json/path_json.h"
#include "mirok/core/checkpoint_files.h"
#include "mirok/core/json.h"
#include "mirok/core/text.h"

namespace mirok::core {
namespace {

// Counts the fields registered in job_checkpoint_from_json, optional ones included. A new member
// has to be added to the writer, the reader and this number together, and the error text below
// spells out the 22 as well.
constexpr std::size_t kJobCheckpointMemberCount = 22;

// Tests the native form of both paths, without converting it first, since a conversion could fail
// or alter the very bytes in question.
bool paths_are_utf8(const std::filesystem::path& final_path,
                    const std::filesystem::path& work_path) {
  return is_valid_utf8(final_path.native()) && is_valid_utf8(work_path.native());
}

// The writers' JSON forms take paths as bytes, so the whole record is checked first and
// a path that is not UTF-8 never reaches the text.
bool all_writer_paths_are_utf8(const JobCheckpoint& c) {
  // One FXT writer may hold several segments, each with its own pair of paths, so a single bad
  // segment refuses the whole record.
  for (const FxtWriterCheckpoint& writer : c.fxt) {
    for (const FxtSegmentState& s : writer.segments) {
      if (!paths_are_utf8(s.final_path, s.work_path)) return false;
    }
  }
  for (const HstWriterState& s : c.hst) {
    if (!paths_are_utf8(s.final_path, s.work_path)) return false;
  }
  // An absent writer passes, as it has no path to check. A new kind of writer state that holds
  // paths needs its own test here, or its bytes would reach the JSON text unchecked.
  if (c.mt5_tick && !paths_are_utf8(c.mt5_tick->final_path, c.mt5_tick->work_path)) return false;
  if (c.mt5_bar && !paths_are_utf8(c.mt5_bar->final_path, c.mt5_bar->work_path)) return false;
  if (c.reject && !paths_are_utf8(c.reject->final_path, c.reject->work_path)) return false;
  return true;
}

}  // namespace

// Mirrors set_conversion_state field by field. A counter added to ConversionState but forgotten
// here would compile and silently fall back to its default: a forgotten next_source_row would give
// 2 whatever row the checkpoint had recorded.
ConversionState conversion_state_of(const JobCheckpoint& c) {
  ConversionState s;
  s.first_tick_epoch_millis = c.first_tick_epoch_millis;
  s.last_tick_epoch_millis = c.last_tick_epoch_millis;
  s.previous_timestamp = c.previous_timestamp;
  s.next_input_byte = c.next_input_byte;
  s.next_source_row = c.next_source_row;
  s.valid_ticks = c.valid_ticks;
  s.skipped_rows = c.skipped_rows;
  s.checkpoints_written = c.checkpoints_written;
  return s;
}

// Overwrites the eight position and counter members and leaves the job's identity, the status and
// the writers' states as they are, so those have to be set separately.
void set_conversion_state(JobCheckpoint& c, const ConversionState& s) {
  c.first_tick_epoch_millis = s.first_tick_epoch_millis;
  c.last_tick_epoch_millis = s.last_tick_epoch_millis;
  c.previous_timestamp = s.previous_timestamp;
  c.next_input_byte = s.next_input_byte;
  c.next_source_row = s.next_source_row;
  c.valid_ticks = s.valid_ticks;
  c.skipped_rows = s.skipped_rows;
  c.checkpoints_written = s.checkpoints_written;
}

// The index of the matching name is cast straight to the enum, so JOB_CHECKPOINT_STATUS_NAMES must
// keep the order of the enumerators: "finalizing" is found at index 1, which is
// JobCheckpointStatus::Finalizing.
JsonResult<JobCheckpointStatus> job_checkpoint_status_from_json(const JsonValue& value) {
  MIROK_TRY_ASSIGN(const std::size_t index, json_read_variant(value, JOB_CHECKPOINT_STATUS_NAMES));
  return static_cast<JobCheckpointStatus>(index);
}

Result<JsonValue> job_checkpoint_to_json(const JobCheckpoint& c) {
  if (!all_writer_paths_are_utf8(c)) {
    return invalid_path_error();
  }
  JsonValue o = JsonValue::object();
  o.add("schemaVersion", c.schema_version);
  o.add("contract", c.contract);
  o.add("engineVersion", c.engine_version);
  o.add("status", job_checkpoint_status_name(c.status));
  o.add("jobId", c.job_id);
  o.add("requestFingerprint", c.request_fingerprint);
  // The check above covers the writers' paths and not the input identity, so a failure to write
  // the identity is passed on here and the half-built object is dropped.
  MIROK_TRY(write_input_identity_field(o, c.input_identity));
  o.add("profileSha256", c.profile_sha256);
  o.add("nextInputByte", c.next_input_byte);
  o.add("nextSourceRow", c.next_source_row);
  o.add("validTicks", c.valid_ticks);
  o.add("skippedRows", c.skipped_rows);
  o.add("firstTickEpochMillis", optional_to_json(c.first_tick_epoch_millis));
  o.add("lastTickEpochMillis", optional_to_json(c.last_tick_epoch_millis));
  o.add("previousTimestamp", optional_to_json(c.previous_timestamp));
  o.add("checkpointsWritten", c.checkpoints_written);
  // `fxt` refers to the array inside `o`. It is filled before the next member is added, so it does
  // not matter whether adding one moves those already held; the same goes for `hst`.
  JsonValue& fxt = o.add("fxt", JsonValue::array());
  for (const FxtWriterCheckpoint& writer : c.fxt) fxt.push(fxt_writer_checkpoint_to_json(writer));
  JsonValue& hst = o.add("hst", JsonValue::array());
  for (const HstWriterState& state : c.hst) hst.push(hst_writer_state_to_json(state));
  o.add("sharedM1", optional_to_json(c.shared_m1, shared_m1_state_to_json));
  o.add("mt5Tick", optional_to_json(c.mt5_tick, mt5_tick_csv_state_to_json));
  o.add("mt5Bar", optional_to_json(c.mt5_bar, mt5_bar_csv_state_to_json));
  o.add("reject", optional_to_json(c.reject, reject_writer_state_to_json));
  return o;
}

// Converting the record is the step whose failure is returned, and it is over before `sink` is
// touched. That order is what keeps `sink` unchanged on an error.
Status write_job_checkpoint_body(const JobCheckpoint& checkpoint, std::string& sink) {
  MIROK_TRY_ASSIGN(JsonValue value, job_checkpoint_to_json(checkpoint));
  // Sealing comes after the last member is in place and before the text is made, so it works on
  // the complete record and its effect is part of what gets written.
  seal_checkpoint(value);
  append_json(sink, value, JsonWriteOptions{JsonStyle::Pretty, false});
  return {};
}

JsonResult<JobCheckpoint> job_checkpoint_from_json(const JsonValue& value) {
  // The struct reader lets an array form end before trailing optional members; a
  // checkpoint array must hold every element.
  if (value.is_array() && value.as_array().size() < kJobCheckpointMemberCount) {
    // Without this check an array of 21 elements that lacks the last one would read as a record
    // with no reject writer, and a cut-off checkpoint would pass for a complete one. A longer
    // array is left to the struct reader.
    return json_invalid_length(value.as_array().size(), "struct JobCheckpoint with 22 elements",
                               value.position());
  }
  // Starts from the struct's defaults. Those of the required members, such as the schema version
  // and the contract, do not survive a successful read, while an optional member that is missing
  // or null stays empty.
  JobCheckpoint c;
  JsonStructReader r("JobCheckpoint");
  // The order of registration is the order of the array form, so it must match
  // job_checkpoint_to_json. Swapping validTicks and skippedRows here would still read objects
  // correctly, by name, but would exchange the two counters of an array without any error, as both
  // are plain u64 values.
  r.field("schemaVersion", json_assign(c.schema_version, json_read_u32))
      .field("contract", json_assign(c.contract, json_read_string))
      .field("engineVersion", json_assign(c.engine_version, json_read_string))
      .field("status", json_assign(c.status, job_checkpoint_status_from_json))
      .field("jobId", json_assign(c.job_id, json_read_string))
      .field("requestFingerprint", json_assign(c.request_fingerprint, json_read_string))
      .field("inputIdentity", json_assign(c.input_identity, input_identity_from_value))
      .field("profileSha256", json_assign(c.profile_sha256, json_read_string))
      .field("nextInputByte", json_assign(c.next_input_byte, json_read_u64))
      .field("nextSourceRow", json_assign(c.next_source_row, json_read_u64))
      .field("validTicks", json_assign(c.valid_ticks, json_read_u64))
      .field("skippedRows", json_assign(c.skipped_rows, json_read_u64))
      .optional_field("firstTickEpochMillis",
                      json_assign_optional(c.first_tick_epoch_millis, json_read_i64))
      .optional_field("lastTickEpochMillis",
                      json_assign_optional(c.last_tick_epoch_millis, json_read_i64))
      .optional_field("previousTimestamp",
                      json_assign_optional(c.previous_timestamp, json_read_i64))
      .field("checkpointsWritten", json_assign(c.checkpoints_written, json_read_u64))
      .field("fxt", json_assign_list(c.fxt, fxt_writer_checkpoint_from_json))
      .field("hst", json_assign_list(c.hst, hst_writer_state_from_json))
      .optional_field("sharedM1", json_assign_optional(c.shared_m1, shared_m1_state_from_json))
      .optional_field("mt5Tick", json_assign_optional(c.mt5_tick, mt5_tick_csv_state_from_json))
      .optional_field("mt5Bar", json_assign_optional(c.mt5_bar, mt5_bar_csv_state_from_json))
      .optional_field("reject", json_assign_optional(c.reject, reject_writer_state_from_json));
  // The calls above only describe the members; the assignments into `c` happen here. On an error
  // `c` is discarded, so a caller never sees a partly filled record.
  MIROK_TRY(r.read(value));
  return c;
}

// Works in two stages: the whole text must parse before any member is looked at. A text cut off in
// the middle is therefore reported as a syntax error and not as a missing member.
JsonResult<JobCheckpoint> read_job_checkpoint_body(std::string_view text) {
  MIROK_TRY_ASSIGN(const JsonValue value, parse_json(text));
  return job_checkpoint_from_json(value);
}

}  // namespace mirok::core
