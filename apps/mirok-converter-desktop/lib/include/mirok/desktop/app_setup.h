// Process start without a window: where the application-data folder lies, the lock that
// keeps one process per folder, and the set-up that builds the application state.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "mirok/core/result.h"
#include "mirok/desktop/app_state.h"
#include "mirok/desktop/dispatcher.h"

#ifndef MIROK_APP_IDENTIFIER
#define MIROK_APP_IDENTIFIER "io.mirok.converter"
#endif

namespace mirok::desktop {

inline constexpr std::string_view kAppIdentifier = MIROK_APP_IDENTIFIER;
inline constexpr std::string_view kProductTitle = "弥罗数据转换";
inline constexpr std::string_view kProductVersion = "0.11.9";

inline constexpr std::string_view kJobDatabaseFile = "jobs.sqlite3";
inline constexpr std::string_view kCustomProfilesFolder = "custom";
inline constexpr std::string_view kUpdatesFolder = "updates";
inline constexpr std::string_view kInstanceLockFile = "instance.lock";
inline constexpr std::string_view kAnotherInstanceText =
    "another 弥罗数据转换 process is already using {}";

// $XDG_DATA_HOME (or ~/.local/share) joined with the identifier; not created.
core::Expected<std::filesystem::path, std::string> default_app_data_dir();
// $XDG_STATE_HOME (or ~/.local/state) joined with the identifier; not created.
core::Expected<std::filesystem::path, std::string> default_local_app_data_dir();

// The paths beneath `data_dir`; `updates_dir` is `local_data_dir`/updates.
AppPaths app_paths(const std::filesystem::path& data_dir,
                   const std::filesystem::path& local_data_dir);

// An exclusive flock on `instance.lock` in the application-data folder, held for the
// life of the object (and so of the process). Move-only.
class SingleInstanceLock {
 public:
  enum class Outcome { Acquired, HeldElsewhere };

  SingleInstanceLock() = default;
  SingleInstanceLock(SingleInstanceLock&& other) noexcept;
  SingleInstanceLock& operator=(SingleInstanceLock&& other) noexcept;
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
  ~SingleInstanceLock();

  // Creates the folder and the lock file when missing and takes the lock without
  // waiting. HeldElsewhere when another process holds it (nothing else is touched);
  // an error text when the folder or the file cannot be made or opened.
  static core::Expected<SingleInstanceLock, std::string> acquire(
      const std::filesystem::path& data_dir, Outcome& outcome);

  bool held() const noexcept { return fd_ >= 0; }

 private:
  explicit SingleInstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The ten steps of the set-up on `paths`: built-in resources, the custom profile folder,
// the job database and its schema, the job manager, the job recovery, the merge and
// split runtimes, the claims registry. The first failing step's text ends it; nothing
// done before is undone.
core::Expected<std::shared_ptr<AppState>, std::string> setup_app_state(
    const AppPaths& paths, JobManagerOptions job_options = {});

// Set-up followed by its registration: the state goes into the dispatcher's registry
// and every command of the application is registered.
core::Expected<std::shared_ptr<AppState>, std::string> setup_application(
    Dispatcher& dispatcher, const AppPaths& paths, JobManagerOptions job_options = {});

}  // namespace mirok::desktop
