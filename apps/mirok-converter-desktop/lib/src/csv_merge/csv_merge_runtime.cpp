#include "mirok/desktop/csv_merge_runtime.h"

#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/platform.h"

namespace mirok::desktop {

namespace fs = std::filesystem;

namespace {

constexpr RuntimeFileMessages kMergeStateMessages{kMergeStateNoParentText, kMergeStateCreateDirText,
                                                  kMergeStateWriteText, kMergeStateSyncText,
                                                  kMergeStatePublishText};

std::string fill(std::string_view text, std::string_view detail) {
  return fmt::format(fmt::runtime(text), detail);
}

core::JsonResult<std::optional<CsvMergeRun>> parse_state(std::string_view text) {
  return parse_csv_tool_state<CsvMergeRun>(text, &csv_merge_run_from_value);
}

// The saved run, or the message why the file cannot be used.
core::Expected<std::optional<CsvMergeRun>, std::string> read_state_file(const fs::path& file) {
  auto bytes = core::platform::read_file(file);
  if (!bytes) return fill(kMergeStateReadText, bytes.error().cause_message());
  auto parsed = parse_state(*bytes);
  if (!parsed) return fill(kMergeStateCorruptText, parsed.error().message());
  return std::move(parsed).value();
}

}  // namespace

CsvMergeRuntime::CsvMergeRuntime(std::optional<fs::path> state_file,
                                 std::optional<CsvMergeEntry> entry)
    : CsvToolRuntime(std::move(state_file), kMergeStateMessages, &csv_merge_state_text,
                     std::move(entry)) {}

core::Expected<void, std::string> csv_merge_state_text(const std::optional<CsvMergeRun>& run,
                                                       std::string& text) {
  if (!run) {
    text = "null";
    return {};
  }
  auto value = csv_merge_run_to_value(*run);
  if (!value) return fill(kMergeStateSerializeText, value.error().message());
  text = core::write_json(*value);
  return {};
}

bool has_csv_merge_checkpoint(const CsvMergeRun& run) {
  auto dir = core::csv_merge_work_dir(run.spec.output, run.id);
  if (!dir) return false;
  return core::has_checkpoint_files(core::checkpoint_paths(*dir));
}

core::Expected<std::shared_ptr<CsvMergeRuntime>, std::string> recover_csv_merge_runtime(
    const fs::path& state_file) {
  std::optional<CsvMergeRun> run;
  std::error_code ec;
  if (fs::is_regular_file(state_file, ec)) {
    auto read = read_state_file(state_file);
    if (read) {
      run = std::move(read).value();
    } else {
      // A damaged file must not keep the application from starting: it is kept aside
      // for a look and the start goes on without a saved merge.
      if (auto aside = quarantine_runtime_file(state_file, kCsvMergeRuntimeFile,
                                               core::platform::unix_millis_now());
          !aside) {
        return fmt::format(kMergeStateQuarantineFailedText, state_file.string(), aside.error());
      }
      std::fprintf(stderr, "%s%s\n", read.error().c_str(),
                   std::string(kMergeStateQuarantinedSuffix).c_str());
    }
  }
  if (run && run->status == CsvToolRunStatus::Running) {
    run->status = CsvToolRunStatus::Interrupted;
    run->finishedUnixMillis = core::platform::unix_millis_now();
    run->error = std::string(kCsvMergeInterruptedText);
    run->resumable = has_csv_merge_checkpoint(*run);
  }
  std::optional<CsvMergeEntry> entry;
  if (run) entry = CsvMergeEntry{std::move(*run)};
  auto runtime = std::make_shared<CsvMergeRuntime>(state_file, std::move(entry));
  MIROK_TRY(runtime->save());
  return runtime;
}

void record_csv_merge_progress(CsvMergeRuntime& runtime, std::string_view run_id,
                               const CsvMergeProgress& progress) {
  runtime.update([&](std::optional<CsvMergeEntry>& entry) {
    if (entry && entry->run.id == run_id && entry->run.status == CsvToolRunStatus::Running) {
      entry->run.progress = progress;
    }
  });
  // The merge goes on; the next write catches up.
  (void)runtime.save();
}

std::optional<CsvMergeRun> finish_csv_merge_run(CsvMergeRuntime& runtime, std::string_view run_id,
                                                CsvToolRunStatus status,
                                                std::optional<core::CsvMergeReport> report,
                                                std::optional<std::string> error,
                                                bool resumable_outcome) {
  // The checkpoint is looked at before the lock: file work never happens under it.
  std::optional<CsvMergeRun> finished =
      runtime.inspect([&](const std::optional<CsvMergeEntry>& entry) -> std::optional<CsvMergeRun> {
        if (!entry || entry->run.id != run_id) return std::nullopt;
        return entry->run;
      });
  if (!finished) return std::nullopt;
  const bool resumable = status != CsvToolRunStatus::Succeeded && resumable_outcome &&
                         has_csv_merge_checkpoint(*finished);
  finished = runtime.update([&](std::optional<CsvMergeEntry>& entry) -> std::optional<CsvMergeRun> {
    if (!entry || entry->run.id != run_id) return std::nullopt;
    CsvMergeRun& run = entry->run;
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

std::uint64_t elapsed_millis_since(std::chrono::steady_clock::time_point since) {
  const auto now = core::platform::MonotonicClock::now();
  if (now <= since) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  if (millis < 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(millis);
}

}  // namespace mirok::desktop
