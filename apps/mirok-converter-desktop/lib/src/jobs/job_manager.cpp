#include "mirok/desktop/job_manager.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/job_settings.h"
#include "mirok/core/job_work_area.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "mirok/desktop/conversion_worker.h"

namespace mirok::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStartModeNames[] = {"Fresh", "Resume", "Restart"};
constexpr std::string_view kStartModeWords[] = {"fresh", "resume", "restart"};

// The stack of a job's worker thread. A run keeps its buffers on the heap; a fixed size
// keeps a large `ulimit -s` from reserving more address space per job.
constexpr std::size_t kWorkerStackBytes = 2 * 1024 * 1024;

}  // namespace

// --- StartMode ----------------------------------------------------------------------

std::string_view start_mode_name(StartMode mode) noexcept {
  return kStartModeNames[static_cast<std::size_t>(mode)];
}

std::string_view start_mode_word(StartMode mode) noexcept {
  return kStartModeWords[static_cast<std::size_t>(mode)];
}

core::JsonResult<StartMode> start_mode_from_value(const core::JsonValue& value) {
  // The word itself, or the same word as the one key of an object whose value is null.
  if (value.is_object()) {
    const auto& members = value.as_object();
    if (members.size() != 1) return core::json_invalid_value(value, "map with a single key");
    MIROK_TRY_ASSIGN(std::size_t index,
                     core::json_read_variant(core::JsonValue(members[0].key), kStartModeWords));
    if (!members[0].value.is_null()) {
      return core::json_invalid_type(members[0].value, "unit variant");
    }
    return static_cast<StartMode>(index);
  }
  MIROK_TRY_ASSIGN(std::size_t index, core::json_read_variant(value, kStartModeWords));
  return static_cast<StartMode>(index);
}

// --- JobManagerError ---------------------------------------------------------------

std::string JobManagerError::message() const {
  switch (kind()) {
    case Kind::JobStore:
      return std::get<JobStore>(detail_).error.message();
    case Kind::Converter:
      return std::get<Converter>(detail_).error.message();
    case Kind::Json:
      return std::get<Json>(detail_).error.message();
    case Kind::AlreadyActive:
      return fmt::format("job is already active: {}", std::get<AlreadyActive>(detail_).job_id);
    case Kind::OutputCollision:
      return fmt::format("another active job writes the same symbol and output directory: {}",
                         std::get<OutputCollision>(detail_).collision_key);
    case Kind::ConcurrencyLimit:
      return fmt::format("maximum concurrent jobs reached: {}",
                         std::get<ConcurrencyLimit>(detail_).limit);
    case Kind::InvalidTransition: {
      const auto& t = std::get<InvalidTransition>(detail_);
      return fmt::format("job {} cannot use {} from status {}", t.job_id, start_mode_name(t.mode),
                         jobs::job_status_name(t.status));
    }
    case Kind::NotActive:
      return fmt::format("job is not active: {}", std::get<NotActive>(detail_).job_id);
    case Kind::WorkerPanic:
      return fmt::format("background worker panicked: {}", std::get<WorkerPanic>(detail_).text);
    case Kind::ShuttingDown:
      return fmt::format("application is shutting down; job {} was not started",
                         std::get<ShuttingDown>(detail_).job_id);
  }
  return {};
}

// --- ActiveJobRegistry -------------------------------------------------------------

JobManagerStatus ActiveJobRegistry::admit(const std::string& job_id, ActiveJob entry,
                                          std::size_t max_concurrency) {
  std::lock_guard lock(mutex_);
  if (closed_) return JobManagerError(JobManagerError::ShuttingDown{job_id});
  if (jobs_.find(job_id) != jobs_.end() || deleting_.find(job_id) != deleting_.end())
    return JobManagerError(JobManagerError::AlreadyActive{job_id});
  if (jobs_.size() >= max_concurrency)
    return JobManagerError(JobManagerError::ConcurrencyLimit{max_concurrency});
  for (const auto& [id, active] : jobs_) {
    if (active.collision_key == entry.collision_key) {
      return JobManagerError(JobManagerError::OutputCollision{entry.collision_key});
    }
  }
  jobs_.emplace(job_id, std::move(entry));
  return {};
}

void ActiveJobRegistry::remove(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (auto it = jobs_.find(job_id); it != jobs_.end()) jobs_.erase(it);
}

std::shared_ptr<std::atomic<bool>> ActiveJobRegistry::cancel_flag(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second.cancel;
}

std::size_t ActiveJobRegistry::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, active] : jobs_) {
    if (active.cancel) active.cancel->store(true);
  }
  return jobs_.size();
}

std::size_t ActiveJobRegistry::close_and_cancel_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [id, active] : jobs_) {
    if (active.cancel) active.cancel->store(true);
  }
  return jobs_.size();
}

bool ActiveJobRegistry::empty() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty();
}

std::vector<std::string> ActiveJobRegistry::ids() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(jobs_.size());
    for (const auto& [id, active] : jobs_) out.push_back(id);
  }
  std::sort(out.begin(), out.end());  // byte order: char_traits<char> compares as unsigned
  return out;
}

bool ActiveJobRegistry::run_unless_active(std::string_view job_id,
                                          const std::function<void()>& body) {
  std::lock_guard lock(mutex_);
  if (jobs_.find(job_id) != jobs_.end() || deleting_.find(job_id) != deleting_.end()) {
    return false;
  }
  body();
  return true;
}

bool ActiveJobRegistry::begin_deletion(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (jobs_.find(job_id) != jobs_.end() || deleting_.find(job_id) != deleting_.end()) {
    return false;
  }
  deleting_.emplace(job_id);
  return true;
}

void ActiveJobRegistry::end_deletion(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (auto it = deleting_.find(job_id); it != deleting_.end()) deleting_.erase(it);
}

// --- Paths and keys ----------------------------------------------------------------

std::string job_worker_thread_name(std::string_view job_id) {
  return fmt::format("mirok-convert-{}", job_id);
}

fs::path job_checkpoint_path(const jobs::JobRecord& job) {
  return job.output_dir / ".mirok-jobs" / job.id / "checkpoint.json";
}

std::string job_collision_key(const fs::path& output_dir, std::string_view symbol) {
  fs::path dir;
  if (auto canonical = core::platform::canonical_path(output_dir)) {
    dir = std::move(canonical).value();
  } else if (output_dir.is_absolute()) {
    dir = output_dir;
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    dir = ec ? output_dir : cwd / output_dir;
  }
  std::string key = fmt::format("{}|{}", core::path_display(dir), symbol);
  return core::ascii_lowercase(std::move(key));
}

// --- JobManager --------------------------------------------------------------------

JobManager::JobManager(jobs::JobStore store, JobManagerOptions options)
    : store_(std::move(store)),
      options_(std::move(options)),
      active_(std::make_shared<ActiveJobRegistry>()) {}

JobManagerResult<PreparedJobStart> prepare_job_start(const jobs::JobStore& store,
                                                     std::string_view job_id, StartMode mode) {
  PreparedJobStart start;
  MIROK_TRY_ASSIGN(start.job, jobs::get_job_record(store, job_id));
  MIROK_TRY_ASSIGN(start.settings,
                   core::job_execution_settings_from_stored_request(start.job.request));
  MIROK_TRY(core::validate_job_execution_settings(start.settings));
  start.mode = mode;
  start.conversion = build_conversion_request(start.job, start.settings, mode);
  return start;
}

JobManagerResult<jobs::JobRecord> JobManager::start_job_run(
    std::string_view job_id, StartMode mode, JobNotificationCallback callback) const {
  MIROK_TRY_ASSIGN(PreparedJobStart start, prepare_job_start(store_, job_id, mode));
  return start_job_run(std::move(start), std::move(callback));
}

JobManagerResult<jobs::JobRecord> JobManager::start_job_run(
    PreparedJobStart start, JobNotificationCallback callback) const {
  jobs::JobRecord& job = start.job;
  const StartMode mode = start.mode;
  const fs::path checkpoint = job_checkpoint_path(job);

  // The mode against the job's status; a resume first proves its checkpoint.
  std::optional<fs::path> resume_checkpoint;
  if (mode == StartMode::Resume) {
    auto summary = check_job_resume(start.conversion);
    if (!summary) {
      MIROK_TRY(jobs::update_job_checkpoint(store_, job.id, std::nullopt));
      return JobManagerError(std::move(summary).error());
    }
    const fs::path& passed = summary->checkpoint_path;
    if (!(job.resumable && job.checkpoint_path &&
          core::platform::paths_equal(*job.checkpoint_path, passed))) {
      MIROK_TRY(jobs::update_job_checkpoint(store_, job.id, passed));
      // What the store now holds: the path given, and resumable with it.
      job.checkpoint_path = passed;
      job.resumable = true;
    }
    resume_checkpoint = passed;
  }
  if (!job_start_mode_allowed(mode, job.status, job.resumable)) {
    return JobManagerError(JobManagerError::InvalidTransition{job.id, job.status, mode});
  }

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  MIROK_TRY(active_->admit(job.id, ActiveJob{job_collision_key(job.output_dir, job.symbol), cancel},
                           options_.max_concurrency));

  if (auto marked = jobs::mark_job_running(store_, job.id,
                                           resume_checkpoint ? *resume_checkpoint : checkpoint);
      !marked) {
    // The status may have been stored before the "running" event failed: a row left
    // running without a worker could be neither started, cancelled nor deleted.
    if (auto now = jobs::get_job_record(store_, job.id);
        now && now->status == jobs::JobStatus::Running) {
      (void)jobs::mark_job_finished(store_, job.id, jobs::JobStatus::Failed,
                                    "failed to mark job running: " + marked.error().message(),
                                    job_is_resumable(job, start.settings));
    }
    active_->remove(job.id);
    return JobManagerError(std::move(marked).error());
  }

  // From here on the row says "running": every failure records the job as failed
  // before it leaves the registry, so that no other start can slip in between and have
  // its live row overwritten. The row is read back for what the store set (attempt,
  // times), which the `state` notification and the worker carry.
  auto running = jobs::get_job_record(store_, job.id);
  if (!running) {
    (void)jobs::mark_job_finished(
        store_, job.id, jobs::JobStatus::Failed,
        "failed to reload running job state: " + running.error().message(),
        job_is_resumable(job, start.settings));
    active_->remove(job.id);
    return JobManagerError(std::move(running).error());
  }

  int spawn_error = 0;
  std::string unexpected;
  try {
    send_job_notification(callback, JobNotification{JobNotification::State{*running}});
    ConversionWorkerInputs inputs{store_,
                                  active_,
                                  *running,
                                  std::move(start.settings),
                                  std::move(start.conversion),
                                  cancel,
                                  std::move(callback),
                                  options_.run,
                                  options_.clock};
    auto body = [inputs = std::move(inputs)]() mutable {
      conversion_worker_main(std::move(inputs));
    };
    spawn_error = spawn_task_worker(options_.spawn, job_worker_thread_name(job.id),
                                    kWorkerStackBytes, std::move(body));
  } catch (const std::exception& e) {
    unexpected = e.what();
  } catch (...) {
    unexpected = "unknown error";
  }
  if (spawn_error != 0 || !unexpected.empty()) {
    std::string message =
        "failed to spawn conversion worker: " +
        (unexpected.empty() ? core::platform::os_error_text(spawn_error) : unexpected);
    (void)jobs::mark_job_finished(store_, job.id, jobs::JobStatus::Failed, message,
                                  mode == StartMode::Resume);
    active_->remove(job.id);
    return JobManagerError(core::ConverterError::argument(std::move(message)));
  }
  return std::move(running).value();
}

JobManagerStatus JobManager::cancel_active_job(std::string_view job_id) const {
  auto flag = active_->cancel_flag(job_id);
  if (!flag) return JobManagerError(JobManagerError::NotActive{std::string(job_id)});
  flag->store(true);
  MIROK_TRY(jobs::append_job_event(store_, job_id, jobs::JOB_EVENT_CANCELLATION_REQUESTED,
                                   core::JsonValue::object()));
  return {};
}

std::size_t JobManager::cancel_all_jobs() const { return active_->cancel_all(); }

std::size_t JobManager::close_and_cancel_all_jobs() const {
  return active_->close_and_cancel_all();
}

bool JobManager::wait_until_idle(std::chrono::milliseconds timeout) const {
  const auto start = core::platform::MonotonicClock::now();
  for (;;) {
    if (active_->empty()) return true;
    if (core::platform::MonotonicClock::now() - start >= timeout) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> JobManager::list_active_job_ids() const { return active_->ids(); }

JobManagerResult<jobs::JobRecord> JobManager::find_job(std::string_view job_id) const {
  MIROK_TRY_ASSIGN(jobs::JobRecord job, jobs::get_job_record(store_, job_id));
  return job;
}

JobManagerResult<std::vector<jobs::JobRecord>> JobManager::list_jobs_page(
    std::uint32_t limit, std::uint32_t offset) const {
  MIROK_TRY_ASSIGN(std::vector<jobs::JobRecord> page,
                   jobs::list_job_records(store_, limit, offset));
  return page;
}

JobManagerStatus JobManager::delete_job(std::string_view job_id) const {
  // The job is kept from starting while its work area and record go, but the registry's
  // lock is not held meanwhile: removing a large work area must not hold up the close
  // guard or the start of another job.
  if (!active_->begin_deletion(job_id)) {
    return JobManagerError(JobManagerError::AlreadyActive{std::string(job_id)});
  }
  struct Reservation {
    ActiveJobRegistry& registry;
    std::string id;
    ~Reservation() { registry.end_deletion(id); }
  } reservation{*active_, std::string(job_id)};

  MIROK_TRY_ASSIGN(jobs::JobRecord job, jobs::get_job_record(store_, job_id));
  // Nothing can resume the job once its record is gone, so its work area goes first; a
  // work area that stays (refused or failed) keeps the record, which names it, for a retry.
  // A record still marked running is refused by the store below without touching it.
  if (job.status != jobs::JobStatus::Running) {
    MIROK_TRY(core::remove_job_work_area(job.output_dir, job.id));
  }
  // A job that was created and never started would otherwise stay forever, even when
  // it can never start. Not being active, it has no worker, and the reservation keeps a
  // start from admitting it now.
  MIROK_TRY(job.status == jobs::JobStatus::Queued ? jobs::delete_queued_job(store_, job_id)
                                                  : jobs::delete_terminal_job(store_, job_id));
  return {};
}

}  // namespace mirok::desktop
