// Re-reads one partition work file and checks it against what the run recorded while
// writing it: BOM, header, bounds, order, count, first and last timestamps.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "compiled_profile/compiled_profile.h"
#include "csv_split/split_checkpoint.h"
#include "csv_split/split_progress.h"
#include "encoding/encoding.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/csv_record_reader.h"
#include "time/timestamp.h"

namespace mirok::core {

inline constexpr std::uint64_t kSplitVerifyProgressRecords = 100000;

struct VerifiedSplitOutput {
  std::uint64_t bytes = 0;  // the file's length when the check began
  std::optional<std::string> sha256;
};

// The checks of one partition file's records against what the run recorded while writing
// it, fed one record at a time after the file's header.
class PartitionRecordCheck {
 public:
  // Resolves the header against the Profile (its error passes through).
  static Result<PartitionRecordCheck> start(const PartitionState& partition,
                                            const CsvProfile& profile, const CsvByteRecord& header);
  // Field count, timestamp, bounds and order of the next record.
  Status check(const CsvByteRecord& record);
  // The same for a record whose fields were found equal to a source record's, which the
  // source reader has held to the header's field count and parsed the timestamp `t` of.
  Status check_time(std::int64_t t);
  // At the end of the file: the BOM, the count and the first and last timestamps.
  Status finish(bool has_bom) const;
  std::uint64_t count() const noexcept { return count_; }

 private:
  PartitionRecordCheck(const PartitionState& partition, const CsvProfile& profile) noexcept
      : partition_(&partition), profile_(&profile) {}

  const PartitionState* partition_;
  const CsvProfile* profile_;
  std::size_t fields_ = 0;
  std::size_t timestamp_column_ = 0;
  Encoding encoding_ = Encoding::utf8();
  CompiledTimestampFormat format_{};
  std::uint64_t count_ = 0;
  std::optional<std::int64_t> first_;
  std::optional<std::int64_t> latest_;
};

// `verified_before`: bytes verified in earlier partitions; `index`: this partition's.
Result<VerifiedSplitOutput> verify_csv_split_output(const PartitionState& partition,
                                                    const CsvProfile& profile, bool hash_outputs,
                                                    const std::atomic<bool>& cancel,
                                                    const SplitProgressContext& progress,
                                                    std::uint64_t verified_before,
                                                    std::uint64_t index);

}  // namespace mirok::core
