// The CSV split: one tick CSV cut into one file per year, per month or for one time
// range, written in a work area, verified, compared with the source record by record
// and published with a report in one commit. Runs are checkpointed and resumable.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/csv_profile.h"
#include "mirok/core/error.h"
#include "mirok/core/input_identity.h"
#include "mirok/core/json.h"

namespace mirok::core {

// The work area below the output directory; one folder per run id inside it.
inline constexpr std::string_view kCsvSplitWorkAreaName = ".mirok-split";
inline constexpr std::string_view kCsvSplitReportContract = "mirok-csv-split-v1";
inline constexpr std::string_view kCsvSplitEngineVersion = "0.11.9";
// Checkpoint cadence the desktop's worker passes.
inline constexpr std::uint64_t kCsvSplitCheckpointEveryRecords = 1000000;

enum class CsvSplitMode : std::uint8_t { Year, Month, TimeRange };
inline constexpr std::array<std::string_view, 3> CSV_SPLIT_MODE_NAMES = {"year", "month",
                                                                         "time_range"};
constexpr std::string_view csv_split_mode_name(CsvSplitMode mode) noexcept {
  return CSV_SPLIT_MODE_NAMES[static_cast<std::size_t>(mode)];
}

// The split request.
struct CsvSplitSpec {
  std::filesystem::path input;
  std::filesystem::path profile;
  std::filesystem::path outputDir;
  CsvSplitMode mode = CsvSplitMode::Month;
  std::optional<std::int64_t> rangeStartEpochMillis;  // inclusive, time_range only
  std::optional<std::int64_t> rangeEndEpochMillis;    // exclusive, time_range only
  bool createYearDirectories = false;                 // month mode only
  bool overwrite = false;
  bool hashOutputs = false;
  std::uint64_t progressEveryRecords = 100000;
  double diskSafetyRatio = 1.2;
};

// Reads a request (object with the 11 members, range members nullable); only types are
// checked here, the preflight checks the values.
Result<CsvSplitSpec> csv_split_spec_from_value(const JsonValue& value);
Result<JsonValue> csv_split_spec_to_json(const CsvSplitSpec& spec);

enum class CsvSplitStartMode : std::uint8_t { Fresh, Resume, Restart };

struct CsvSplitPreparedStart;

struct CsvSplitRunOptions {
  std::string runId;
  std::uint64_t checkpointEveryRecords = kCsvSplitCheckpointEveryRecords;
  CsvSplitStartMode mode = CsvSplitStartMode::Fresh;
  // The start's own check of this request (prepare_csv_split_start), which the run then
  // takes instead of checking again; none: the run checks.
  std::shared_ptr<const CsvSplitPreparedStart> prepared;
};

// One planned output: the partition [start, end) and its final file.
struct CsvSplitPreflightOutput {
  std::string partitionKey;  // "2024", "2024-01" or "range"
  std::int64_t startEpochMillis = 0;
  std::int64_t endEpochMillis = 0;
  std::filesystem::path path;
  friend bool operator==(const CsvSplitPreflightOutput&, const CsvSplitPreflightOutput&) = default;
};

// The checked and measured request.
struct CsvSplitPreview {
  std::string profileId;
  std::string profileSha256;
  InputIdentity inputIdentity;
  std::uint64_t inputBytes = 0;
  std::int64_t sourceFirstEpochMillis = 0;
  std::int64_t sourceLastEpochMillis = 0;  // inclusive
  std::int64_t selectedStartEpochMillis = 0;
  std::int64_t selectedEndEpochMillis = 0;  // exclusive
  std::uint64_t estimatedOutputBytes = 0;
  std::filesystem::path outputDir;
  std::filesystem::path reportPath;
  std::vector<CsvSplitPreflightOutput> outputs;
};

Result<JsonValue> csv_split_preview_to_json(const CsvSplitPreview& preview);

enum class CsvSplitStage : std::uint8_t { Preflight, Splitting, Verifying, Finalizing };
inline constexpr std::array<std::string_view, 4> CSV_SPLIT_STAGE_NAMES = {
    "preflight", "splitting", "verifying", "finalizing"};

struct CsvSplitProgress {
  CsvSplitStage stage = CsvSplitStage::Preflight;
  std::uint64_t recordsRead = 0;
  std::uint64_t recordsWritten = 0;
  std::uint64_t recordsSkipped = 0;
  std::uint64_t bytesRead = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t completedPartitions = 0;
  std::uint64_t totalPartitions = 0;
  std::optional<std::string> currentPartition;
  std::optional<std::filesystem::path> currentOutput;
  std::uint64_t elapsedMillis = 0;  // since this attempt started
  friend bool operator==(const CsvSplitProgress&, const CsvSplitProgress&) = default;
};

// Called on the split's own thread; it never fails towards the run.
using CsvSplitProgressSink = std::function<void(const CsvSplitProgress&)>;

struct CsvSplitOutputReport {
  std::string partitionKey;
  std::int64_t startEpochMillis = 0;
  std::int64_t endEpochMillis = 0;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::uint64_t recordCount = 0;
  std::optional<std::int64_t> firstEpochMillis;
  std::optional<std::int64_t> lastEpochMillis;
  std::optional<std::string> sha256;
  bool verificationPassed = true;
  friend bool operator==(const CsvSplitOutputReport&, const CsvSplitOutputReport&) = default;
};

struct CsvSplitReport {
  std::uint32_t schemaVersion = 1;
  std::string contract{kCsvSplitReportContract};
  std::string engineVersion{kCsvSplitEngineVersion};
  std::string status = "success";
  std::int64_t startedUnixMillis = 0;
  std::int64_t finishedUnixMillis = 0;
  std::uint64_t durationMillis = 0;
  bool resumed = false;
  std::filesystem::path input;
  InputIdentity inputIdentity;
  std::uint64_t inputBytes = 0;
  std::uint64_t inputRecordsRead = 0;
  std::uint64_t selectedRecords = 0;
  std::uint64_t skippedRecords = 0;
  bool sourceFullyScanned = false;
  std::filesystem::path profile;
  std::string profileId;
  std::string profileSha256;
  CsvSplitMode mode = CsvSplitMode::Month;
  std::int64_t selectedStartEpochMillis = 0;
  std::int64_t selectedEndEpochMillis = 0;
  std::filesystem::path outputDir;
  std::vector<CsvSplitOutputReport> outputs;
  std::filesystem::path reportPath;
  friend bool operator==(const CsvSplitReport&, const CsvSplitReport&) = default;
};

// The report object, members in their fixed order; Json for a path that is not UTF-8.
Result<JsonValue> csv_split_report_to_json(const CsvSplitReport& report);
// Any member order; every member required; repeats refused.
Result<CsvSplitReport> csv_split_report_from_json(const JsonValue& value);

// Checks the request, measures the source, plans the outputs and checks disk space.
// Reads the source and the Profile only; creates nothing (the output folder is created
// by the run). `check_outputs_absent` refuses existing outputs unless the request
// allows overwriting.
Result<CsvSplitPreview> preflight_csv_split(const CsvSplitSpec& spec, bool check_outputs_absent);

// A start's checked request: the preflight, the Profile it read, and whether it was made
// for a resume of a finalizing checkpoint (which skips the output-absence check).
struct CsvSplitPreparedStart {
  CsvSplitPreview preview;
  CsvProfile profile;
  bool finalizing = false;
};

// The preflight of a start command: the run id, then for a resume the checkpoint (a
// finalizing one skips the output-absence check). A restart first undoes a commit a
// killed run left interrupted in the work area, refusing when that cannot be done.
Result<CsvSplitPreparedStart> prepare_csv_split_start(const CsvSplitSpec& spec,
                                                      std::string_view run_id, bool resume,
                                                      bool restart = false);

// 1 to 128 bytes of ASCII letters, digits, '-' and '_'; then a checkpoint interval > 0.
Status check_csv_split_run_options(const CsvSplitRunOptions& options);

// `output_dir`/.mirok-split/`run_id`, after the run id check.
Result<std::filesystem::path> csv_split_work_dir(const std::filesystem::path& output_dir,
                                                 std::string_view run_id);

// `output_dir`/"{stem}-split-report.json".
Result<std::filesystem::path> csv_split_report_path(const CsvSplitSpec& spec);

// One whole split: preflight (unless `options.prepared` holds the start's, made for the
// checkpoint found under the work area's lock), splitting with checkpoints, verification, parity
// with the source, the report and one commit; the work area is removed on success. `cancel` is read
// before every source record and during the checks; Cancelled leaves a checkpoint.
Result<CsvSplitReport> run_csv_split(const CsvSplitSpec& spec, const CsvSplitRunOptions& options,
                                     const std::atomic<bool>& cancel,
                                     const CsvSplitProgressSink& progress);

// For a run whose work area holds no checkpoint: the report this very request published,
// when it and every output it names stand in place with their recorded lengths (what a
// run killed in its clean-up leaves), after the rest of the clean-up was done. None
// otherwise, and nothing is touched.
std::optional<CsvSplitReport> conclude_published_csv_split(const CsvSplitSpec& spec,
                                                           std::string_view run_id);

}  // namespace mirok::core
