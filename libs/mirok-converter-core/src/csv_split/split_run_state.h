// The state one split attempt carries from its record loop into its closing sequence.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "csv_split/split_checkpoint.h"
#include "csv_split/split_parity.h"
#include "csv_split/split_progress.h"
#include "mirok/core/checkpoint_files.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/csv_split.h"

namespace mirok::core {

struct SplitRunState {
  const CsvSplitSpec* spec = nullptr;
  const CsvSplitRunOptions* options = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  const CsvSplitProgressSink* sink = nullptr;
  CsvProfile profile;
  CsvSplitPreview preview;
  std::string fingerprint;
  CheckpointPaths paths;

  std::uint64_t records_read = 0;
  std::uint64_t records_written = 0;
  std::uint64_t records_skipped = 0;
  std::uint64_t next_input_byte = 0;
  std::optional<std::int64_t> previous_timestamp;
  bool source_fully_scanned = false;
  std::int64_t started_unix_millis = 0;
  platform::MonotonicClock::time_point started{};
  std::vector<PartitionState> partitions;
  // Beside `partitions`: where each one's first record starts in the source, known for
  // the partitions this attempt opened. Not kept in checkpoints.
  std::vector<std::optional<PartitionSourceStart>> partition_starts;
  bool finalizing_resume = false;

  CsvSplitCheckpoint checkpoint(CsvSplitCheckpointStatus status) const {
    CsvSplitCheckpoint c;
    c.status = status;
    c.runId = options->runId;
    c.requestFingerprint = fingerprint;
    c.profileSha256 = preview.profileSha256;
    c.inputIdentity = preview.inputIdentity;
    c.nextInputByte = next_input_byte;
    c.recordsRead = records_read;
    c.recordsWritten = records_written;
    c.recordsSkipped = records_skipped;
    c.previousEpochMillis = previous_timestamp;
    c.sourceFullyScanned = source_fully_scanned;
    c.startedUnixMillis = started_unix_millis;
    c.partitions = partitions;
    return c;
  }

  SplitProgressContext progress_context() const {
    SplitProgressContext context;
    context.sink = sink;
    context.records_read = records_read;
    context.records_written = records_written;
    context.records_skipped = records_skipped;
    context.started = started;
    return context;
  }
};

// The source and the Profile file must be as the preflight found them: `SourceChanged`
// "CSV split source changed" (input path) or "CSV split Profile changed" (profile path).
Status check_split_source_unchanged(const CsvSplitSpec& spec, const CsvSplitPreview& preview);

// The recorded counts add up to the records written and no partition starts before the
// previous one ends.
Status check_split_output_set(const std::vector<CsvSplitOutputReport>& outputs,
                              std::uint64_t records_written);

// Puts every partition of a finalizing checkpoint back at its work path: a partition an
// interrupted commit already published is moved back when its length is the recorded one.
Status restore_finalizing_split_outputs(const std::vector<PartitionState>& partitions);

// Verification, parity, the report and the one commit; the work area is removed after.
Result<CsvSplitReport> finalize_csv_split(SplitRunState& state);

// The end of a successful run: the work area goes (the finalizing checkpoint last), and
// ".mirok-split" with it when no other run is left in it. A failure is only reported on
// the standard error stream.
void finish_split_clean_up(const CheckpointPaths& paths);

// The report this very request published, when it stands at its place and every output
// it names is there with its recorded length: what a run killed in its clean-up leaves.
// None otherwise.
std::optional<CsvSplitReport> published_csv_split(const CsvSplitSpec& spec);

// The report of a finalizing run whose commit went through before it was killed, known
// by the checkpoint's own record: its request (the fingerprint over the recorded input),
// its start and counts, every partition at its place with its recorded length and no file
// of the commit left in the work area. Nothing is left to do but the clean-up, which
// reads no input; moving the partitions back to publish them again would only open a
// window in which they are missing. None otherwise.
std::optional<CsvSplitReport> published_by_checkpoint_run(const CsvSplitSpec& spec,
                                                          std::string_view run_id,
                                                          const CheckpointPaths& paths,
                                                          const CsvSplitCheckpoint& checkpoint);

// Unix milliseconds; `Argument` "system clock error: {}" for a clock before 1970.
Result<std::int64_t> csv_split_unix_millis_now();

}  // namespace mirok::core
