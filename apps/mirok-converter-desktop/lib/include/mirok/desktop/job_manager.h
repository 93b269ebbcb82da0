// The job manager: turns a stored job into a running conversion. It owns the
// active-job registry, the one record of which jobs run in this process; it is the only
// place where a start mode is judged against a job's status, where the limit of
// concurrent jobs is enforced and where two jobs are kept from writing the same symbol
// into the same output directory. Also the job commands that go through it: find, list,
// delete and cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirok/core/conversion_report.h"
#include "mirok/core/conversion_request.h"
#include "mirok/core/error.h"
#include "mirok/core/job_progress.h"
#include "mirok/core/job_request.h"
#include "mirok/core/job_settings.h"
#include "mirok/core/json.h"
#include "mirok/core/result.h"
#include "mirok/core/verification_level.h"
#include "mirok/desktop/job_notifications.h"
#include "mirok/desktop/task_runner.h"
#include "mirok/jobs/job_record.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {

// The count of jobs that may run at once, as the application sets it up.
inline constexpr std::size_t kDefaultMaxConcurrency = 2;

// "Fresh", "Resume", "Restart": the names messages use.
std::string_view start_mode_name(StartMode mode) noexcept;
// "fresh", "resume", "restart": the words of the `mode` argument.
std::string_view start_mode_word(StartMode mode) noexcept;
// The `mode` argument: one of the three words exactly (also as the only key of an
// object whose value is null), else the JSON reader's "unknown variant" error, or its
// type or value error for any other form.
core::JsonResult<StartMode> start_mode_from_value(const core::JsonValue& value);

// The error of the job manager and of the job commands. message() is the text the
// pages show.
class JobManagerError {
 public:
  struct JobStore {
    jobs::JobStoreError error;
  };
  struct Converter {
    core::ConverterError error;
  };
  struct Json {
    core::JsonError error;
  };
  struct AlreadyActive {
    std::string job_id;
  };
  struct OutputCollision {
    std::string collision_key;
  };
  struct ConcurrencyLimit {
    std::size_t limit = 0;
  };
  struct InvalidTransition {
    std::string job_id;
    jobs::JobStatus status = jobs::JobStatus::Queued;
    StartMode mode = StartMode::Fresh;
  };
  struct NotActive {
    std::string job_id;
  };
  struct WorkerPanic {
    std::string text;
  };
  struct ShuttingDown {
    std::string job_id;
  };
  // The kinds in their fixed order; the ordinal is the variant index.
  using Detail =
      std::variant<JobStore, Converter, Json, AlreadyActive, OutputCollision, ConcurrencyLimit,
                   InvalidTransition, NotActive, WorkerPanic, ShuttingDown>;
  enum class Kind : std::uint8_t {
    JobStore,
    Converter,
    Json,
    AlreadyActive,
    OutputCollision,
    ConcurrencyLimit,
    InvalidTransition,
    NotActive,
    WorkerPanic,
    ShuttingDown,
  };
  static_assert(std::variant_size_v<Detail> == static_cast<std::size_t>(Kind::ShuttingDown) + 1,
                "every alternative has its kind");
  MIROK_KIND_IN_STEP(Detail, JobStore);
  MIROK_KIND_IN_STEP(Detail, Converter);
  MIROK_KIND_IN_STEP(Detail, Json);
  MIROK_KIND_IN_STEP(Detail, AlreadyActive);
  MIROK_KIND_IN_STEP(Detail, OutputCollision);
  MIROK_KIND_IN_STEP(Detail, ConcurrencyLimit);
  MIROK_KIND_IN_STEP(Detail, InvalidTransition);
  MIROK_KIND_IN_STEP(Detail, NotActive);
  MIROK_KIND_IN_STEP(Detail, WorkerPanic);
  MIROK_KIND_IN_STEP(Detail, ShuttingDown);

  template <class K>
  requires std::is_constructible_v<Detail, K&&> JobManagerError(K detail)
      : detail_(std::move(detail)) {}         // NOLINT(google-explicit-constructor)
  JobManagerError(jobs::JobStoreError error)  // NOLINT(google-explicit-constructor)
      : detail_(JobStore{std::move(error)}) {}
  JobManagerError(core::ConverterError error)  // NOLINT(google-explicit-constructor)
      : detail_(Converter{std::move(error)}) {}
  JobManagerError(core::JsonError error)  // NOLINT(google-explicit-constructor)
      : detail_(Json{std::move(error)}) {}

  Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
  const Detail& detail() const noexcept { return detail_; }
  template <class K>
  const K* get() const noexcept {
    return std::get_if<K>(&detail_);
  }

  // The store's, converter's or JSON reader's text unchanged; otherwise
  // "job is already active: {}", "another active job writes the same symbol and output
  // directory: {}", "maximum concurrent jobs reached: {}", "job {} cannot use {} from
  // status {}" (id, mode name, status name), "job is not active: {}",
  // "background worker panicked: {}", "application is shutting down; job {} was not
  // started".
  std::string message() const;

 private:
  Detail detail_;
};

template <class T>
using JobManagerResult = core::Expected<T, JobManagerError>;
using JobManagerStatus = core::Expected<void, JobManagerError>;

// One entry of the active-job registry; the key is the job id.
struct ActiveJob {
  // The job's output directory and symbol as one lower-case text.
  std::string collision_key;
  // Shared with the job's worker and its production run; once raised never lowered (a
  // new start makes a new flag).
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The jobs that have a worker or are about to get one: an entry exists from the
// admission of a start until its worker has ended (or the start failed after
// admission). Shared by the manager, its copies and every running worker. The lock is
// held only for the short steps below, never while the store is called or a
// notification is sent, except by run_unless_active.
class ActiveJobRegistry {
 public:
  // Admits the job under one hold of the lock: refused with AlreadyActive when the id
  // is present, ConcurrencyLimit when `max_concurrency` entries exist, OutputCollision
  // when an entry has the same collision key; otherwise inserted.
  JobManagerStatus admit(const std::string& job_id, ActiveJob entry, std::size_t max_concurrency);
  // Removing an id that is absent does nothing.
  void remove(std::string_view job_id);
  // The entry's cancel flag, or null when the id is not active.
  std::shared_ptr<std::atomic<bool>> cancel_flag(std::string_view job_id) const;
  // Raises every entry's flag; answers the number of entries.
  std::size_t cancel_all();
  // Refuses every later admission (ShuttingDown) and raises every entry's flag, in one
  // hold of the lock, so that no start slips in between; answers the number of entries.
  std::size_t close_and_cancel_all();
  bool empty() const;
  // Every id, in byte order.
  std::vector<std::string> ids() const;

  // Runs `body` while holding the lock when `job_id` is not active, so that no start
  // can admit the job meanwhile; answers false (without running it) when it is active.
  bool run_unless_active(std::string_view job_id, const std::function<void()>& body);

  // Marks the job as being deleted when it is neither active nor being deleted: until
  // end_deletion, an admission of it is refused (AlreadyActive) without the lock being held
  // for the deletion's disk work, so that starts and the close guard never wait on it. A
  // deletion is no running work: empty(), ids() and the close guard do not count it.
  bool begin_deletion(std::string_view job_id);
  void end_deletion(std::string_view job_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ActiveJob, std::less<>> jobs_;
  std::set<std::string, std::less<>> deleting_;
  bool closed_ = false;
};

// The production run a job's worker runs; `run_production` unless replaced (tests).
using RunProductionFn = std::function<core::Result<core::ConversionReport>(
    const core::ConversionRequest&, const core::ConversionJobOptions&, core::VerificationLevel,
    core::JobProgressSink&)>;

// Where a job's worker thread is started, with a 2 MiB stack.
using SpawnWorkerFn = TaskSpawnFn;

// What the manager runs with besides the store; tests replace the run, the clock of
// the progress throttles and the thread start.
struct JobManagerOptions {
  std::size_t max_concurrency = kDefaultMaxConcurrency;
  RunProductionFn run;     // empty: run_production
  MonotonicClockFn clock;  // empty: the steady clock
  SpawnWorkerFn spawn;     // empty: a detached named thread
};

// "mirok-convert-{job id}".
std::string job_worker_thread_name(std::string_view job_id);

// `output_dir` / ".mirok-jobs" / id / "checkpoint.json", the stored output directory as it
// is: the path a running job records as its checkpoint.
std::filesystem::path job_checkpoint_path(const jobs::JobRecord& job);

// "{output dir}|{symbol}" lower-cased in ASCII, the directory canonical when it exists
// and made absolute otherwise.
std::string job_collision_key(const std::filesystem::path& output_dir, std::string_view symbol);

// The run of one job attempt: its request, its options and its verification level.
using JobConversion = core::JobConversion;

// What a start loads once and hands down from the command to the manager and on to the
// worker: the job's row, its stored settings (read and validated) and the run's request
// for the start mode.
struct PreparedJobStart {
  jobs::JobRecord job;
  core::JobExecutionSettings settings;
  StartMode mode = StartMode::Fresh;
  JobConversion conversion;
};

// Reads the job (JobStore error, "job not found: {}" included), its stored settings
// (Json error), validates them (the settings check's error unchanged) and builds the
// run's request for `mode`.
JobManagerResult<PreparedJobStart> prepare_job_start(const jobs::JobStore& store,
                                                     std::string_view job_id, StartMode mode);

// Built once by the application's set-up step; copies share the store and the registry.
class JobManager {
 public:
  explicit JobManager(jobs::JobStore store, JobManagerOptions options = {});

  const jobs::JobStore& store() const noexcept { return store_; }
  std::size_t max_concurrency() const noexcept { return options_.max_concurrency; }
  const std::shared_ptr<ActiveJobRegistry>& active() const noexcept { return active_; }
  const JobManagerOptions& options() const noexcept { return options_; }

  // Judges the mode against the prepared job (a resume first proves its checkpoint),
  // admits it, marks it running, sends its `state` notification and starts its worker
  // thread "mirok-convert-{id}" with the prepared request. Answers the job as stored
  // after it was marked running.
  JobManagerResult<jobs::JobRecord> start_job_run(PreparedJobStart start,
                                                  JobNotificationCallback callback) const;
  // The same after prepare_job_start.
  JobManagerResult<jobs::JobRecord> start_job_run(std::string_view job_id, StartMode mode,
                                                  JobNotificationCallback callback) const;

  // Raises the job's cancel flag and appends "cancellation_requested". NotActive for a
  // job that is not running here; a failed append is answered while the flag stays up.
  JobManagerStatus cancel_active_job(std::string_view job_id) const;
  // Raises every active job's flag; answers how many. Writes no event.
  std::size_t cancel_all_jobs() const;
  // The shutdown's form: also refuses every later start of this process.
  std::size_t close_and_cancel_all_jobs() const;
  // True once the registry is empty, false when `timeout` passed first. Looks at least
  // once, also with a zero timeout.
  bool wait_until_idle(std::chrono::milliseconds timeout) const;
  // The active ids in byte order.
  std::vector<std::string> list_active_job_ids() const;

  // The job's record ("job not found: {}" when missing).
  JobManagerResult<jobs::JobRecord> find_job(std::string_view job_id) const;
  // A page of jobs, newest first; the command clamps the limit.
  JobManagerResult<std::vector<jobs::JobRecord>> list_jobs_page(std::uint32_t limit,
                                                                std::uint32_t offset) const;
  // Removes a job that is not active, with its events and its work area in the output
  // directory: a finished one, or one that was created and never started. Holds the
  // registry lock across the deletion, so the job cannot be admitted meanwhile. A work area
  // that cannot be removed safely keeps the record (`Converter`, core::remove_job_work_area).
  JobManagerStatus delete_job(std::string_view job_id) const;

 private:
  jobs::JobStore store_;
  JobManagerOptions options_;
  std::shared_ptr<ActiveJobRegistry> active_;
};

}  // namespace mirok::desktop
