// The job store: every conversion job and the history of its events in one SQLite
// database file. A JobStore is only the path of that file; every operation opens a
// connection of its own and closes it before it returns, so any thread may call any
// operation at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "mirok/core/result.h"
#include "mirok/core/timeframe.h"
#include "mirok/jobs/job_record.h"

namespace mirok::jobs {

// The database file in the application-data folder.
inline constexpr std::string_view JOB_STORE_FILE_NAME = "jobs.sqlite3";

// The last error of a job that was running when the application stopped.
inline constexpr std::string_view INTERRUPTED_JOB_ERROR =
    "application stopped before conversion completed";

// Event kinds.
inline constexpr std::string_view JOB_EVENT_CREATED = "created";
inline constexpr std::string_view JOB_EVENT_RUNNING = "running";
inline constexpr std::string_view JOB_EVENT_SUCCEEDED = "succeeded";
inline constexpr std::string_view JOB_EVENT_FAILED = "failed";
inline constexpr std::string_view JOB_EVENT_CANCELLED = "cancelled";
inline constexpr std::string_view JOB_EVENT_CANCELLATION_REQUESTED = "cancellation_requested";
// A succeeded run's warning (payload {"message": text}), after its "succeeded" event.
inline constexpr std::string_view JOB_EVENT_WARNING = "warning";

// The limit that reads every job (start-up recovery).
inline constexpr std::uint32_t ALL_JOB_RECORDS = 4294967295U;

// The one error type of the store. message() is the text the pages show.
class JobStoreError {
 public:
  // A failure of SQLite or of this store's SQLite layer (row decoding included).
  // `code` is SQLite's extended result code, 0 for failures of the layer itself.
  struct Sqlite {
    int code = 0;
    std::string message;
  };
  struct Json {
    core::JsonError error;
  };
  struct Io {
    std::filesystem::path path;
    core::IoError source;
  };
  struct Validation {
    std::string message;
  };
  struct NotFound {
    std::string job_id;
  };
  using Variant = std::variant<Sqlite, Json, Io, Validation, NotFound>;
  // The kinds in their fixed order; the ordinal is the variant index.
  enum class Kind : std::uint8_t { Sqlite, Json, Io, Validation, NotFound };
  static_assert(std::variant_size_v<Variant> == static_cast<std::size_t>(Kind::NotFound) + 1,
                "every alternative has its kind");
  MIROK_KIND_IN_STEP(Variant, Sqlite);
  MIROK_KIND_IN_STEP(Variant, Json);
  MIROK_KIND_IN_STEP(Variant, Io);
  MIROK_KIND_IN_STEP(Variant, Validation);
  MIROK_KIND_IN_STEP(Variant, NotFound);

  // A JSON reader error becomes the Json kind.
  JobStoreError(core::JsonError error)  // NOLINT(google-explicit-constructor)
      : v_(Json{std::move(error)}) {}

  static JobStoreError sqlite(int code, std::string message);
  static JobStoreError json(core::JsonError error);
  static JobStoreError io(std::filesystem::path path, core::IoError source);
  static JobStoreError validation(std::string message);
  static JobStoreError not_found(std::string job_id);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const noexcept { return v_; }

  // "SQLite error: {}", "JSON error: {}", "I/O error at {}: {}", "invalid job: {}",
  // "job not found: {}".
  std::string message() const;

 private:
  explicit JobStoreError(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

template <class T>
using JobStoreResult = core::Expected<T, JobStoreError>;
using JobStoreStatus = core::Expected<void, JobStoreError>;

// The row of a new job, as create_job_record inserts it.
struct NewJobRecord {
  std::string id;
  std::filesystem::path input;
  std::filesystem::path profile;
  std::filesystem::path output_dir;
  std::string symbol;
  std::string currency;
  std::uint32_t digits = 0;
  std::vector<core::Timeframe> fxt_timeframes;  // in the order given
  std::vector<core::Timeframe> hst_timeframes;
  core::JsonValue request;  // the job's JobExecutionSettings object
};

// The four run counters of the success and progress writes. Each must stay below 2^63.
struct JobCounters {
  std::uint64_t valid_ticks = 0;
  std::uint64_t skipped_rows = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t input_bytes = 0;
};

// How long a statement waits for another connection's lock before failing with SQLITE_BUSY.
inline constexpr std::chrono::milliseconds JOB_STORE_BUSY_TIMEOUT{5000};

class JobStore {
 public:
  // `busy_timeout` other than the default is for tests that prove the busy failure.
  explicit JobStore(std::filesystem::path database_path,
                    std::chrono::milliseconds busy_timeout = JOB_STORE_BUSY_TIMEOUT)
      : path_(std::move(database_path)), busy_timeout_(busy_timeout) {}
  const std::filesystem::path& path() const noexcept { return path_; }
  std::chrono::milliseconds busy_timeout() const noexcept { return busy_timeout_; }

 private:
  std::filesystem::path path_;
  std::chrono::milliseconds busy_timeout_;
};

// Creates the parent directory of `database_path` with all missing levels (Io naming
// that directory on failure), opens the database (created when missing) and runs the
// schema script. Run once per application start.
JobStoreResult<JobStore> open_job_store(const std::filesystem::path& database_path);

// The checks of a new job: id, symbol, digits, at least one output. Validation errors.
JobStoreStatus validate_new_job(const NewJobRecord& job);

// Validates and inserts the job as "queued", appends "created", and answers the row as
// read back.
JobStoreResult<JobRecord> create_job_record(const JobStore& store, const NewJobRecord& job);

// One event row with the payload written compactly with sorted keys. A job id without
// a row fails the foreign key (Sqlite).
JobStoreStatus append_job_event(const JobStore& store, std::string_view job_id,
                                std::string_view kind, const core::JsonValue& payload);

// The job's events, highest sequence first, at most `limit`; an unknown id gives none.
JobStoreResult<std::vector<JobEventRecord>> list_job_events_rows(const JobStore& store,
                                                                 std::string_view job_id,
                                                                 std::uint32_t limit);

// "running": one more attempt, started_ms set on the first start only, finished_ms and
// last_error cleared, resumable exactly when a checkpoint path is given. Event "running".
JobStoreStatus mark_job_running(const JobStore& store, std::string_view job_id,
                                const std::optional<std::filesystem::path>& checkpoint_path);

// "cancelled" for Cancelled, "failed" for any other status; sets finished_ms, last_error
// and resumable and keeps counters, checkpoint and report paths. Event of the same name
// with {"error":..., "resumable":...}.
JobStoreStatus mark_job_finished(const JobStore& store, std::string_view job_id, JobStatus status,
                                 const std::optional<std::string>& error, bool resumable);

// "succeeded" with the counters and the report path; clears checkpoint path, last error
// and resumable. Event "succeeded" with {"reportPath":...}.
JobStoreStatus mark_job_succeeded(const JobStore& store, std::string_view job_id,
                                  const std::filesystem::path& report_path,
                                  const JobCounters& counters);

// The four counters and updated_ms, whatever the status. No event.
JobStoreStatus update_job_progress(const JobStore& store, std::string_view job_id,
                                   const JobCounters& counters);

// Every "running" row becomes "interrupted" with INTERRUPTED_JOB_ERROR, resumable where
// it has a checkpoint path. Answers the number of rows changed. No event.
JobStoreResult<std::uint64_t> interrupt_running_jobs(const JobStore& store);
// The same, leaving alone the rows of `active_job_ids`: jobs this process is running.
JobStoreResult<std::uint64_t> interrupt_running_jobs_except(
    const JobStore& store, std::span<const std::string> active_job_ids);

// Removes a terminal job and all its events in one transaction. A queued or running job
// is refused with Validation "only terminal job records can be deleted: {id} is Queued".
JobStoreStatus delete_terminal_job(const JobStore& store, std::string_view job_id);

// Removes a job that was created and never started, with its events, in one transaction.
// The caller makes sure that no worker is about to start it. Validation "only queued job
// records can be deleted here: {id} is {Status}" for any other status.
JobStoreStatus delete_queued_job(const JobStore& store, std::string_view job_id);

// The checkpoint path (or none) and resumable = whether a path is given. No event.
// The same, with the checkpoint's counters when given, only while the row still has
// `status` and `updated_ms` as the caller read them: false (nothing written) when the
// job changed or is gone meanwhile. updated_ms moves only when resumable or a counter
// changes, not for another path alone.
JobStoreResult<bool> update_job_checkpoint_if_unchanged(
    const JobStore& store, std::string_view job_id,
    const std::optional<std::filesystem::path>& checkpoint_path,
    const std::optional<JobCounters>& counters, JobStatus status, std::int64_t updated_ms);

JobStoreStatus update_job_checkpoint(const JobStore& store, std::string_view job_id,
                                     const std::optional<std::filesystem::path>& checkpoint_path);

JobStoreResult<JobRecord> get_job_record(const JobStore& store, std::string_view job_id);

// All jobs, newest created_ms first, skipping `offset` and answering at most `limit`.
JobStoreResult<std::vector<JobRecord>> list_job_records(const JobStore& store, std::uint32_t limit,
                                                        std::uint32_t offset);

}  // namespace mirok::jobs
