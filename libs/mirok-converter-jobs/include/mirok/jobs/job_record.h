// A stored conversion job and one of its events, as decoded from the job store, and
// the JSON forms in which both reach the pages.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/json.h"
#include "mirok/core/timeframe.h"

namespace mirok::jobs {

// The declaration order is the order of the status table; the last four are terminal.
enum class JobStatus : std::uint8_t { Queued, Running, Succeeded, Failed, Cancelled, Interrupted };

inline constexpr std::array<JobStatus, 6> ALL_JOB_STATUSES = {
    JobStatus::Queued, JobStatus::Running,   JobStatus::Succeeded,
    JobStatus::Failed, JobStatus::Cancelled, JobStatus::Interrupted,
};

// The word stored in the `status` column and sent to the pages: "queued", "running", ...
constexpr std::string_view job_status_word(JobStatus status) noexcept {
  constexpr std::string_view kWords[6] = {"queued", "running",   "succeeded",
                                          "failed", "cancelled", "interrupted"};
  return kWords[static_cast<std::size_t>(status)];
}

// The capitalised value name used where a message names a status: "Queued", "Running", ...
constexpr std::string_view job_status_name(JobStatus status) noexcept {
  constexpr std::string_view kNames[6] = {"Queued", "Running",   "Succeeded",
                                          "Failed", "Cancelled", "Interrupted"};
  return kNames[static_cast<std::size_t>(status)];
}

constexpr bool job_status_is_terminal(JobStatus status) noexcept {
  return status != JobStatus::Queued && status != JobStatus::Running;
}

// Exactly one of the six stored words; anything else (other case, blanks) is absent.
std::optional<JobStatus> job_status_from_word(std::string_view word) noexcept;

// One row of `jobs`. Paths are the stored texts; `request` is the job's stored settings
// with the members of every object in ascending byte order of their keys.
struct JobRecord {
  std::string id;
  JobStatus status = JobStatus::Queued;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
  std::optional<std::int64_t> started_ms;
  std::optional<std::int64_t> finished_ms;
  std::filesystem::path input;
  std::filesystem::path profile;
  std::filesystem::path output_dir;
  std::string symbol;
  std::string currency;
  std::uint32_t digits = 0;
  std::vector<core::Timeframe> fxt_timeframes;
  std::vector<core::Timeframe> hst_timeframes;
  std::uint64_t valid_ticks = 0;
  std::uint64_t skipped_rows = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t input_bytes = 0;
  std::optional<std::string> last_error;
  std::optional<std::filesystem::path> report_path;
  std::optional<std::filesystem::path> checkpoint_path;
  bool resumable = false;
  std::uint32_t attempt_count = 0;
  core::JsonValue request;
};

// One row of `job_events`; `payload` has its object members in ascending key order.
struct JobEventRecord {
  std::int64_t sequence = 0;
  std::string job_id;
  std::int64_t created_ms = 0;
  std::string kind;
  core::JsonValue payload;
};

// The 24 members "id", "status", "createdUnixMillis", ..., "requestJson" in this order,
// absent values as null. Written without sort_keys, so that the record keeps its order
// while `requestJson` keeps its sorted one.
core::JsonValue job_record_to_json(const JobRecord& record);
// The compact text of job_record_to_json.
std::string serialize_job_record(const JobRecord& record);

// "sequence", "jobId", "createdUnixMillis", "kind", "payload" in this order.
core::JsonValue job_event_record_to_json(const JobEventRecord& event);
std::string serialize_job_event_record(const JobEventRecord& event);

// A copy of `value` in the form the store keeps JSON values in: the members of every
// object, at any depth, in ascending byte order of their keys; of a repeated key only
// the last value stays (as a map would keep it).
core::JsonValue sorted_json_value(const core::JsonValue& value);

}  // namespace mirok::jobs
