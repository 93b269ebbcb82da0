// The saved-run state of the CSV merge and the CSV split, as the application state and
// the close guard see it. Each runtime keeps at most one saved run, its status and the
// stop flag of its running run, under its own lock. The runs themselves arrive with
// their own areas; until then a runtime loads as "no saved run".
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/result.h"

namespace mirok::desktop {

inline constexpr std::string_view kCsvMergeRuntimeFile = "csv-merge-runtime.json";
inline constexpr std::string_view kCsvSplitRuntimeFile = "csv-split-runtime.json";

// What the shared parts of the application need to know of a saved run.
struct SavedCsvToolRun {
  std::string id;
  bool running = false;
  // Shared with the run's worker; raised to ask it to stop at its next check.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// One runtime; copies of the shared_ptr holding it share the record.
class CsvToolRuntime {
 public:
  explicit CsvToolRuntime(std::filesystem::path runtime_file)
      : runtime_file_(std::move(runtime_file)) {}

  const std::filesystem::path& runtime_file() const noexcept { return runtime_file_; }

  // The saved run's id while it runs, else empty.
  std::vector<std::string> running_ids() const;
  // Raises the running run's stop flag; answers whether there was one.
  bool request_stop() const;
  // Replaces the saved run (nullopt clears it).
  void set_saved_run(std::optional<SavedCsvToolRun> run);
  std::optional<SavedCsvToolRun> saved_run() const;

  // The record's lock, for a start that must decide and mark "running" in one hold (and
  // check the application's shutdown flag inside it).
  std::mutex& mutex() const noexcept { return mutex_; }

 private:
  std::filesystem::path runtime_file_;
  mutable std::mutex mutex_;
  std::optional<SavedCsvToolRun> saved_;
};

class CsvMergeRuntime : public CsvToolRuntime {
 public:
  using CsvToolRuntime::CsvToolRuntime;
};

class CsvSplitRuntime : public CsvToolRuntime {
 public:
  using CsvToolRuntime::CsvToolRuntime;
};

// Load the runtime file at set-up; an error text ends the set-up. Until the merge and
// split areas read their records, every start finds no saved run.
core::Expected<std::shared_ptr<CsvMergeRuntime>, std::string> recover_csv_merge_runtime(
    const std::filesystem::path& file);
core::Expected<std::shared_ptr<CsvSplitRuntime>, std::string> recover_csv_split_runtime(
    const std::filesystem::path& file);

}  // namespace mirok::desktop
