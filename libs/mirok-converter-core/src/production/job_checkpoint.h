// The resumable state of one production run: which job and request it belongs to, how
// far the input has been read, the run's counters and every writer's state. Each
// checkpoint is a full snapshot and is never changed after it was written.
//
// Text form: UTF-8 without a byte order mark, two spaces of indentation per level,
// ": " after each key, one member or element per line, "[]" for an empty array, every
// member written (null for an absent value); no line feed after the closing brace (the
// checkpoint file adds it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/conversion_request.h"
#include "mirok/core/error.h"
#include "mirok/core/input_identity.h"
#include "mirok/core/json.h"
#include "production_writers/fxt_writer.h"
#include "production_writers/hst_writer.h"
#include "production_writers/minute_bars.h"
#include "production_writers/mt5_csv_writers.h"
#include "production_writers/reject_writer.h"

namespace mirok::core {

inline constexpr std::uint32_t kJobCheckpointSchemaVersion = 1;
// The converter version a checkpoint records; informational, never compared.
inline constexpr std::string_view kJobCheckpointEngineVersion = "0.11.9";

enum class JobCheckpointStatus : std::uint8_t {
  InProgress,  // taken while the input is being converted; the writers are open
  Finalizing,  // the one checkpoint after the whole input, before verification
};
inline constexpr std::array<std::string_view, 2> JOB_CHECKPOINT_STATUS_NAMES = {"in_progress",
                                                                                "finalizing"};
constexpr std::string_view job_checkpoint_status_name(JobCheckpointStatus status) noexcept {
  return JOB_CHECKPOINT_STATUS_NAMES[static_cast<std::size_t>(status)];
}

// The run's position and counters, owned by the run and copied into every checkpoint.
struct ConversionState {
  std::optional<std::int64_t> first_tick_epoch_millis;
  std::optional<std::int64_t> last_tick_epoch_millis;
  // The time-order reference: the time of the last valid tick.
  std::optional<std::int64_t> previous_timestamp;
  std::uint64_t next_input_byte = 0;  // just past the last processed record
  std::uint64_t next_source_row = 2;  // the header is row 1
  std::uint64_t valid_ticks = 0;
  std::uint64_t skipped_rows = 0;
  std::uint64_t checkpoints_written = 0;  // across resumes; a restart begins again
  friend bool operator==(const ConversionState&, const ConversionState&) = default;
};

// Members in the order of the text form.
struct JobCheckpoint {
  std::uint32_t schema_version = kJobCheckpointSchemaVersion;
  std::string contract = std::string(kProductionContract);
  std::string engine_version = std::string(kJobCheckpointEngineVersion);
  JobCheckpointStatus status = JobCheckpointStatus::InProgress;
  std::string job_id;
  std::string request_fingerprint;  // 64 lower-case hex digits
  InputIdentity input_identity;     // taken when the run started
  std::string profile_sha256;
  std::uint64_t next_input_byte = 0;
  std::uint64_t next_source_row = 2;
  std::uint64_t valid_ticks = 0;  // also the index of the latest valid tick
  std::uint64_t skipped_rows = 0;
  std::optional<std::int64_t> first_tick_epoch_millis;
  std::optional<std::int64_t> last_tick_epoch_millis;
  std::optional<std::int64_t> previous_timestamp;
  std::uint64_t checkpoints_written = 0;   // this one included
  std::vector<FxtWriterCheckpoint> fxt;    // one per FXT timeframe
  std::vector<HstWriterState> hst;         // one per HST timeframe, in request order
  std::optional<SharedM1State> shared_m1;  // exactly when HST or the MT5 M1 CSV is written
  std::optional<Mt5TickCsvState> mt5_tick;
  std::optional<Mt5BarCsvState> mt5_bar;
  std::optional<RejectWriterState> reject;  // from the first rejected row on

  friend bool operator==(const JobCheckpoint&, const JobCheckpoint&) = default;
};

// The counters of a checkpoint, and the reverse.
ConversionState conversion_state_of(const JobCheckpoint& checkpoint);
void set_conversion_state(JobCheckpoint& checkpoint, const ConversionState& state);

// ---------------------------------------------------------------------------
// JSON

// "in_progress" or "finalizing"; any other string is "unknown variant", any other JSON
// type "invalid type: ..., expected variant identifier".
JsonResult<JobCheckpointStatus> job_checkpoint_status_from_json(const JsonValue& value);

// The record as a JSON value in member order. Fails with the `Json` error "path
// contains invalid UTF-8 characters" when any path of the record is not UTF-8.
Result<JsonValue> job_checkpoint_to_json(const JobCheckpoint& checkpoint);

// Appends the pretty text to `sink`. On failure nothing is appended.
Status write_job_checkpoint_body(const JobCheckpoint& checkpoint, std::string& sink);

// Reads a record from a value: object form (members in any order, unknown members of
// any depth skipped, repeats refused, the first missing required member in member order
// reported, optional members absent when missing or null) or array form (all 22
// elements present, optional ones as null). Only kinds are checked; the schema version,
// the contract and the consistency of the members are the callers'.
JsonResult<JobCheckpoint> job_checkpoint_from_json(const JsonValue& value);

// Parses a whole checkpoint text (white space allowed around the value, nothing else)
// and reads the record; errors end with " at line L column C".
JsonResult<JobCheckpoint> read_job_checkpoint_body(std::string_view text);

}  // namespace mirok::core
