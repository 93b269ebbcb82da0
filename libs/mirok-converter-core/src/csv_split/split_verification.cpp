/*
 * Reads a finished partition file back and compares it with what the PartitionState says was
 * written. verify_csv_split_output drives the pass: the file's header sets up a
 * PartitionRecordCheck, each data record goes through check(), and finish() compares the collected
 * count and time bounds once the file has ended. The first failure ends the pass.
 */
#include "csv_split/split_verification.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "compiled_profile/compiled_profile.h"
#include "csv_split/partition_file_reader.h"
#include "csv_split/split_source_reader.h"
#include "encoding/encoding.h"
#include "time/timestamp.h"

namespace mirok::core {

// The columns are resolved from the header of the file being checked. Only the timestamp index and
// the field count are kept from it. The partition and the Profile are held by pointer and must
// outlive the check.
Result<PartitionRecordCheck> PartitionRecordCheck::start(const PartitionState& partition,
                                                         const CsvProfile& profile,
                                                         const CsvByteRecord& header) {
  PartitionRecordCheck check(partition, profile);
  MIROK_TRY_ASSIGN(const ColumnIndexes columns, resolve_header_columns(profile, header));
  check.timestamp_column_ = columns.timestamp;
  check.fields_ = header.field_count();
  MIROK_TRY_ASSIGN(check.encoding_, resolve_profile_encoding(profile));
  MIROK_TRY_ASSIGN(check.format_,
                   compile_timestamp_format(profile.timestampFormat, profile.sourceTimezone));
  return check;
}

Status PartitionRecordCheck::check(const CsvByteRecord& record) {
  const std::filesystem::path& path = partition_->workPath;
  if (record.field_count() != fields_) {
    return ConverterError::csv(
        fmt::format("found record with {} fields, but the previous record has {} fields",
                    record.field_count(), fields_));
  }
  // Rows are numbered within the partition file, header included: with count_ at 0 this is row 2.
  // count_ moves only when check_time accepts a record.
  const std::uint64_t row = count_ + 2;
  if (timestamp_column_ >= record.field_count()) {
    return ConverterError::verification(path, "timestamp column missing");
  }
  MIROK_TRY_ASSIGN(const MaybeOwnedText text,
                   decode_field_text(encoding_, record.field(timestamp_column_), row, "timestamp"));
  MIROK_TRY_ASSIGN(const std::int64_t t, parse_timestamp(format_, text.view(), row));
  return check_time(t);
}

// The range is half open: with a start of 0 and an end of 1000, 0 and 999 pass and 1000 fails.
// Equal neighbouring timestamps are in order. Because a step backwards is refused, first_ and
// latest_ are also the smallest and largest times seen.
Status PartitionRecordCheck::check_time(std::int64_t t) {
  const std::filesystem::path& path = partition_->workPath;
  if (t < partition_->plan.startEpochMillis || t >= partition_->plan.endEpochMillis) {
    return ConverterError::verification(
        path, fmt::format("timestamp {} outside {}", t, partition_->plan.partitionKey));
  }
  if (latest_ && t < *latest_) return ConverterError::verification(path, "time order regressed");
  if (!first_) first_ = t;
  latest_ = t;
  ++count_;
  return {};
}

// An empty partition must have neither bound recorded. Otherwise both must equal the ones seen,
// and a bound that was never recorded equals no timestamp, so it counts as a mismatch.
Status PartitionRecordCheck::finish(bool has_bom) const {
  const PartitionState& p = *partition_;
  const bool mismatch = has_bom != profile_->bom || count_ != p.recordCount ||
                        (count_ == 0 && (p.first || p.last)) ||
                        (count_ > 0 && (p.first != first_ || p.last != latest_));
  if (mismatch)
    return ConverterError::verification(p.workPath,
                                        "CSV split verification counts or bounds mismatch");
  return {};
}

Result<VerifiedSplitOutput> verify_csv_split_output(const PartitionState& partition,
                                                    const CsvProfile& profile, bool hash_outputs,
                                                    const std::atomic<bool>& cancel,
                                                    const SplitProgressContext& progress,
                                                    std::uint64_t verified_before,
                                                    std::uint64_t index) {
  const std::filesystem::path& path = partition.workPath;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ConverterError::io_errno(path, errno);
  VerifiedSplitOutput result;
  result.bytes = static_cast<std::uint64_t>(st.st_size);

  // `parsed` is capped at the size taken before reading, so one file never adds more than its own
  // bytes to `verified_before`.
  auto report = [&](std::uint64_t parsed) {
    CsvSplitProgress p;
    p.stage = CsvSplitStage::Verifying;
    p.bytesRead = saturating_add(verified_before, std::min(parsed, result.bytes));
    p.totalBytes = progress.total_bytes;
    p.completedPartitions = index;
    p.totalPartitions = progress.partitions;
    p.currentPartition = partition.plan.partitionKey;
    p.currentOutput = partition.plan.path;
    progress.report(std::move(p));
  };

  MIROK_TRY_ASSIGN(PartitionFileReader reader,
                   PartitionFileReader::open(path, split_delimiter(profile), hash_outputs));
  MIROK_TRY_ASSIGN(const std::optional<CsvByteRecord> header, reader.next());
  if (!header)
    return ConverterError::verification(path, "CSV split verification counts or bounds mismatch");
  MIROK_TRY_ASSIGN(PartitionRecordCheck check,
                   PartitionRecordCheck::start(partition, profile, *header));
  for (;;) {
    MIROK_TRY_ASSIGN(const std::optional<CsvByteRecord> record, reader.next());
    if (!record) break;
    // Relaxed order is enough, as the flag is only polled and no other data is read on the
    // strength of it.
    if (cancel.load(std::memory_order_relaxed)) return ConverterError::cancelled();
    MIROK_TRY(check.check(*record));
    // The count is at least 1 here, since the record was just accepted, so nothing is reported at
    // zero.
    if (check.count() % kSplitVerifyProgressRecords == 0) report(reader.parsed_bytes());
  }
  MIROK_TRY(check.finish(reader.has_bom()));
  // Brings the progress to the file's full size, also when it holds too few records to have
  // reported before.
  report(result.bytes);
  if (hash_outputs) {
    // Taken only after the loop has read the file to its end.
    MIROK_TRY_ASSIGN(result.sha256, reader.finish_hash());
  }
  return result;
}

}  // namespace mirok::core
