#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>

#include "csv_split/partition_plan.h"
#include "csv_split/split_parity.h"
#include "csv_split/split_preflight.h"
#include "csv_split/split_run_state.h"
#include "csv_split/split_verification.h"
#include "mirok/core/platform.h"
#include "work_area/report_file.h"
#include "work_area/run_publication.h"
#include "work_area/run_work_area.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

// Where the report waits for the commit: inside the work area, so that an interrupted
// run leaves no staged file beside the user's outputs.
fs::path staged_report_path(const SplitRunState& state) {
  return state.paths.dir / (state.preview.reportPath.filename().native() + ".work");
}

// A report at the target is this run's own when an earlier attempt's commit published
// it: same contract, same start, same source and same place.
bool is_own_published_report(const SplitRunState& state) {
  auto text = platform::read_text_file(state.preview.reportPath);
  if (!text) return false;
  auto value = parse_json(*text);
  if (!value) return false;
  auto report = csv_split_report_from_json(*value);
  return report && report->contract == kCsvSplitReportContract &&
         report->startedUnixMillis == state.started_unix_millis &&
         input_identity_eq(report->inputIdentity, state.preview.inputIdentity) &&
         platform::paths_equal(report->reportPath, state.preview.reportPath);
}

Result<std::uint64_t> regular_file_length(const fs::path& path, bool& is_regular) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    is_regular = false;
    if (errno == ENOENT || errno == ENOTDIR) return std::uint64_t{0};
    return ConverterError::io_errno(path, errno);
  }
  is_regular = S_ISREG(st.st_mode);
  return static_cast<std::uint64_t>(st.st_size);
}

// Verifies every partition on up to (processors - 1) helper threads, each taking the
// next unverified partition. Progress goes through the run's thread only, so the helpers
// report nothing themselves.
class ParallelVerification {
 public:
  ParallelVerification(const SplitRunState& state,
                       std::vector<std::optional<Result<VerifiedSplitOutput>>>& results)
      : state_(state), results_(results) {
    const std::size_t wanted =
        std::min<std::size_t>(std::max(1u, platform::processor_count() - 1), results.size());
    for (std::size_t i = 0; i < wanted; ++i) {
      auto thread = platform::NamedThread::spawn(
          "mirok-split-verify", 0, [this] { work(); },
          // A helper that fails outright leaves its partition without a result, which
          // the run reports as a verification that did not run.
          [](std::string) {});
      if (thread) threads_.push_back(std::move(thread).value());
    }
    // Without any helper the run's own thread does the work.
    if (threads_.empty()) work();
  }
  ~ParallelVerification() { join(); }

  void join() {
    for (platform::NamedThread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void work() {
    const SplitProgressContext silent;
    for (std::size_t i = next_.fetch_add(1); i < results_.size(); i = next_.fetch_add(1)) {
      results_[i] = verify_csv_split_output(state_.partitions[i], state_.profile,
                                            state_.spec->hashOutputs, *state_.cancel, silent, 0, i);
    }
  }

  const SplitRunState& state_;
  std::vector<std::optional<Result<VerifiedSplitOutput>>>& results_;
  std::atomic<std::size_t> next_{0};
  std::vector<platform::NamedThread> threads_;
};

}  // namespace

Result<std::int64_t> csv_split_unix_millis_now() {
  const std::int64_t millis = platform::unix_millis_now();
  if (millis < 0) return ConverterError::argument(fmt::format("system clock error: {}ms", -millis));
  return millis;
}

Status check_split_source_unchanged(const CsvSplitSpec& spec, const CsvSplitPreview& preview) {
  MIROK_TRY_ASSIGN(const InputIdentity current, compute_input_identity(spec.input));
  if (!input_identity_eq(current, preview.inputIdentity)) {
    return ConverterError::source_changed(spec.input, "CSV split source changed");
  }
  MIROK_TRY_ASSIGN(const std::string profile_sha, file_sha256_hex(spec.profile));
  if (profile_sha != preview.profileSha256) {
    return ConverterError::source_changed(spec.profile, "CSV split Profile changed");
  }
  return {};
}

Status check_split_output_set(const std::vector<CsvSplitOutputReport>& outputs,
                              std::uint64_t records_written) {
  std::uint64_t sum = 0;
  for (const CsvSplitOutputReport& output : outputs) sum = saturating_add(sum, output.recordCount);
  if (sum != records_written) {
    return ConverterError::verification(
        "CSV split output set",
        fmt::format("record conservation failed: {} != {}", sum, records_written));
  }
  for (std::size_t i = 1; i < outputs.size(); ++i) {
    if (outputs[i].startEpochMillis < outputs[i - 1].endEpochMillis) {
      return ConverterError::verification(outputs[i].path, "partitions overlap");
    }
  }
  return {};
}

Status restore_finalizing_split_outputs(const std::vector<PartitionState>& partitions) {
  for (const PartitionState& partition : partitions) {
    bool work_regular = false;
    MIROK_TRY_ASSIGN(const std::uint64_t work_len,
                     regular_file_length(partition.workPath, work_regular));
    if (work_regular) {
      if (work_len != partition.workLen) {
        return ConverterError::resume(fmt::format(
            "CSV split finalizing work length mismatch: {} != {}", work_len, partition.workLen));
      }
      continue;
    }
    bool final_regular = false;
    MIROK_TRY_ASSIGN(const std::uint64_t final_len,
                     regular_file_length(partition.plan.path, final_regular));
    if (!final_regular) {
      return ConverterError::resume(
          fmt::format("CSV split finalizing output and work file are both missing: {} / {}",
                      path_display(partition.plan.path), path_display(partition.workPath)));
    }
    if (final_len != partition.workLen) {
      return ConverterError::resume(fmt::format(
          "CSV split finalizing output length mismatch: {} != {}", final_len, partition.workLen));
    }
    std::error_code ec;
    fs::create_directories(partition.workPath.parent_path(), ec);
    if (ec) return ConverterError::io_errno(partition.workPath.parent_path(), ec.value());
    auto moved = platform::rename_no_replace(partition.plan.path, partition.workPath);
    if (!moved) {
      return ConverterError::commit(fmt::format(
          "restore finalizing CSV split output {} -> {}: {}", path_display(partition.plan.path),
          path_display(partition.workPath), moved.error().cause_message()));
    }
    platform::crash_point("finalizing-restore");
  }
  if (!partitions.empty())
    MIROK_TRY(platform::flush_directory(partitions.front().workPath.parent_path()));
  return {};
}

Result<CsvSplitReport> finalize_csv_split(SplitRunState& state) {
  const CsvSplitSpec& spec = *state.spec;
  MIROK_TRY(check_split_source_unchanged(spec, state.preview));

  SplitProgressContext progress = state.progress_context();
  std::uint64_t output_bytes = 0;
  for (const PartitionState& partition : state.partitions)
    output_bytes = saturating_add(output_bytes, partition.workLen);
  progress.output_bytes = output_bytes;
  progress.total_bytes = saturating_add(output_bytes, state.preview.inputBytes);
  progress.partitions = state.partitions.size();

  std::vector<CsvSplitOutputReport> outputs;
  // First both checks at once, the stretches of the source between the partitions' known
  // starts side by side, each partition file read once for both. That can only prove
  // the outputs; when it does not, the partitions are verified on helper threads while
  // this thread compares them with the source: the checks read different files
  // and share nothing but the cancel flag. Their results are taken in partition order,
  // verification before parity, so the error reported is the same as if they had run
  // one after the other.
  std::vector<std::optional<Result<VerifiedSplitOutput>>> checked(state.partitions.size());
  {
    Status parity;
    auto both = verify_and_check_split_parity_side_by_side(
        spec, state.preview.selectedStartEpochMillis, state.preview.selectedEndEpochMillis,
        state.profile, state.partitions, spec.hashOutputs, *state.cancel, progress,
        state.partition_starts);
    if (both) {
      for (std::size_t i = 0; i < checked.size(); ++i) checked[i] = std::move((*both)[i]);
    } else {
      ParallelVerification verification(state, checked);
      parity = check_csv_split_parity(
          spec, state.preview.selectedStartEpochMillis, state.preview.selectedEndEpochMillis,
          state.profile, state.partitions, *state.cancel, progress, state.partition_starts);
      verification.join();
    }
    std::vector<CsvSplitOutputReport> verified_outputs;
    std::uint64_t verified = 0;
    for (std::size_t i = 0; i < state.partitions.size(); ++i) {
      const PartitionState& partition = state.partitions[i];
      if (!checked[i])
        return ConverterError::verification(partition.workPath, "split verification did not run");
      if (!*checked[i]) return std::move(*checked[i]).error();
      VerifiedSplitOutput& result = checked[i]->value();
      verified = saturating_add(verified, result.bytes);
      verified_outputs.push_back(CsvSplitOutputReport{
          partition.plan.partitionKey, partition.plan.startEpochMillis,
          partition.plan.endEpochMillis, partition.plan.path, result.bytes, partition.recordCount,
          partition.first, partition.last, std::move(result.sha256), true});
      CsvSplitProgress p;
      p.stage = CsvSplitStage::Verifying;
      p.bytesRead = verified;
      p.totalBytes = progress.total_bytes;
      p.completedPartitions = i + 1;
      p.totalPartitions = progress.partitions;
      p.currentPartition = partition.plan.partitionKey;
      p.currentOutput = partition.plan.path;
      progress.report(std::move(p));
    }
    if (!parity) return parity.error();
    outputs = std::move(verified_outputs);
  }
  MIROK_TRY(check_split_output_set(outputs, state.records_written));
  MIROK_TRY(check_split_source_unchanged(spec, state.preview));

  CsvSplitReport report;
  report.startedUnixMillis = state.started_unix_millis;
  MIROK_TRY_ASSIGN(report.finishedUnixMillis, csv_split_unix_millis_now());
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                            platform::MonotonicClock::now() - state.started)
                            .count();
  report.durationMillis = duration > 0 ? static_cast<std::uint64_t>(duration) : 0;
  report.resumed = state.options->mode == CsvSplitStartMode::Resume;
  report.input = spec.input;
  report.inputIdentity = state.preview.inputIdentity;
  report.inputBytes = state.preview.inputBytes;
  report.inputRecordsRead = state.records_read;
  report.selectedRecords = state.records_written;
  report.skippedRecords = state.records_skipped;
  report.sourceFullyScanned = state.source_fully_scanned;
  report.profile = spec.profile;
  report.profileId = state.preview.profileId;
  report.profileSha256 = state.preview.profileSha256;
  report.mode = spec.mode;
  report.selectedStartEpochMillis = state.preview.selectedStartEpochMillis;
  report.selectedEndEpochMillis = state.preview.selectedEndEpochMillis;
  report.outputDir = spec.outputDir;
  report.outputs = std::move(outputs);
  report.reportPath = state.preview.reportPath;

  MIROK_TRY_ASSIGN(
      const ClosedWorkFile staged_report,
      report_file::write_work_file(state.preview.reportPath, staged_report_path(state),
                                   [&report] { return csv_split_report_to_json(report); }));
  MIROK_TRY(write_csv_split_checkpoint(state.paths,
                                       state.checkpoint(CsvSplitCheckpointStatus::Finalizing)));

  CsvSplitProgress finalizing;
  finalizing.stage = CsvSplitStage::Finalizing;
  finalizing.bytesRead = output_bytes;
  finalizing.totalBytes = output_bytes;
  finalizing.completedPartitions = state.partitions.size();
  finalizing.totalPartitions = state.partitions.size();
  progress.report(std::move(finalizing));

  MIROK_TRY_ASSIGN(std::vector<CommitItem> items, check_partition_work_lengths(state.partitions));
  CommitItem report_item = commit_item_for_work_file(staged_report);
  // A resumed publication replaces only what this run itself published before it was
  // interrupted: its partitions are back in the work area by now, and its report is
  // recognised by content. Anything else at a target keeps the request's overwrite rule.
  if (state.finalizing_resume && is_own_published_report(state))
    report_item.replace_existing = true;
  items.push_back(std::move(report_item));
  MIROK_TRY(commit_outputs(items, spec.overwrite, held_work_area(state.paths)));
  platform::crash_point("work-area-removal");

  finish_split_clean_up(state.paths);
  return report;
}

void finish_split_clean_up(const CheckpointPaths& paths) {
  // The finalizing checkpoint goes last: an interruption during the clean-up then still
  // resumes as a finalizing run instead of from an older checkpoint whose work files
  // were published meanwhile.
  remove_older_checkpoint_files(paths);
  // The work area's parent ".mirok-split" goes too once no other run uses it.
  auto removed = remove_checkpoint_dir(paths);
  if (removed) removed = remove_empty_work_root(paths.dir.parent_path());
  if (!removed) {
    std::fputs(fmt::format("CSV split succeeded, but checkpoint cleanup failed: {}\n",
                           removed.error().message())
                   .c_str(),
               stderr);
  }
}

namespace {

// The split report at `path` when it is a successful report of `spec`'s request with
// every output it names at its place with its recorded length. The input is known by its
// place and the record, not read: what is left of a published run is only its clean-up.
std::optional<CsvSplitReport> published_report_at(const CsvSplitSpec& spec,
                                                  const fs::path& report_path,
                                                  const std::string& profile_sha256) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(report_path, ec))) return std::nullopt;
  auto text =
      platform::read_regular_text_file_bounded(report_path, platform::kSettingsFileMaxBytes);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  auto report = csv_split_report_from_json(*value);
  auto input = platform::canonical_path(spec.input);
  if (!report || !input || report->contract != kCsvSplitReportContract ||
      report->status != "success" || report->profileSha256 != profile_sha256 ||
      report->mode != spec.mode ||
      !platform::paths_equal(report->inputIdentity.canonicalPath, *input) ||
      !platform::paths_equal(report->reportPath, report_path) || report->outputs.empty()) {
    return std::nullopt;
  }
  for (const CsvSplitOutputReport& output : report->outputs) {
    bool regular = false;
    auto length = regular_file_length(output.path, regular);
    if (output.sha256.has_value() != spec.hashOutputs || !length || !regular ||
        *length != output.bytes) {
      return std::nullopt;
    }
  }
  report->resumed = true;
  return std::move(report).value();
}

}  // namespace

std::optional<CsvSplitReport> published_csv_split(const CsvSplitSpec& spec) {
  auto report_path = csv_split_report_path(spec);
  auto profile_sha = file_sha256_hex(spec.profile);
  auto profile = load_csv_profile(spec.profile);
  if (!report_path || !profile_sha || !profile) return std::nullopt;
  auto report = published_report_at(spec, *report_path, *profile_sha);
  if (!report) return std::nullopt;
  // Each output where this request plans it, for the selection the report recorded.
  auto plan =
      plan_csv_split_partitions(spec, profile->sourceTimezone, report->selectedStartEpochMillis,
                                report->selectedEndEpochMillis);
  if (!plan) return std::nullopt;
  for (const CsvSplitOutputReport& output : report->outputs) {
    const bool planned = std::any_of(plan->begin(), plan->end(), [&output](const auto& entry) {
      return entry.partitionKey == output.partitionKey &&
             platform::paths_equal(entry.path, output.path);
    });
    if (!planned) return std::nullopt;
  }
  return report;
}

std::optional<CsvSplitReport> published_by_checkpoint_run(const CsvSplitSpec& spec,
                                                          std::string_view run_id,
                                                          const CheckpointPaths& paths,
                                                          const CsvSplitCheckpoint& checkpoint) {
  if (checkpoint.runId != run_id) return std::nullopt;
  // The request as the checkpoint's run made it: its fingerprint over the recorded input.
  CsvSplitPreview recorded;
  recorded.inputIdentity = checkpoint.inputIdentity;
  recorded.profileSha256 = checkpoint.profileSha256;
  auto fingerprint = csv_split_request_fingerprint(spec, recorded);
  auto report_path = csv_split_report_path(spec);
  if (!fingerprint || *fingerprint != checkpoint.requestFingerprint || !report_path) {
    return std::nullopt;
  }
  RunCommit commit;
  commit.finalizing = checkpoint.status == CsvSplitCheckpointStatus::Finalizing;
  for (const PartitionState& partition : checkpoint.partitions) {
    commit.outputs.push_back({partition.plan.path, partition.workPath, partition.workLen});
  }
  commit.staged.push_back(paths.dir / (report_path->filename().native() + ".work"));
  return published_by_run(commit, [&]() -> std::optional<CsvSplitReport> {
    auto report = published_report_at(spec, *report_path, checkpoint.profileSha256);
    if (!report || report->startedUnixMillis != checkpoint.startedUnixMillis ||
        !input_identity_eq(report->inputIdentity, checkpoint.inputIdentity) ||
        report->selectedRecords != checkpoint.recordsWritten ||
        report->outputs.size() != checkpoint.partitions.size()) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < checkpoint.partitions.size(); ++i) {
      const PartitionState& partition = checkpoint.partitions[i];
      const CsvSplitOutputReport& output = report->outputs[i];
      if (!platform::paths_equal(output.path, partition.plan.path) ||
          output.bytes != partition.workLen || output.recordCount != partition.recordCount) {
        return std::nullopt;
      }
    }
    return report;
  });
}

std::optional<CsvSplitReport> conclude_published_csv_split(const CsvSplitSpec& spec,
                                                           std::string_view run_id) {
  auto work_dir = csv_split_work_dir(spec.outputDir, run_id);
  if (!work_dir) return std::nullopt;
  const CheckpointPaths paths = checkpoint_paths(*work_dir);
  if (has_checkpoint_files(paths)) return std::nullopt;
  auto report = published_csv_split(spec);
  if (report) finish_split_clean_up(paths);
  return report;
}

}  // namespace mirok::core
