/*
 * Decides whether a CSV split can start and what it would produce. The preflight goes from cheap
 * checks of the request to hashing and scanning the source, then limits the selected range, plans
 * the partition paths, checks them and compares an output estimate with the free space; the first
 * failure ends it. Time ranges are half-open, with the source end one millisecond past its last
 * timestamp. Preparing a start settles an interrupted commit on restart and reads the checkpoint
 * on resume, both before the preflight, because they affect its check for existing outputs. The
 * request fingerprint needs a finished preview, whose input identity and profile hash it takes in.
 */
#include "csv_split/split_preflight.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "common/saturating.h"
#include "csv_split/partition_plan.h"
#include "csv_split/split_checkpoint.h"
#include "inspection/source_time_range.h"
#include "json/path_json.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/platform.h"
#include "work_area/run_work_area.h"
#include "work_area/staged_commit.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSplitU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kPartitionOverheadBytes = 4096;
constexpr std::uint64_t kMinimumPartialEstimate = 64ULL * 1024 * 1024;

// A named file must be a regular file (a link to one counts); anything else is named
// for what it is, so that a pipe or a folder is not reported as missing.
Status require_regular_spec_file(const fs::path& path, std::string_view label) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return ConverterError::argument(
        fmt::format("CSV split {} does not exist: {}", label, path_display(path)));
  }
  if (S_ISREG(st.st_mode)) return {};
  std::string_view kind = "not a regular file";
  if (S_ISDIR(st.st_mode)) kind = "a folder, not a file";
  if (S_ISFIFO(st.st_mode)) kind = "a named pipe (FIFO), not a regular file";
  return ConverterError::argument(
      fmt::format("CSV split {} is {}: {}", label, kind, path_display(path)));
}

// 128-bit arithmetic keeps the proportional estimate exact.
__extension__ typedef unsigned __int128 U128;

// Length of a time range, kept between 1 and the int64 maximum so that it can be a divisor and be
// cast to unsigned. An overflowing difference saturates by its sign; an empty or reversed range
// becomes 1.
std::int64_t clamped_span(std::int64_t end, std::int64_t start) {
  std::int64_t span = 0;
  if (__builtin_sub_overflow(end, start, &span)) {
    span = end > start ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min();
  }
  return span < 1 ? 1 : span;
}

// The folder whose volume will hold `dir`: itself, else its nearest existing ancestor.
fs::path existing_folder(const fs::path& dir) {
  fs::path probe = dir.empty() ? fs::path(".") : dir;
  std::error_code ec;
  // A lookup error counts as not existing and the walk goes on upwards. The root is its own
  // parent, so the last comparison is what ends the loop there.
  while (!fs::exists(probe, ec) && probe.has_parent_path() && probe.parent_path() != probe) {
    probe = probe.parent_path();
  }
  return probe;
}

Status check_spec_values(const CsvSplitSpec& spec) {
  MIROK_TRY(require_regular_spec_file(spec.input, "input"));
  MIROK_TRY(require_regular_spec_file(spec.profile, "profile"));
  if (spec.progressEveryRecords == 0) {
    return ConverterError::argument("CSV split progress interval must be greater than zero");
  }
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(spec.diskSafetyRatio >= 1.0 && spec.diskSafetyRatio <= 4.0)) {
    return ConverterError::argument("CSV split disk safety ratio must be between 1.0 and 4.0");
  }
  // A leftover bound in the other modes is an error and is not silently ignored. Past this block
  // only the time range mode remains.
  if (spec.mode != CsvSplitMode::TimeRange) {
    if (spec.rangeStartEpochMillis || spec.rangeEndEpochMillis) {
      return ConverterError::argument(
          "CSV split year/month modes must not include a custom time range");
    }
    return {};
  }
  if (!spec.rangeStartEpochMillis)
    return ConverterError::argument("CSV split time range requires a start time");
  if (!spec.rangeEndEpochMillis)
    return ConverterError::argument("CSV split time range requires an end time");
  // Both bounds are known to be present here. Equal bounds are refused as well, since a half-open
  // range between them would be empty.
  if (*spec.rangeEndEpochMillis <= *spec.rangeStartEpochMillis) {
    return ConverterError::argument("CSV split end time must be greater than start time");
  }
  return {};
}

}  // namespace

// A selection covering the whole source is estimated at the input size. A partial one gets twice
// its share of the time span, at least 64 MiB and never more than the input. For a 1024 MiB input,
// an eighth of the span gives 256 MiB, a sixty-fourth gives 32 MiB raised to 64 MiB, and half or
// more gives the full 1024 MiB. Each partition then adds 4096 bytes.
std::uint64_t estimate_split_output_bytes(std::uint64_t input_bytes, std::int64_t source_first,
                                          std::int64_t source_end, std::int64_t selected_start,
                                          std::int64_t selected_end,
                                          std::uint64_t partition_count) {
  // 2^52 partitions times 4096 would be 2^64, one past the largest value, so 2^52 - 1 is the last
  // count that can be multiplied.
  const std::uint64_t overhead =
      partition_count > (1ULL << 52) - 1 ? kSplitU64Max : partition_count * kPartitionOverheadBytes;
  std::uint64_t base = input_bytes;
  if (!(selected_start <= source_first && selected_end >= source_end)) {
    const std::int64_t selected_span = clamped_span(selected_end, selected_start);
    const std::int64_t source_span = clamped_span(source_end, source_first);
    // One bit for the doubling, 64 for the size and 63 for the span just fit in 128 bits. The
    // spans must be positive here, as a negative one would turn huge in the cast.
    const U128 numerator = static_cast<U128>(2) * input_bytes * static_cast<U128>(selected_span);
    const auto divisor = static_cast<U128>(source_span);
    // Rounds up: 10 divided by 3 gives 4.
    const U128 q = (numerator + divisor - 1) / divisor;
    base = q < input_bytes ? static_cast<std::uint64_t>(q) : input_bytes;
    // The floor is itself capped at the input size, so a 10 MiB input is estimated at 10 MiB, not
    // 64.
    base = std::max(base, std::min(input_bytes, kMinimumPartialEstimate));
  }
  return saturating_add(base, overhead);
}

Status check_split_disk_space(const fs::path& output_dir, std::uint64_t estimate, double ratio) {
  auto free = platform::free_disk_space(existing_folder(output_dir));
  if (!free) {
    // The probe may have looked at an ancestor, so an I/O error is reported again under the output
    // folder the caller asked for.
    if (const auto* io = free.error().get<ConverterError::Io>())
      return ConverterError::io(output_dir, io->source);
    return std::move(free).error();
  }
  const double wanted = std::ceil(static_cast<double>(estimate) * ratio);
  std::uint64_t required = 0;
  // As a double this literal is 2^64. Converting a value that large to uint64 is undefined, so it
  // is capped before the cast.
  if (wanted >= 18446744073709551615.0) {
    required = kSplitU64Max;
  } else if (wanted > 0) {
    required = static_cast<std::uint64_t>(wanted);
  }
  if (*free < required) return ConverterError::disk_space(output_dir, required, *free);
  return {};
}

// Hashes a hand-built JSON text, so key order, spacing and the contract name are all part of the
// result: changing any of them changes the fingerprint of an unchanged request. The profile counts
// by its content hash, not its path. The disk safety ratio and progress interval are left out, so
// changing them keeps the fingerprint.
Result<std::string> csv_split_request_fingerprint(const CsvSplitSpec& spec,
                                                  const CsvSplitPreview& preview) {
  MIROK_TRY_ASSIGN(const std::string identity, write_input_identity_compact(preview.inputIdentity));
  MIROK_TRY_ASSIGN(const JsonValue output_dir, path_json(spec.outputDir));
  std::string text = "{\"contract\":";
  append_json_string(text, kCsvSplitReportContract);
  text += ",\"input\":" + identity + ",\"profileSha256\":";
  append_json_string(text, preview.profileSha256);
  text += ",\"outputDir\":";
  append_json_string(text, output_dir.as_string());
  text += ",\"mode\":";
  append_json_string(text, csv_split_mode_name(spec.mode));
  auto optional_millis = [](const std::optional<std::int64_t>& v) {
    // An absent bound is written as null, which keeps it distinct from a bound of 0.
    return v ? std::to_string(*v) : std::string("null");
  };
  text += ",\"rangeStartEpochMillis\":" + optional_millis(spec.rangeStartEpochMillis);
  text += ",\"rangeEndEpochMillis\":" + optional_millis(spec.rangeEndEpochMillis);
  auto flag = [](bool v) { return v ? "true" : "false"; };
  text +=
      fmt::format(",\"createYearDirectories\":{},\"overwrite\":{},\"hashOutputs\":{}}}",
                  flag(spec.createYearDirectories), flag(spec.overwrite), flag(spec.hashOutputs));
  return sha256_hex(text);
}

// The report goes directly into the output folder; createYearDirectories plays no part in its
// path.
Result<fs::path> csv_split_report_path(const CsvSplitSpec& spec) {
  MIROK_TRY_ASSIGN(const std::string stem,
                   csv_split_input_stem(spec.input, "input name is not UTF-8"));
  return spec.outputDir / (stem + "-split-report.json");
}

Result<CsvSplitPreview> preflight_csv_split(const CsvSplitSpec& spec, bool check_outputs_absent) {
  CsvProfile profile;
  return preflight_csv_split(spec, check_outputs_absent, profile);
}

// The loaded profile is handed back through the last parameter so the caller need not load it
// again. It may already be filled when a later step fails.
Result<CsvSplitPreview> preflight_csv_split(const CsvSplitSpec& spec, bool check_outputs_absent,
                                            CsvProfile& profile) {
  MIROK_TRY(check_spec_values(spec));
  // The output folder is not created here: a preview leaves the disk as it found it,
  // and the run creates the folder with its work area.
  CsvSplitPreview preview;
  MIROK_TRY_ASSIGN(preview.profileSha256, file_sha256_hex(spec.profile));
  MIROK_TRY_ASSIGN(profile, load_csv_profile(spec.profile));
  MIROK_TRY_ASSIGN(preview.inputIdentity, compute_input_identity(spec.input));
  preview.inputBytes = preview.inputIdentity.bytes;
  MIROK_TRY_ASSIGN(const std::optional<SourceTimeRange> range,
                   scan_source_time_range(spec.input, preview.inputBytes, profile));
  if (!range) return ConverterError::argument("unable to determine CSV split source time range");
  // Adding 1 to the largest timestamp would be signed overflow, so that source is refused first.
  if (range->last_millis == std::numeric_limits<std::int64_t>::max()) {
    return ConverterError::overflow("CSV split source end");
  }
  const std::int64_t source_end = range->last_millis + 1;
  preview.sourceFirstEpochMillis = range->first_millis;
  preview.sourceLastEpochMillis = range->last_millis;
  preview.selectedStartEpochMillis = range->first_millis;
  preview.selectedEndEpochMillis = source_end;
  if (spec.mode == CsvSplitMode::TimeRange) {
    // With source timestamps 1000 to 4999 and a request of 3000 to 9000, the selection becomes
    // 3000 to 5000. A request of 6000 to 9000 gives 6000 to 5000, which the next check refuses as
    // no overlap.
    preview.selectedStartEpochMillis = std::max(range->first_millis, *spec.rangeStartEpochMillis);
    preview.selectedEndEpochMillis = std::min(source_end, *spec.rangeEndEpochMillis);
    if (preview.selectedEndEpochMillis <= preview.selectedStartEpochMillis) {
      return ConverterError::argument(
          "CSV split selected time range does not overlap the source data");
    }
  }
  MIROK_TRY_ASSIGN(preview.outputs, plan_csv_split_partitions(spec, profile.sourceTimezone,
                                                              preview.selectedStartEpochMillis,
                                                              preview.selectedEndEpochMillis));
  MIROK_TRY_ASSIGN(preview.reportPath, csv_split_report_path(spec));
  std::vector<fs::path> outputs;
  outputs.reserve(preview.outputs.size() + 1);
  for (const CsvSplitPreflightOutput& output : preview.outputs) outputs.push_back(output.path);
  // The report joins the partition files here so that the conflict and existence checks cover it
  // too.
  outputs.push_back(preview.reportPath);
  MIROK_TRY(check_output_conflicts(outputs, {spec.input, spec.profile}));
  if (check_outputs_absent) MIROK_TRY(ensure_outputs_absent(outputs, spec.overwrite));
  preview.estimatedOutputBytes = estimate_split_output_bytes(
      preview.inputBytes, range->first_millis, source_end, preview.selectedStartEpochMillis,
      preview.selectedEndEpochMillis, preview.outputs.size());
  MIROK_TRY(
      check_split_disk_space(spec.outputDir, preview.estimatedOutputBytes, spec.diskSafetyRatio));
  preview.profileId = profile.id;
  preview.outputDir = spec.outputDir;
  return preview;
}

Status check_csv_split_run_options(const CsvSplitRunOptions& options) {
  // Called only for its check of the run id; the path it builds is dropped.
  MIROK_TRY(csv_split_work_dir(fs::path(), options.runId));
  if (options.checkpointEveryRecords == 0) {
    return ConverterError::argument("CSV split checkpoint interval must be greater than zero");
  }
  return {};
}

// The run id becomes a single folder name. The allowed characters exclude slashes and dots, so an
// id such as ".." cannot lead out of the work area. An id of 128 characters passes and one of 129
// fails.
Result<fs::path> csv_split_work_dir(const fs::path& output_dir, std::string_view run_id) {
  bool valid = !run_id.empty() && run_id.size() <= 128;
  for (const char c : run_id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    valid = valid && allowed;
  }
  if (!valid) {
    return ConverterError::argument(
        "CSV split run id must contain only ASCII letters, digits, '-' or '_' and be at most 128 "
        "characters");
  }
  return output_dir / kCsvSplitWorkAreaName / fs::path(std::string(run_id));
}

Result<CsvSplitPreparedStart> prepare_csv_split_start(const CsvSplitSpec& spec,
                                                      std::string_view run_id, bool resume,
                                                      bool restart) {
  MIROK_TRY_ASSIGN(const fs::path work_dir, csv_split_work_dir(spec.outputDir, run_id));
  if (restart) {
    // The outputs of a commit a killed run left interrupted are no reason to refuse.
    MIROK_TRY(conclude_commit_before_restart(checkpoint_paths(work_dir), kSplitWorkAreaLabel,
                                             fmt::format("CSV split run {}", run_id)));
  }
  CsvSplitPreparedStart start;
  if (resume) {
    MIROK_TRY_ASSIGN(const CsvSplitCheckpoint checkpoint,
                     load_csv_split_checkpoint(checkpoint_paths(work_dir)));
    // A run already finalizing skips the preflight's check for existing outputs; the range,
    // conflict and disk space checks still apply.
    start.finalizing = checkpoint.status == CsvSplitCheckpointStatus::Finalizing;
  }
  MIROK_TRY_ASSIGN(start.preview, preflight_csv_split(spec, !start.finalizing, start.profile));
  return start;
}

}  // namespace mirok::core
