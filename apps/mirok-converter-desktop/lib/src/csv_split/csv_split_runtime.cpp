#include "mirok/desktop/csv_split_runtime.h"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/platform.h"

namespace mirok::desktop {

namespace fs = std::filesystem;

namespace {

constexpr RuntimeFileMessages kSplitStateMessages{kSplitStateNoParentText, kSplitStateCreateDirText,
                                                  kSplitStateWriteText, kSplitStateSyncText,
                                                  kSplitStatePublishText};

std::string fill(std::string_view text, std::string_view detail) {
  return fmt::format(fmt::runtime(text), detail);
}

core::JsonResult<std::optional<CsvSplitRun>> parse_state(std::string_view text) {
  return parse_csv_tool_state<CsvSplitRun>(text, &csv_split_run_from_value);
}

}  // namespace

CsvSplitRuntime::CsvSplitRuntime(std::optional<fs::path> state_file,
                                 std::optional<CsvSplitEntry> entry)
    : CsvToolRuntime(std::move(state_file), kSplitStateMessages, &csv_split_state_text,
                     std::move(entry)) {}

core::Expected<void, std::string> csv_split_state_text(const std::optional<CsvSplitRun>& run,
                                                       std::string& text) {
  if (!run) {
    text = "null";
    return {};
  }
  auto value = csv_split_run_to_value(*run);
  if (!value) return fill(kSplitStateSerializeText, value.error().message());
  text = core::write_json(*value);
  return {};
}

core::Expected<void, std::string> persist_csv_split_runtime(const fs::path& state_file,
                                                            const std::optional<CsvSplitRun>& run) {
  std::string text;
  MIROK_TRY(csv_split_state_text(run, text));
  RuntimeFileWriter writer(state_file, kSplitStateMessages);
  return writer.write(1, text);
}

bool has_csv_split_checkpoint(const CsvSplitRun& run) {
  auto dir = core::csv_split_work_dir(run.spec.outputDir, run.id);
  if (!dir) return false;
  // A link or a folder of either name is no checkpoint.
  const core::CheckpointPaths paths = core::checkpoint_paths(*dir);
  return is_plain_regular_file(paths.current) || is_plain_regular_file(paths.previous);
}

core::Expected<std::shared_ptr<CsvSplitRuntime>, std::string> recover_csv_split_runtime(
    const fs::path& state_file) {
  std::optional<CsvSplitRun> run;
  if (is_plain_regular_file(state_file)) {
    std::string damage;
    if (auto bytes = core::platform::read_file(state_file); !bytes) {
      damage = fill(kSplitStateReadText, bytes.error().cause_message());
    } else if (auto parsed = parse_state(*bytes); !parsed) {
      damage = fill(kSplitStateCorruptText, parsed.error().message());
    } else {
      run = std::move(parsed).value();
    }
    if (!damage.empty()) {
      if (auto aside = quarantine_runtime_file(state_file, kCsvSplitRuntimeFile,
                                               core::platform::unix_millis_now());
          !aside) {
        return fmt::format(kSplitStateQuarantineFailedText, state_file.string(), aside.error());
      }
      std::fprintf(stderr, "%s%s\n", damage.c_str(),
                   std::string(kSplitStateQuarantinedSuffix).c_str());
    }
  }
  if (run && run->status == CsvToolRunStatus::Running) {
    run->status = CsvToolRunStatus::Interrupted;
    run->finishedUnixMillis = core::platform::unix_millis_now();
    run->error = std::string(kCsvSplitInterruptedText);
    run->resumable = has_csv_split_checkpoint(*run);
  }
  std::optional<CsvSplitEntry> entry;
  if (run) entry = CsvSplitEntry{std::move(*run)};
  auto runtime = std::make_shared<CsvSplitRuntime>(state_file, std::move(entry));
  MIROK_TRY(runtime->save());
  return runtime;
}

std::optional<CsvSplitRun> finish_csv_split_run(CsvSplitRuntime& runtime, std::string_view run_id,
                                                CsvToolRunStatus status,
                                                std::optional<core::CsvSplitReport> report,
                                                std::optional<std::string> error,
                                                bool check_resumable) {
  // The checkpoint is looked at before the lock: file work never happens under it.
  std::optional<CsvSplitRun> finished =
      runtime.inspect([&](const std::optional<CsvSplitEntry>& entry) -> std::optional<CsvSplitRun> {
        if (!entry || entry->run.id != run_id) return std::nullopt;
        return entry->run;
      });
  if (!finished) return std::nullopt;
  const bool resumable = check_resumable && has_csv_split_checkpoint(*finished);
  finished = runtime.update([&](std::optional<CsvSplitEntry>& entry) -> std::optional<CsvSplitRun> {
    if (!entry || entry->run.id != run_id) return std::nullopt;
    CsvSplitRun& run = entry->run;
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
