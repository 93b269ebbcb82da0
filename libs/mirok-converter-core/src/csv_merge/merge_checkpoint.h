// The merge checkpoint: the record saved beside the work output, the request
// fingerprint that ties it to one request, storing with rotation, loading, matching on
// resume, the finalizing mark and the restore of a run stopped while publishing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "csv_merge/merge_cursor.h"
#include "csv_merge/merge_request.h"
#include "mirok/core/checkpoint_files.h"
#include "mirok/core/csv_merge.h"
#include "work_area/work_file.h"

namespace mirok::core::csv_merge {

inline constexpr std::string_view kMergeWorkAreaLabel = "CSV merge work area";
inline constexpr std::uint32_t kMergeCheckpointSchemaVersion = 1;
inline constexpr std::string_view kMergeCheckpointContract = "mirok-csv-merge-checkpoint-v1";

enum class CsvToolCheckpointStatus : std::uint8_t { InProgress, Finalizing };

struct CsvMergeCursorCheckpoint {
  std::filesystem::path path;
  std::uint64_t nextByte = 0;
  std::optional<std::int64_t> currentEpochMillis;
  std::optional<std::vector<std::string>> currentFields;
  std::uint64_t recordsRead = 0;
  std::optional<std::int64_t> previousEpochMillis;
  std::optional<std::int64_t> firstEpochMillis;
  std::optional<std::int64_t> lastEpochMillis;
  friend bool operator==(const CsvMergeCursorCheckpoint&,
                         const CsvMergeCursorCheckpoint&) = default;
};

struct CsvMergeCheckpoint {
  std::uint32_t schemaVersion = kMergeCheckpointSchemaVersion;
  std::string contract{kMergeCheckpointContract};
  std::string engineVersion{kCsvMergeEngineVersion};
  CsvToolCheckpointStatus status = CsvToolCheckpointStatus::InProgress;
  std::string runId;
  std::string requestFingerprint;
  std::string profileSha256;
  std::vector<InputIdentity> inputIdentities;
  std::filesystem::path output;
  std::filesystem::path reportPath;
  std::filesystem::path workOutput;
  std::uint64_t outputLen = 0;
  std::uint64_t recordsRead = 0;
  std::uint64_t recordsWritten = 0;
  std::uint64_t duplicatesRemoved = 0;
  std::optional<std::int64_t> firstEpochMillis;
  std::optional<std::int64_t> lastEpochMillis;
  std::int64_t startedUnixMillis = 0;
  std::uint64_t checkpointsWritten = 0;
  std::vector<CsvMergeCursorCheckpoint> cursors;
  friend bool operator==(const CsvMergeCheckpoint&, const CsvMergeCheckpoint&) = default;
};

Result<std::string> csv_merge_checkpoint_text(const CsvMergeCheckpoint& checkpoint);
JsonResult<CsvMergeCheckpoint> csv_merge_checkpoint_from_json(const JsonValue& value);

// What ties a checkpoint to this run: compared on resume, copied into every checkpoint.
struct MergeCheckpointContext {
  std::string runId;
  std::string fingerprint;
  std::string profileSha256;
  std::vector<InputIdentity> identities;
  std::filesystem::path output;
  std::filesystem::path reportPath;
  std::filesystem::path workOutput;
};

// The run's counters as a checkpoint records them.
struct MergeRunCounters {
  std::uint64_t recordsRead = 0;
  std::uint64_t recordsWritten = 0;
  std::uint64_t duplicatesRemoved = 0;
  std::optional<std::int64_t> firstEpochMillis;
  std::optional<std::int64_t> lastEpochMillis;
  std::int64_t startedUnixMillis = 0;
  std::uint64_t checkpointsWritten = 0;
};

Result<std::string> csv_merge_request_fingerprint(const PreparedCsvMerge& prepared,
                                                  const CsvMergeSpec& spec);

// Makes the work output durable, raises `counters.checkpointsWritten` and stores a
// checkpoint of the live state, also into `written` when given.
Status write_csv_merge_checkpoint(const CheckpointPaths& paths,
                                  const MergeCheckpointContext& context, MergeRunCounters& counters,
                                  const std::vector<CsvMergeCursor>& cursors, WorkFile& work,
                                  CsvMergeCheckpoint* written = nullptr);

// Stores the record with its digest (kCheckpointDigestKey) and rotates the files.
Status store_csv_merge_checkpoint(const CheckpointPaths& paths,
                                  const CsvMergeCheckpoint& checkpoint);

// One checkpoint file (never through a link), or the plain reason it gives none:
// "invalid CSV merge checkpoint {}: {}", "unsupported CSV merge checkpoint contract in
// {}", or a reason of the checkpoint pair (missing, unreadable, digest).
Expected<CsvMergeCheckpoint, std::string> read_csv_merge_checkpoint_text(
    const std::filesystem::path& path);
// The same with the reason as `Resume`.
Result<CsvMergeCheckpoint> read_csv_merge_checkpoint_file(const std::filesystem::path& path);

// Whether a checkpoint that reads can be resumed from (the match with the run and the
// checks against its inputs).
using MergeCheckpointCheck = std::function<Status(const CsvMergeCheckpoint&)>;

// The current checkpoint when it reads and passes `accept`, else the previous one.
// `Resume` "CSV merge checkpoint not found in {}" without either file; the one file's
// own error when only one exists; "no usable CSV merge checkpoint in {} (current: {};
// previous: {})" when both fail.
Result<CsvMergeCheckpoint> load_csv_merge_checkpoint(const CheckpointPaths& paths,
                                                     const MergeCheckpointCheck& accept = {});
// The same run, request and inputs, a work output at least as long as recorded, and
// counters that add up (check_csv_merge_checkpoint_counters).
Status match_csv_merge_checkpoint(const CsvMergeCheckpoint& checkpoint,
                                  const MergeCheckpointContext& context);
// `Resume` "CSV merge checkpoint counters do not add up; refusing resume".
Status check_csv_merge_checkpoint_counters(const CsvMergeCheckpoint& checkpoint);
// Stores `checkpoint`, the run's last one, again with the status "finalizing".
Status mark_csv_merge_checkpoint_finalizing(const CheckpointPaths& paths,
                                            CsvMergeCheckpoint checkpoint);

// Brings the work output back for a finalizing resume. True when it was found at the
// published output and moved back: then the run itself had published it.
Result<bool> finalize_restore_csv_merge(const CsvMergeCheckpoint& checkpoint,
                                        const std::filesystem::path& output,
                                        const std::filesystem::path& work_output);

// The report at `report_path` when an earlier attempt of the checkpoint's run published
// it: the merge's contract, the run's start, its output path and the checkpoint's output
// length. A resume may replace it; any other file there keeps the request's overwrite
// rule.
std::optional<CsvMergeReport> own_csv_merge_report(const std::filesystem::path& report_path,
                                                   const std::filesystem::path& output,
                                                   const CsvMergeCheckpoint& checkpoint);

// Where the report waits for the commit: inside the work area, so that an attempt killed
// before its commit leaves no staged file beside the outputs.
std::filesystem::path staged_report_path(const CheckpointPaths& paths,
                                         const std::filesystem::path& report_path);

// The report of a finalizing run whose commit went through before it was killed, known
// by the checkpoint's own record: the run's request (its fingerprint over the recorded
// inputs), its start, output length and record count, its work output and staged report
// both moved onto their places. Nothing is left to do but the clean-up, which reads no
// input, so an input touched since does not stand in its way; taking the output back to
// publish it again would only open a window in which it is missing from its place.
std::optional<CsvMergeReport> published_by_checkpoint_run(const CsvMergeSpec& spec,
                                                          std::string_view run_id,
                                                          const CheckpointPaths& paths,
                                                          const CsvMergeCheckpoint& checkpoint);

// The request check of a resume: the outputs must be absent for an in-progress
// checkpoint, except a report that is the run's own (`own_report`); a finalizing
// checkpoint, whose run may have published them, skips that rule.
Result<PreparedCsvMerge> prepare_csv_merge_resume(const CsvMergeSpec& spec,
                                                  const CsvMergeCheckpoint& checkpoint,
                                                  bool own_report, CsvProfile& profile);

// A cursor positioned at the entry's `nextByte`. Its held record must be the input's
// record that ends there, with the recorded timestamp, and a cursor without one must be
// at the end of its input: otherwise `Resume` "CSV merge checkpoint ... for {input} at
// byte {}; refusing resume".
Result<CsvMergeCursor> restore_csv_merge_cursor(const CsvMergeCursorCheckpoint& entry,
                                                const CsvProfile& profile);

}  // namespace mirok::core::csv_merge
