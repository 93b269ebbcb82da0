#include "csv_split/split_verification.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "csv_split/partition_file_reader.h"
#include "csv_split/split_source_reader.h"
#include "mirok/core/compiled_profile.h"
#include "mirok/core/encoding.h"
#include "mirok/core/timestamp.h"

namespace mirok::core {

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
  MIROK_TRY_ASSIGN(const ColumnIndexes columns, resolve_header_columns(profile, *header));
  const std::size_t fields = header->field_count();
  MIROK_TRY_ASSIGN(const Encoding encoding, resolve_profile_encoding(profile));
  MIROK_TRY_ASSIGN(CompiledTimestampFormat format,
                   compile_timestamp_format(profile.timestampFormat, profile.sourceTimezone));

  std::uint64_t count = 0;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> latest;
  for (;;) {
    MIROK_TRY_ASSIGN(const std::optional<CsvByteRecord> record, reader.next());
    if (!record) break;
    if (cancel.load(std::memory_order_relaxed)) return ConverterError::cancelled();
    if (record->field_count() != fields) {
      return ConverterError::csv(
          fmt::format("found record with {} fields, but the previous record has {} fields",
                      record->field_count(), fields));
    }
    const std::uint64_t row = count + 2;
    if (columns.timestamp >= record->field_count()) {
      return ConverterError::verification(path, "timestamp column missing");
    }
    MIROK_TRY_ASSIGN(
        const MaybeOwnedText text,
        decode_field_text(encoding, record->field(columns.timestamp), row, "timestamp"));
    MIROK_TRY_ASSIGN(const std::int64_t t, parse_timestamp(format, text.view(), row));
    if (t < partition.plan.startEpochMillis || t >= partition.plan.endEpochMillis) {
      return ConverterError::verification(
          path, fmt::format("timestamp {} outside {}", t, partition.plan.partitionKey));
    }
    if (latest && t < *latest) return ConverterError::verification(path, "time order regressed");
    if (!first) first = t;
    latest = t;
    ++count;
    if (count % kSplitVerifyProgressRecords == 0) report(reader.parsed_bytes());
  }

  const bool mismatch = reader.has_bom() != profile.bom || count != partition.recordCount ||
                        (count == 0 && (partition.first || partition.last)) ||
                        (count > 0 && (partition.first != first || partition.last != latest));
  if (mismatch)
    return ConverterError::verification(path, "CSV split verification counts or bounds mismatch");
  report(result.bytes);
  if (hash_outputs) {
    MIROK_TRY_ASSIGN(result.sha256, reader.finish_hash());
  }
  return result;
}

}  // namespace mirok::core
