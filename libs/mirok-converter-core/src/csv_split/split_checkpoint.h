// The resumable state of a split: the partitions written so far with their synced work
// lengths, the source offset and the counters; its JSON form, the rotation through
// checkpoint.next.json, the loader, the match against a request and the reopening and
// length checks of the partition work files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv_byte_writer.h"
#include "mirok/core/checkpoint_files.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/csv_split.h"
#include "work_area/staged_commit.h"
#include "work_area/work_file.h"

namespace mirok::core {

inline constexpr std::string_view kCsvSplitCheckpointContract = "mirok-csv-split-checkpoint-v1";
inline constexpr std::uint32_t kCsvSplitCheckpointSchemaVersion = 1;

enum class CsvSplitCheckpointStatus : std::uint8_t { InProgress, Finalizing };

// A partition that has received records. The work file holds exactly the optional BOM,
// the header and `recordCount` records up to `workLen`.
struct PartitionState {
  CsvSplitPreflightOutput plan;
  std::filesystem::path workPath;  // work directory / "{key}.csv.work"
  std::uint64_t workLen = 0;
  std::uint64_t recordCount = 0;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  friend bool operator==(const PartitionState&, const PartitionState&) = default;
};

struct CsvSplitCheckpoint {
  std::uint32_t schemaVersion = kCsvSplitCheckpointSchemaVersion;
  std::string contract{kCsvSplitCheckpointContract};
  CsvSplitCheckpointStatus status = CsvSplitCheckpointStatus::InProgress;
  std::string runId;
  std::string requestFingerprint;
  std::string profileSha256;
  InputIdentity inputIdentity;
  std::uint64_t nextInputByte = 0;
  std::uint64_t recordsRead = 0;
  std::uint64_t recordsWritten = 0;
  std::uint64_t recordsSkipped = 0;
  std::optional<std::int64_t> previousEpochMillis;
  bool sourceFullyScanned = false;
  std::int64_t startedUnixMillis = 0;
  std::vector<PartitionState> partitions;
  friend bool operator==(const CsvSplitCheckpoint&, const CsvSplitCheckpoint&) = default;
};

// Pretty JSON, keys in their fixed order, without the final line feed.
Result<std::string> csv_split_checkpoint_text(const CsvSplitCheckpoint& checkpoint);
// Every field required except previousEpochMillis and the partitions' first and last;
// white space may follow the record; a repeated key is refused.
JsonResult<CsvSplitCheckpoint> csv_split_checkpoint_from_text(std::string_view text);
JsonResult<CsvSplitCheckpoint> csv_split_checkpoint_from_value(const JsonValue& value);

// Writes the next file with the record's digest (kCheckpointDigestKey), flushes it,
// deletes the previous file, demotes the current one unread and promotes the next one.
Status write_csv_split_checkpoint(const CheckpointPaths& paths,
                                  const CsvSplitCheckpoint& checkpoint);

// One checkpoint file (never through a link), digest checked, or the plain reason it gives
// none, naming it.
Expected<CsvSplitCheckpoint, std::string> read_csv_split_checkpoint_file(
    const std::filesystem::path& path);

// Whether a checkpoint that reads, from the file given, can be resumed from by this run.
using CsvSplitCheckpointCheck =
    std::function<Status(const std::filesystem::path&, const CsvSplitCheckpoint&)>;

// The current checkpoint when it reads, its digest holds and it passes `accept`, else
// the previous one. `Resume` "CSV split checkpoint not found in {}"; the refusal itself
// when the only file there reads but is refused; otherwise "no valid CSV split
// checkpoint was found: {}" with each file's reason.
Result<CsvSplitCheckpoint> load_csv_split_checkpoint(const CheckpointPaths& paths,
                                                     const CsvSplitCheckpointCheck& accept = {});
// `Resume` "CSV split checkpoint counters do not add up; refusing resume" unless the
// records read are those copied and skipped, the partitions hold those copied, and
// their spans lie within their plans, in order, up to the last record read.
Status check_csv_split_checkpoint_counters(const CsvSplitCheckpoint& checkpoint);
// The record that ends at the checkpoint's source offset must be the one it took last
// (its timestamp the recorded previous one), and a checkpoint that took none must stand
// at the first record: `Resume` "CSV split checkpoint {file}: input offset {} does not
// follow the record it took last; refusing resume". Only the bytes before the offset
// that one record can span are read.
Status check_csv_split_checkpoint_offset(const std::filesystem::path& file,
                                         const CsvSplitCheckpoint& checkpoint,
                                         const std::filesystem::path& input,
                                         const CsvProfile& profile);
// Same run, request, Profile and source; every partition still planned identically;
// counters that add up; for an in-progress checkpoint every work file at least as long
// as recorded.
Status match_csv_split_checkpoint(const CsvSplitCheckpoint& checkpoint, std::string_view run_id,
                                  std::string_view request_fingerprint,
                                  const CsvSplitPreview& preview);

// The open partition: its work file and the record writer in front of it.
struct PartitionWriter {
  WorkFile file;
  CsvByteWriter csv;
  std::size_t partition = 0;  // index into the run's partitions
  std::string record;         // reused for every record

  Status write_record(const CsvByteRecord& fields) {
    record.clear();
    csv.append_record(record, fields);
    return file.write(record);
  }
};

// Closes the open writer (the slot is empty afterwards, also on failure) and records
// the synced length as its partition's workLen. An empty slot is a no-op.
Status close_partition_writer(std::optional<PartitionWriter>& slot,
                              std::vector<PartitionState>& partitions);
// Reopens the last partition's work file cut to its workLen; none without partitions.
Result<std::optional<PartitionWriter>> reopen_last_partition(
    const std::vector<PartitionState>& partitions, const CsvProfile& profile,
    LineTerminator terminator);

// The work file must still have exactly its recorded length (`Io` when it is gone,
// `Verification` "CSV split work length changed"); answers its commit item.
Result<CommitItem> check_partition_work_length(const PartitionState& partition);
Result<std::vector<CommitItem>> check_partition_work_lengths(
    const std::vector<PartitionState>& partitions);

}  // namespace mirok::core
