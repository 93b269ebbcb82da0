/*
 * Brings the application from bare folders to a state its commands can use. setup_application
 * calls setup_app_state, which installs the built-in templates, opens the job store, recovers the
 * jobs and then the two CSV runtimes, and returns the text of the first failure. Only after that
 * are update leftovers removed, the states put into the dispatcher's registry and the commands
 * registered. SingleInstanceLock is not taken here: the caller acquires it first and keeps it,
 * because recovery and clean-up work on files that a second instance would share.
 */
#include "mirok/desktop/app_setup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/platform.h"
#include "mirok/desktop/update_handoff.h"
#include "mirok/desktop/update_state.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {

namespace fs = std::filesystem;

core::Expected<fs::path, std::string> default_app_data_dir() {
  auto dir = core::platform::app_data_dir(kAppIdentifier);
  if (!dir) return dir.error().message();
  return std::move(dir).value();
}

core::Expected<fs::path, std::string> default_local_app_data_dir() {
  auto dir = core::platform::local_app_data_dir(kAppIdentifier);
  if (!dir) return dir.error().message();
  return std::move(dir).value();
}

// Only joins names; nothing is created or checked on disk. The updates folder alone lies under the
// local data folder, everything else under the main one.
AppPaths app_paths(const fs::path& data_dir, const fs::path& local_data_dir) {
  AppPaths paths;
  paths.data_dir = data_dir;
  paths.updates_dir = local_data_dir / kUpdatesFolder;
  paths.database = data_dir / kJobDatabaseFile;
  paths.profiles_dir = data_dir / kProfilesFolder;
  paths.merge_runtime = data_dir / kCsvMergeRuntimeFile;
  paths.split_runtime = data_dir / kCsvSplitRuntimeFile;
  return paths;
}

// --- SingleInstanceLock ------------------------------------------------------------

SingleInstanceLock::SingleInstanceLock(SingleInstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

// The lock held so far is released before the other's descriptor is taken over, and the other is
// left with -1 so that its destructor closes nothing. Without the self check, a self-assignment
// would close the descriptor and then keep its stale number.
SingleInstanceLock& SingleInstanceLock::operator=(SingleInstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SingleInstanceLock::~SingleInstanceLock() {
  // Closing the descriptor lets the lock go; the file stays for the next start.
  if (fd_ >= 0) ::close(fd_);
}

// Success has two forms: the caller must read `outcome` as well as the result, since a lock held
// by someone else comes back as a value that owns nothing. When an error text is returned,
// `outcome` has not been written.
core::Expected<SingleInstanceLock, std::string> SingleInstanceLock::acquire(
    const fs::path& data_dir, Outcome& outcome) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec)
    return fmt::format("{}: {}", data_dir.string(), core::platform::os_error_text(ec.value()));
  const fs::path file = data_dir / kInstanceLockFile;
  // O_CLOEXEC keeps the descriptor out of programs started from here; an inherited copy would hold
  // the lock after this process had ended. O_NOFOLLOW makes a symbolic link at this name an error.
  // The content is neither read nor truncated, as only the lock on the file matters.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fmt::format("{}: {}", file.string(), core::platform::os_error_text(errno));
  int locked;
  do {
    // LOCK_NB makes the call return at once instead of waiting for the other holder; only an
    // interruption by a signal is tried again.
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Saved before the close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      outcome = Outcome::HeldElsewhere;
      return SingleInstanceLock();
    }
    return fmt::format("{}: {}", file.string(), core::platform::os_error_text(error));
  }
  outcome = Outcome::Acquired;
  return SingleInstanceLock(fd);
}

// --- Set-up -------------------------------------------------------------------------

AppState::AppState(AppPaths paths, JobManager job_manager, BuiltinTemplates builtin_catalogue,
                   fs::path custom_profile_dir, std::shared_ptr<CsvMergeRuntime> csv_merge_runtime,
                   std::shared_ptr<CsvSplitRuntime> csv_split_runtime,
                   ResourceClaims resource_claims, std::optional<RecoveryReport> recovery)
    : paths(std::move(paths)),
      job_manager(std::move(job_manager)),
      builtin_catalogue(std::move(builtin_catalogue)),
      custom_profile_dir(std::move(custom_profile_dir)),
      csv_merge_runtime(std::move(csv_merge_runtime)),
      csv_split_runtime(std::move(csv_split_runtime)),
      resource_claims(std::move(resource_claims)) {
  // This is the report that the first startup_recovery call hands out.
  recovery_slot.report = std::move(recovery);
}

core::Expected<std::shared_ptr<AppState>, std::string> setup_app_state(
    const AppPaths& paths, JobManagerOptions job_options) {
  auto catalogue = install_builtin_resources(paths.data_dir);
  if (!catalogue) return std::move(catalogue).error();

  fs::path custom_dir = paths.profiles_dir / kCustomProfilesFolder;
  std::error_code ec;
  fs::create_directories(custom_dir, ec);
  if (ec) {
    return fmt::format("{}: {}", custom_dir.string(), core::platform::os_error_text(ec.value()));
  }

  // The schema runs on a connection of its own, closed again; every later store call
  // opens its own.
  auto store = jobs::open_job_store(paths.database);
  if (!store) return store.error().message();
  JobManager manager(std::move(store).value(), std::move(job_options));

  // Recovery goes through the same manager that will serve the application, and runs before
  // setup_application registers any command, so no command can start a job meanwhile.
  auto recovery = recover_jobs_at_startup(manager);
  if (!recovery) return recovery.error().message();

  auto merge_runtime = recover_csv_tool_runtime<CsvMergeRuntime>(paths.merge_runtime);
  if (!merge_runtime) return std::move(merge_runtime).error();
  auto split_runtime = recover_csv_tool_runtime<CsvSplitRuntime>(paths.split_runtime);
  if (!split_runtime) return std::move(split_runtime).error();

  // The manager is moved only here, after recovery has finished using it.
  return std::make_shared<AppState>(paths, std::move(manager), std::move(catalogue).value(),
                                    std::move(custom_dir), std::move(merge_runtime).value(),
                                    std::move(split_runtime).value(), ResourceClaims(),
                                    std::move(recovery).value());
}

core::Expected<std::shared_ptr<AppState>, std::string> setup_application(
    Dispatcher& dispatcher, const AppPaths& paths, JobManagerOptions job_options) {
  auto state = setup_app_state(paths, std::move(job_options));
  // On failure the dispatcher is untouched: no state is managed and no command registered.
  if (!state) return state;
  // Under the single-instance lock: no other instance downloads or hands over meanwhile.
  remove_update_leftovers(paths.updates_dir);
  // Both states are in the registry before the commands that look them up are registered.
  dispatcher.states()->manage(*state);
  dispatcher.states()->manage(std::make_shared<UpdateState>());
  register_app_commands(dispatcher);
  return state;
}

}  // namespace mirok::desktop
