// The shape of a CSV tool runtime: the application's one saved run of a tool with the
// cancel flag of that run, behind one lock, mirrored into the tool's state file at every
// change; its recovery at set-up and the recording of a run's progress and outcome.
// Copies of the shared_ptr holding a runtime share the record; the worker of the running
// run holds one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "mirok/core/json.h"
#include "mirok/core/platform.h"
#include "mirok/core/result.h"
#include "mirok/desktop/csv_tool_runs.h"
#include "mirok/desktop/runtime_file.h"
#include "mirok/desktop/task_runner.h"

namespace mirok::desktop {

// How the worker runs a tool (its request, its options, the cancel flag and the progress
// callback give its report) and starts its thread; tests replace them.
template <class Spec, class Options, class Report, class ProgressFn>
struct CsvToolWorkerHooks {
  // The start's check of the request, which the run takes instead of checking again.
  using PreparedStart = typename decltype(Options::prepared)::element_type;
  std::function<core::Result<Report>(const Spec&, const Options&, const std::atomic<bool>&,
                                     const ProgressFn&)>
      run;
  TaskSpawnFn spawn;
};

// A saved run and the cancel flag its worker reads.
template <class Run>
struct CsvToolEntry {
  Run run;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// The texts of a tool's state file; each "{}" is the detail.
struct CsvToolStateTexts {
  std::string_view file_name;  // the fallback name of a file set aside
  RuntimeFileMessages messages;
  std::string_view serialize;
  std::string_view read;
  std::string_view corrupt;
  std::string_view quarantine_failed;  // the path, then the reason
  std::string_view quarantined_suffix;
  std::string_view interrupted;  // the error of a run that was left running
};

// The state file's text for a run or none, pretty JSON or "null" (no line feed), into
// `text`; the serialisation message on failure.
template <class Run>
core::Expected<void, std::string> csv_tool_state_text(const std::optional<Run>& run,
                                                      const CsvToolRunForm<Run>& form,
                                                      const CsvToolStateTexts& texts,
                                                      std::string& text) {
  if (!run) {
    text = "null";
    return {};
  }
  auto value = csv_tool_run_to_value(*run, form);
  if (!value) return fill_text(texts.serialize, value.error().message());
  text = core::write_json(*value);
  return {};
}

// A state file's content: null (no saved run) or one run.
template <class Run>
core::JsonResult<std::optional<Run>> parse_csv_tool_state(std::string_view text,
                                                          const CsvToolRunForm<Run>& form) {
  MIROK_TRY_ASSIGN(core::JsonValue value, core::parse_json(text));
  if (value.is_null()) return std::optional<Run>();
  MIROK_TRY_ASSIGN(Run run, csv_tool_run_from_value(value, form));
  return std::optional<Run>(std::move(run));
}

// Whether a run's work folder (when it has one) holds checkpoint.json or
// checkpoint.previous.json; a link or a folder of either name is no checkpoint.
bool has_csv_tool_checkpoint(const core::Result<std::filesystem::path>& work_dir);

// Whole milliseconds on the monotonic clock from `since` to now: 0 when `since` lies
// ahead, saturating.
std::uint64_t elapsed_millis_since(std::chrono::steady_clock::time_point since);

// What makes a tool's runtime its own: the texts of its state file, its run's JSON form,
// the work folder of a run and the report of a run killed in its clean-up after
// everything was published (none otherwise). Lives as long as the program.
template <class Run>
struct CsvToolKind {
  const CsvToolStateTexts& texts;
  const CsvToolRunForm<Run>& form;
  core::Result<std::filesystem::path> (*work_dir)(const Run&);
  std::optional<typename Run::ReportType> (*conclude)(const Run&);
};

template <class Run, class Hooks>
class CsvToolRuntime {
 public:
  using Entry = CsvToolEntry<Run>;

  using RunType = Run;
  using PreparedStart = typename Hooks::PreparedStart;

  // Without a state file the runtime keeps its state in memory only.
  CsvToolRuntime(std::optional<std::filesystem::path> state_file, const CsvToolKind<Run>& kind,
                 std::optional<Entry> entry)
      : state_file_(std::move(state_file)), kind_(kind), entry_(std::move(entry)) {
    if (state_file_)
      writer_ = std::make_unique<RuntimeFileWriter>(*state_file_, kind_.texts.messages);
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
  // The saved run's id while it runs, else empty (the close guard's list). A run counts
  // as running until its worker has saved its outcome and sent "terminal", so that a
  // shutdown waiting for it never exits between the two.
  std::vector<std::string> running_ids() const {
    std::lock_guard lock(mutex_);
    if (entry_ && (entry_->run.status == CsvToolRunStatus::Running || unsettled_workers_ > 0)) {
      return {entry_->run.id};
    }
    return {};
  }
  // A worker has been installed; it settles once its outcome is saved and announced.
  void worker_installed() {
    std::lock_guard lock(mutex_);
    ++unsettled_workers_;
  }
  void worker_settled() {
    std::lock_guard lock(mutex_);
    if (unsettled_workers_ > 0) --unsettled_workers_;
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
    MIROK_TRY(csv_tool_state_text(run, kind_.form, kind_.texts, text));
    return writer_->write(version, text);
  }

  const CsvToolKind<Run>& kind() const noexcept { return kind_; }
  const CsvToolRunForm<Run>& form() const noexcept { return kind_.form; }
  const CsvToolStateTexts& texts() const noexcept { return kind_.texts; }
  // Whether the run's work folder holds a checkpoint.
  bool has_checkpoint(const Run& run) const { return has_csv_tool_checkpoint(kind_.work_dir(run)); }

  const Hooks& hooks() const noexcept { return hooks_; }
  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }

 private:
  std::optional<std::filesystem::path> state_file_;
  const CsvToolKind<Run>& kind_;
  std::unique_ptr<RuntimeFileWriter> writer_;
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
  std::uint64_t version_ = 1;
  std::size_t unsettled_workers_ = 0;
  Hooks hooks_;
};

// Loads the state file at set-up: a run left running becomes interrupted (resumable when
// its checkpoint exists), or succeeded with the report the tool concludes when it was
// killed in its clean-up after everything was published, a file that cannot be read or
// parsed is set aside as "{name}.corrupt-{ms}" with one line on the standard error
// stream, and the file is written with the normalised state when it does not hold
// exactly that already (a start that changes nothing writes nothing). An error text ends
// the set-up.
template <class Runtime>
core::Expected<std::shared_ptr<Runtime>, std::string> recover_csv_tool_runtime(
    const std::filesystem::path& state_file) {
  const auto& kind = Runtime::kind_of_tool();
  const CsvToolStateTexts& texts = kind.texts;
  const auto& form = kind.form;
  using Run = typename Runtime::RunType;
  std::optional<Run> run;
  std::optional<std::string> file_text;  // what a readable state file held
  if (is_plain_regular_file(state_file)) {
    std::string damage;
    if (auto bytes = core::platform::read_file(state_file); !bytes) {
      damage = fill_text(texts.read, bytes.error().cause_message());
    } else if (auto parsed = parse_csv_tool_state(*bytes, form); !parsed) {
      damage = fill_text(texts.corrupt, parsed.error().message());
    } else {
      run = std::move(parsed).value();
      file_text = std::move(bytes).value();
    }
    if (!damage.empty()) {
      // A damaged file must not keep the application from starting: it is kept aside
      // for a look and the start goes on without a saved run.
      if (auto aside = quarantine_runtime_file(state_file, texts.file_name,
                                               core::platform::unix_millis_now());
          !aside) {
        return fmt::format(fmt::runtime(texts.quarantine_failed), state_file.string(),
                           aside.error());
      }
      std::fprintf(stderr, "%s%s\n", damage.c_str(), std::string(texts.quarantined_suffix).c_str());
    }
  }
  if (run && run->status == CsvToolRunStatus::Running) {
    run->finishedUnixMillis = core::platform::unix_millis_now();
    run->resumable = has_csv_tool_checkpoint(kind.work_dir(*run));
    auto report = run->resumable ? std::nullopt : kind.conclude(*run);
    if (report) {
      run->status = CsvToolRunStatus::Succeeded;
      run->report = std::move(report);
      run->error.reset();
    } else {
      run->status = CsvToolRunStatus::Interrupted;
      run->error = std::string(texts.interrupted);
    }
  }
  std::string normalised;
  MIROK_TRY(csv_tool_state_text(run, form, texts, normalised));
  normalised += '\n';
  std::optional<typename Runtime::Entry> entry;
  if (run) entry = typename Runtime::Entry{std::move(*run)};
  auto runtime = std::make_shared<Runtime>(state_file, std::move(entry));
  if (file_text != normalised) MIROK_TRY(runtime->save());
  return runtime;
}

// Stores `progress` into the saved run when it is this running run, then saves (also
// when nothing changed; a failed write is left to the next one).
template <class Run, class Hooks>
void record_csv_tool_progress(CsvToolRuntime<Run, Hooks>& runtime, std::string_view run_id,
                              const typename Run::ProgressType& progress) {
  runtime.update([&](std::optional<CsvToolEntry<Run>>& entry) {
    if (entry && entry->run.id == run_id && entry->run.status == CsvToolRunStatus::Running) {
      entry->run.progress = progress;
    }
  });
  (void)runtime.save();
}

// Records the outcome of run `run_id`: none when the saved run is another one. The run
// is resumable only when it did not succeed, `resumable_outcome` holds and its
// checkpoint exists.
template <class Run, class Hooks>
std::optional<Run> finish_csv_tool_run(CsvToolRuntime<Run, Hooks>& runtime, std::string_view run_id,
                                       CsvToolRunStatus status,
                                       std::optional<typename Run::ReportType> report,
                                       std::optional<std::string> error, bool resumable_outcome) {
  using Entry = CsvToolEntry<Run>;
  // The checkpoint is looked at before the lock: file work never happens under it.
  std::optional<Run> finished =
      runtime.inspect([&](const std::optional<Entry>& entry) -> std::optional<Run> {
        if (!entry || entry->run.id != run_id) return std::nullopt;
        return entry->run;
      });
  if (!finished) return std::nullopt;
  const bool resumable = status != CsvToolRunStatus::Succeeded && resumable_outcome &&
                         runtime.has_checkpoint(*finished);
  finished = runtime.update([&](std::optional<Entry>& entry) -> std::optional<Run> {
    if (!entry || entry->run.id != run_id) return std::nullopt;
    Run& run = entry->run;
    run.status = status;
    run.finishedUnixMillis = core::platform::unix_millis_now();
    run.report = std::move(report);
    run.error = std::move(error);
    run.resumable = resumable;
    return run;
  });
  if (!finished) return std::nullopt;
  // The memory record is right; a failed write is caught up by the next one.
  (void)runtime.save();
  return finished;
}

}  // namespace mirok::desktop
