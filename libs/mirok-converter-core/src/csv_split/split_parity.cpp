#include "csv_split/split_parity.h"

#include <fmt/format.h>

#include <optional>

#include "csv_split/partition_file_reader.h"
#include "csv_split/source_read_ahead.h"
#include "csv_split/split_source_reader.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

Result<PartitionFileReader> open_parity_output(const fs::path& work_path, const CsvProfile& profile,
                                               const CsvByteRecord& source_header) {
  MIROK_TRY_ASSIGN(PartitionFileReader reader,
                   PartitionFileReader::open(work_path, split_delimiter(profile), false));
  if (reader.has_bom() != profile.bom) {
    return ConverterError::verification(work_path, "output BOM differs from the source Profile");
  }
  MIROK_TRY_ASSIGN(const std::optional<CsvByteRecord> header, reader.next());
  if (!header || !same_fields(*header, source_header)) {
    return ConverterError::verification(work_path, "output header differs from the source header");
  }
  return reader;
}

Status finish_parity_partition(std::optional<PartitionFileReader>& slot,
                               const PartitionState& partition, std::uint64_t matched) {
  std::optional<PartitionFileReader> reader = std::move(slot);
  slot.reset();
  if (!reader)
    return ConverterError::verification(partition.workPath, "split parity reader was not opened");
  if (matched != partition.recordCount) {
    return ConverterError::verification(
        partition.workPath, fmt::format("split parity record count mismatch: {} != {}", matched,
                                        partition.recordCount));
  }
  MIROK_TRY_ASSIGN(const std::optional<CsvByteRecord> extra, reader->next());
  if (extra) {
    return ConverterError::verification(
        partition.workPath, "output contains records that are absent from the source selection");
  }
  return {};
}

}  // namespace

Status check_csv_split_parity(const CsvSplitSpec& spec, std::int64_t selected_start,
                              std::int64_t selected_end, const CsvProfile& profile,
                              const std::vector<PartitionState>& partitions,
                              const std::atomic<bool>& cancel,
                              const SplitProgressContext& progress) {
  MIROK_TRY_ASSIGN(SplitSourceReader opened, open_split_source(spec.input, profile));
  SourceReadAhead source(std::move(opened));
  std::optional<PartitionFileReader> output;
  std::size_t j = 0;
  std::uint64_t compared = 0;
  std::uint64_t compared_in_partition = 0;
  std::size_t finished = 0;
  std::uint64_t position = source.start_byte();
  const bool stop_at_end = spec.mode == CsvSplitMode::TimeRange;

  auto report = [&](bool done) {
    CsvSplitProgress p;
    p.stage = CsvSplitStage::Verifying;
    p.bytesRead = saturating_add(progress.output_bytes, std::min(position, source.source_size()));
    p.totalBytes = progress.total_bytes;
    p.completedPartitions = done ? partitions.size() : j;
    p.totalPartitions = progress.partitions;
    if (!done && j < partitions.size()) p.currentOutput = partitions[j].plan.path;
    progress.report(std::move(p));
  };
  auto no_output = [&](std::int64_t t) {
    return ConverterError::verification(
        spec.outputDir, fmt::format("source record {} has no matching split output", t));
  };

  bool reading = true;
  while (reading) {
    MIROK_TRY_ASSIGN(SourceRecordBatch batch, source.next());
    for (const SourceRecordBatch::Entry& entry : batch.records) {
      if (cancel.load(std::memory_order_relaxed)) return ConverterError::cancelled();
      position = entry.next_byte;
      const std::int64_t t = entry.record.timestamp;
      if (t < selected_start) continue;
      if (t >= selected_end) {
        if (!stop_at_end) return record_past_selection_error(entry.record, selected_end);
        reading = false;
        break;
      }
      if (j >= partitions.size()) return no_output(t);
      if (t >= partitions[j].plan.endEpochMillis) {
        MIROK_TRY(finish_parity_partition(output, partitions[j], compared_in_partition));
        ++finished;
        ++j;
        while (j < partitions.size() && t >= partitions[j].plan.endEpochMillis) {
          MIROK_TRY(finish_parity_partition(output, partitions[j], 0));
          ++finished;
          ++j;
        }
        if (j >= partitions.size()) return no_output(t);
        compared_in_partition = 0;
      }
      const PartitionState& partition = partitions[j];
      if (t < partition.plan.startEpochMillis) {
        return ConverterError::verification(
            partition.workPath, fmt::format("source record {} does not match partition {}", t,
                                            partition.plan.partitionKey));
      }
      if (!output) {
        MIROK_TRY_ASSIGN(PartitionFileReader reader,
                         open_parity_output(partition.workPath, profile, source.header()));
        output.emplace(std::move(reader));
      }
      MIROK_TRY_ASSIGN(const std::optional<CsvByteRecord> written, output->next());
      if (!written) {
        return ConverterError::verification(
            partition.workPath, fmt::format("output ended before source record {}", compared + 1));
      }
      if (!same_fields(*written, entry.record.record)) {
        return ConverterError::verification(
            partition.workPath,
            fmt::format("output fields differ from source at selected record {}", compared + 1));
      }
      compared_in_partition = saturating_add(compared_in_partition, 1);
      compared = saturating_add(compared, 1);
      if (compared % kSplitParityProgressRecords == 0) report(false);
    }
    if (reading && batch.error) return std::move(*batch.error);
    if (batch.last) reading = false;
  }

  if (j < partitions.size()) {
    MIROK_TRY(finish_parity_partition(output, partitions[j], compared_in_partition));
    ++finished;
  }
  std::uint64_t recorded = 0;
  for (const PartitionState& partition : partitions)
    recorded = saturating_add(recorded, partition.recordCount);
  if (finished != partitions.size() || recorded != compared) {
    return ConverterError::verification(
        spec.outputDir,
        fmt::format("source/output parity count mismatch: compared {}, partitions {}/{}", compared,
                    finished, partitions.size()));
  }
  report(true);
  return {};
}

}  // namespace mirok::core
