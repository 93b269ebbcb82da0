// The shape of a CSV tool runtime: the application's one saved run of a tool with the
// cancel flag of that run, behind one lock, mirrored into the tool's state file at every
// change. Copies of the shared_ptr holding a runtime share the record; the worker of the
// running run holds one.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirok/core/json.h"
#include "mirok/core/result.h"
#include "mirok/desktop/csv_split_records.h"
#include "mirok/desktop/runtime_file.h"

namespace mirok::desktop {

// A saved run and the cancel flag its worker reads.
template <class Run>
struct CsvToolEntry {
  Run run;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// A runtime file's content, read by `read_run`: null (no saved run) or one run.
template <class Run, class ReadRun>
core::JsonResult<std::optional<Run>> parse_csv_tool_state(std::string_view text, ReadRun read_run) {
  MIROK_TRY_ASSIGN(core::JsonValue value, core::parse_json(text));
  if (value.is_null()) return std::optional<Run>();
  MIROK_TRY_ASSIGN(Run run, read_run(value));
  return std::optional<Run>(std::move(run));
}

template <class Run, class Hooks>
class CsvToolRuntime {
 public:
  using Entry = CsvToolEntry<Run>;
  // The state file's text for a run or none (without the final line feed), or the
  // serialisation message.
  using StateText = core::Expected<void, std::string> (*)(const std::optional<Run>&, std::string&);

  // Without a state file the runtime keeps its state in memory only.
  CsvToolRuntime(std::optional<std::filesystem::path> state_file, RuntimeFileMessages messages,
                 StateText state_text, std::optional<Entry> entry)
      : state_file_(std::move(state_file)), state_text_(state_text), entry_(std::move(entry)) {
    if (state_file_) writer_ = std::make_unique<RuntimeFileWriter>(*state_file_, messages);
  }

  const std::optional<std::filesystem::path>& state_file() const noexcept { return state_file_; }

  // Reads the saved entry under the lock.
  template <class F>
  auto inspect(F&& read) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(read)(std::as_const(entry_));
  }
  // Changes the saved entry under the lock; every change makes the next save's state
  // newer than any taken before it.
  template <class F>
  auto update(F&& change) {
    std::lock_guard lock(mutex_);
    ++version_;
    return std::forward<F>(change)(entry_);
  }

  // Under one hold of the lock: `check` (which may refuse, or do file work of its own),
  // then the state file rewritten with nothing saved, then the entry cleared. The first
  // error text is the answer, and the entry then stays.
  core::Expected<void, std::string> clear_and_persist(
      const std::function<core::Expected<void, std::string>(const std::optional<Entry>&)>& check) {
    std::lock_guard lock(mutex_);
    MIROK_TRY(check(entry_));
    if (writer_) MIROK_TRY(writer_->write(version_ + 1, "null"));
    ++version_;
    entry_.reset();
    return {};
  }

  std::optional<Run> saved_run() const {
    return inspect([](const std::optional<Entry>& entry) -> std::optional<Run> {
      if (!entry) return std::nullopt;
      return entry->run;
    });
  }
  // The saved run's id while it runs, else empty (the close guard's list).
  std::vector<std::string> running_ids() const {
    return inspect([](const std::optional<Entry>& entry) -> std::vector<std::string> {
      if (entry && entry->run.status == CsvToolRunStatus::Running) return {entry->run.id};
      return {};
    });
  }
  // Raises the cancel flag of a running run; answers whether there was one.
  bool request_stop() const {
    return inspect([](const std::optional<Entry>& entry) {
      if (!entry || entry->run.status != CsvToolRunStatus::Running) return false;
      entry->cancel->store(true);
      return true;
    });
  }

  // Writes the saved run (or null) to the state file: a copy taken under the lock,
  // written outside it; a save that lost the race to a newer one writes nothing.
  core::Expected<void, std::string> save() const {
    if (!writer_) return {};
    std::uint64_t version = 0;
    std::optional<Run> run;
    {
      std::lock_guard lock(mutex_);
      version = version_;
      if (entry_) run = entry_->run;
    }
    std::string text;
    MIROK_TRY(state_text_(run, text));
    return writer_->write(version, text);
  }

  const Hooks& hooks() const noexcept { return hooks_; }
  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }

 private:
  std::optional<std::filesystem::path> state_file_;
  StateText state_text_;
  std::unique_ptr<RuntimeFileWriter> writer_;
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
  std::uint64_t version_ = 1;
  Hooks hooks_;
};

}  // namespace mirok::desktop
