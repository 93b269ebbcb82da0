// The application state: built once by the set-up, registered with the dispatcher's
// state registry and borrowed by every command, the close guard and the shutdown. It
// has no lock of its own; each field that changes after set-up carries its own, and no
// path holds two of them at once.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "mirok/desktop/builtin_resources.h"
#include "mirok/desktop/csv_tool_runtimes.h"
#include "mirok/desktop/job_manager.h"
#include "mirok/desktop/resource_claims.h"
#include "mirok/desktop/startup_recovery.h"

namespace mirok::desktop {

// The report of the set-up's recovery until the first `startup_recovery` call takes it.
struct RecoverySlot {
  std::mutex mutex;
  std::optional<RecoveryReport> report;
};

// The files and folders derived from the application-data folder.
struct AppPaths {
  std::filesystem::path data_dir;       // the application-data folder
  std::filesystem::path updates_dir;    // where the updater keeps its downloads
  std::filesystem::path database;       // jobs.sqlite3
  std::filesystem::path profiles_dir;   // profiles
  std::filesystem::path merge_runtime;  // csv-merge-runtime.json
  std::filesystem::path split_runtime;  // csv-split-runtime.json
};

struct AppState {
  AppState(AppPaths paths, JobManager job_manager, BuiltinTemplates builtin_catalogue,
           std::filesystem::path custom_profile_dir,
           std::shared_ptr<CsvMergeRuntime> csv_merge_runtime,
           std::shared_ptr<CsvSplitRuntime> csv_split_runtime, ResourceClaims resource_claims,
           std::optional<RecoveryReport> recovery);

  AppPaths paths;
  JobManager job_manager;
  const BuiltinTemplates builtin_catalogue;
  const std::filesystem::path custom_profile_dir;
  std::shared_ptr<CsvMergeRuntime> csv_merge_runtime;
  std::shared_ptr<CsvSplitRuntime> csv_split_runtime;
  ResourceClaims resource_claims;
  RecoverySlot recovery_slot;

  // Raised once by `shutdown_and_exit` (or the update exit) before any stop request.
  // Every start checks it under the lock of its own admission (the job registry, the
  // merge runtime, the split runtime), so a run admitted before it is raised is stopped
  // by the shutdown and a start after it is refused.
  std::atomic<bool> shutting_down{false};
};

}  // namespace mirok::desktop
