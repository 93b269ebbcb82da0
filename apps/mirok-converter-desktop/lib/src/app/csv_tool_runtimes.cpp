/*
 * Keeps the last known run of a CSV merge or split behind a mutex, and creates the two runtimes at
 * start-up. During shutdown request_stop raises the run's flag, and running_ids is then polled
 * until it comes back empty.
 */
#include "mirok/desktop/csv_tool_runtimes.h"

#include <system_error>

#include <fmt/format.h>

#include "mirok/core/platform.h"

namespace mirok::desktop {

// Gives one id at most, since a runtime holds a single run; a saved run that has ended gives none.
std::vector<std::string> CsvToolRuntime::running_ids() const {
  std::lock_guard lock(mutex_);
  if (saved_ && saved_->running) return {saved_->id};
  return {};
}

bool CsvToolRuntime::request_stop() const {
  std::lock_guard lock(mutex_);
  if (!saved_ || !saved_->running) return false;
  // Only raises the flag and returns; the run still counts as running until its record says
  // otherwise.
  saved_->stop->store(true);
  return true;
}

void CsvToolRuntime::set_saved_run(std::optional<SavedCsvToolRun> run) {
  std::lock_guard lock(mutex_);
  saved_ = std::move(run);
}

// The caller gets a copy, so later changes to the record do not show in it.
std::optional<SavedCsvToolRun> CsvToolRuntime::saved_run() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

namespace {

// The runtime file must at least be readable when present; its record is read by the
// merge and split areas themselves.
core::Expected<void, std::string> check_runtime_file(const std::filesystem::path& file,
                                                     std::string_view read_failed_text) {
  std::error_code ec;
  // A missing file is fine, as on a first start; any other failure to look it up is an error.
  if (!std::filesystem::exists(file, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      // The text arrives as a parameter, so its single {} is checked only at run time.
      return fmt::format(fmt::runtime(read_failed_text), core::platform::os_error_text(ec.value()));
    }
    return {};
  }
  if (auto read = core::platform::read_file(file); !read) {
    return fmt::format(fmt::runtime(read_failed_text), read.error().message());
  }
  return {};
}

}  // namespace

core::Expected<std::shared_ptr<CsvMergeRuntime>, std::string> recover_csv_merge_runtime(
    const std::filesystem::path& file) {
  if (auto checked = check_runtime_file(file, "读取 CSV 合并状态失败: {}"); !checked) {
    return std::move(checked).error();
  }
  return std::make_shared<CsvMergeRuntime>(file);
}

core::Expected<std::shared_ptr<CsvSplitRuntime>, std::string> recover_csv_split_runtime(
    const std::filesystem::path& file) {
  if (auto checked = check_runtime_file(file, "读取 CSV 拆分状态失败: {}"); !checked) {
    return std::move(checked).error();
  }
  return std::make_shared<CsvSplitRuntime>(file);
}

}  // namespace mirok::desktop
