// The CSV merge: one base tick CSV and ordered incremental CSVs of one layout joined
// into one file in timestamp order, repeats of a record at its timestamp dropped,
// checkpointed so a stopped or crashed merge resumes, re-read and verified, and
// published together with its JSON report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/error.h"
#include "mirok/core/input_identity.h"
#include "mirok/core/json.h"

namespace mirok::core {

inline constexpr std::string_view kCsvMergeContract = "mirok-csv-merge-v3";
inline constexpr std::uint32_t kCsvMergeReportSchemaVersion = 3;
inline constexpr std::string_view kCsvMergeEngine = "mirok-converter-core";
inline constexpr std::string_view kCsvMergeEngineVersion = "0.11.9";
inline constexpr std::string_view kCsvMergeWorkRoot = ".mirok-merge";
inline constexpr std::string_view kCsvMergeWorkOutputName = "merged.csv.part";
inline constexpr std::uint64_t kDefaultMergeProgressEveryRecords = 100000;
inline constexpr double kDefaultMergeDiskSafetyRatio = 1.05;
// What the desktop worker passes as the checkpoint interval.
inline constexpr std::uint64_t kDesktopMergeCheckpointEveryRecords = 1000000;
// Distinct records kept per timestamp for duplicate removal: bounds the memory of one
// timestamp.
inline constexpr std::size_t kMergeMaxUniqueRecordsPerTimestamp = 100000;

// The request: `inputs[0]` is the base file, the later entries are the incremental
// files in the order they are applied.
struct CsvMergeSpec {
  std::vector<std::filesystem::path> inputs;
  std::filesystem::path profile;
  std::filesystem::path output;
  bool overwrite = false;
  bool hashOutput = false;
  std::uint64_t progressEveryRecords = kDefaultMergeProgressEveryRecords;
  double diskSafetyRatio = kDefaultMergeDiskSafetyRatio;
};

// Reads the request (object or array form); absent keys take their defaults. The
// request rules are checked later, by prepare_csv_merge_request.
JsonResult<CsvMergeSpec> csv_merge_spec_from_json(const JsonValue& value);
// The request with all seven keys in order; `Json` for a path that is not UTF-8.
Result<JsonValue> csv_merge_spec_to_json(const CsvMergeSpec& spec);

enum class StartMode : std::uint8_t { Fresh, Resume, Restart };

// A start's checked request (prepare_csv_merge_start); what it holds is the merge's own.
struct CsvMergePreparedStart;

struct CsvMergeRunOptions {
  std::string runId;
  std::uint64_t checkpointEveryRecords = kDesktopMergeCheckpointEveryRecords;
  StartMode mode = StartMode::Fresh;
  // The start's own check of this request, which the run then takes instead of checking
  // again; none: the run checks.
  std::shared_ptr<const CsvMergePreparedStart> prepared;
};

enum class CsvMergeStage : std::uint8_t { Preflight, Merging, Verifying, Hashing, Finalizing };
std::string_view csv_merge_stage_name(CsvMergeStage stage) noexcept;

struct MergeCounters {
  std::uint64_t recordsRead = 0;
  std::uint64_t recordsWritten = 0;
  std::uint64_t duplicatesRemoved = 0;
  std::uint64_t bytesRead = 0;
  std::uint64_t totalBytes = 0;
  friend bool operator==(const MergeCounters&, const MergeCounters&) = default;
};

// Called synchronously on the merge's thread: the stage, the counters, the current
// input (none between inputs) and the monotonic instant this attempt began.
using CsvMergeProgressFn =
    std::function<void(CsvMergeStage, const MergeCounters&, const std::filesystem::path*,
                       std::chrono::steady_clock::time_point)>;

struct CsvMergeInputReport {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  InputIdentity identity;
  std::uint64_t recordCount = 0;
  std::optional<std::int64_t> firstEpochMillis;
  std::optional<std::int64_t> lastEpochMillis;
  friend bool operator==(const CsvMergeInputReport&, const CsvMergeInputReport&) = default;
};

struct CsvMergeOutputReport {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::uint64_t recordCount = 0;
  std::optional<std::int64_t> firstEpochMillis;
  std::optional<std::int64_t> lastEpochMillis;
  std::optional<std::string> sha256;
  bool verificationPassed = true;
  friend bool operator==(const CsvMergeOutputReport&, const CsvMergeOutputReport&) = default;
};

struct CsvMergeReport {
  std::uint32_t schemaVersion = kCsvMergeReportSchemaVersion;
  std::string contract{kCsvMergeContract};
  std::string engine{kCsvMergeEngine};
  std::string engineVersion{kCsvMergeEngineVersion};
  std::string status = "success";
  std::int64_t startedUnixMillis = 0;
  std::int64_t finishedUnixMillis = 0;
  std::uint64_t durationMillis = 0;
  std::filesystem::path profile;
  std::string profileId;
  std::string profileSha256;
  std::vector<CsvMergeInputReport> inputs;
  std::uint64_t inputBytes = 0;
  std::uint64_t inputRecords = 0;
  std::uint64_t duplicatesRemoved = 0;
  CsvMergeOutputReport output;
  std::filesystem::path reportPath;
  friend bool operator==(const CsvMergeReport&, const CsvMergeReport&) = default;
};

// The report as JSON, every member in order (absent optionals as null); `Json`
// "path contains invalid UTF-8 characters" for a path that is not UTF-8.
Result<JsonValue> csv_merge_report_to_json(const CsvMergeReport& report);
// Reads a saved report: every member required except the input and output entries'
// timestamps and `sha256`; values are not checked.
JsonResult<CsvMergeReport> csv_merge_report_from_json(const JsonValue& value);

// "{stem}-merge-report.json" beside the output.
Result<std::filesystem::path> csv_merge_report_path(const std::filesystem::path& output);
// The output's parent / ".mirok-merge" / run id.
Result<std::filesystem::path> csv_merge_work_dir(const std::filesystem::path& output,
                                                 std::string_view run_id);
Status validate_csv_merge_run_options(const CsvMergeRunOptions& options);

// The checks `start_csv_merge` runs before a worker exists: run id, then the request
// check (for a resume after loading the saved checkpoint, whose status decides whether
// the outputs must still be absent).
Status validate_csv_merge_start(const CsvMergeSpec& spec, std::string_view run_id, StartMode mode);
// The same check, keeping what it found for the run (CsvMergeRunOptions::prepared); none
// for a resume that will only conclude a run killed in its clean-up.
Result<std::shared_ptr<const CsvMergePreparedStart>> prepare_csv_merge_start(
    const CsvMergeSpec& spec, std::string_view run_id, StartMode mode);

// The merge, synchronously on the calling thread. Writes only in its work directory
// and a staged report until the final commit publishes output and report together.
Result<CsvMergeReport> run_csv_merge(const CsvMergeSpec& spec, const CsvMergeRunOptions& options,
                                     const std::atomic<bool>& cancel,
                                     const CsvMergeProgressFn& progress);

// For a run whose work area holds no checkpoint: the report this very request published,
// when it stands in place beside an output of its recorded length (what a run killed in
// its clean-up leaves), after the rest of the clean-up was done. None otherwise, and
// nothing is touched.
std::optional<CsvMergeReport> conclude_published_csv_merge(const CsvMergeSpec& spec,
                                                           std::string_view run_id);

}  // namespace mirok::core
