#include "csv_split/split_parity.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "csv_split/partition_file_reader.h"
#include "csv_split/split_source_reader.h"
#include "mirok/core/platform.h"
#include "mirok/core/bounded_channel.h"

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

Status finish_parity_partition(std::optional<PartitionFileReader>& slot, const PartitionState& partition,
                               std::uint64_t matched) {
  std::optional<PartitionFileReader> reader = std::move(slot);
  slot.reset();
  if (!reader) return ConverterError::verification(partition.workPath, "split parity reader was not opened");
  if (matched != partition.recordCount) {
    return ConverterError::verification(
        partition.workPath,
        fmt::format("split parity record count mismatch: {} != {}", matched, partition.recordCount));
  }
  MIROK_TRY_ASSIGN(const std::optional<CsvByteRecord> extra, reader->next());
  if (extra) {
    return ConverterError::verification(partition.workPath,
                                        "output contains records that are absent from the source selection");
  }
  return {};
}

constexpr std::size_t kParityBatchRecords = 4096;
constexpr std::size_t kParityBatchesInFlight = 4;

struct SelectedSourceRecord {
  CsvByteRecord record;
  std::int64_t timestamp = 0;
};

// Selected source records in file order, read ahead on a helper thread: the source and
// the partition files are then parsed at the same time. A batch's error comes after its
// records, where reading the source stopped.
struct SourceBatch {
  CsvRecordArena arena;
  std::optional<CsvByteRecord> header;  // first batch only
  std::vector<SelectedSourceRecord> records;
  std::uint64_t position = 0;  // next unread source byte after the batch
  std::uint64_t size = 0;      // of the source
  std::optional<ConverterError> error;
  bool last = false;
};

class SourceReadAhead {
 public:
  SourceReadAhead(const CsvSplitSpec& spec, std::int64_t start, std::int64_t end, const CsvProfile& profile,
                  const std::atomic<bool>& cancel)
      : spec_(spec), start_(start), end_(end), profile_(profile), cancel_(cancel) {
    auto channel = make_bounded_channel<SourceBatch>(kParityBatchesInFlight);
    receiver_ = std::move(channel.receiver);
    auto thread = platform::NamedThread::spawn(
        "mirok-split-parity", 0, [this, sender = std::move(channel.sender)]() mutable { produce(sender); },
        [](std::string) {});
    if (thread) {
      thread_ = std::move(thread).value();
    } else {
      start_error_ = std::move(thread).error();
    }
  }
  ~SourceReadAhead() {
    receiver_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // The next batch; a helper that ended without its last batch is an error.
  Result<SourceBatch> next() {
    if (start_error_) return *start_error_;
    std::optional<SourceBatch> batch;
    for (;;) {
      const ChannelStatus status = receiver_.receive_for(batch, std::chrono::milliseconds(100));
      if (status == ChannelStatus::Ok) return std::move(*batch);
      if (status == ChannelStatus::Disconnected) {
        return ConverterError::verification(spec_.input, "split parity source reader stopped");
      }
    }
  }

 private:
  void produce(ChannelSender<SourceBatch>& sender) {
    auto opened = open_split_source(spec_.input, profile_);
    SourceBatch batch;
    if (!opened) {
      batch.error = std::move(opened).error();
      send(sender, batch);
      return;
    }
    SplitSourceReader& source = *opened;
    batch.header = batch.arena.append(source.header());
    const bool stop_at_end = spec_.mode == CsvSplitMode::TimeRange;
    for (;;) {
      auto next = next_split_record(source);
      batch.position = source.next_input_byte();
      batch.size = source.source_size();
      if (!next) {
        batch.error = std::move(next).error();
      } else if (!*next) {
        batch.last = true;
      } else if (cancel_.load(std::memory_order_relaxed)) {
        batch.error = ConverterError::cancelled();
      } else if ((*next)->timestamp >= end_) {
        if (stop_at_end) {
          batch.last = true;
        } else {
          batch.error = record_past_selection_error(**next, end_);
        }
      } else if ((*next)->timestamp >= start_) {
        batch.records.push_back({batch.arena.append((*next)->record), (*next)->timestamp});
        if (batch.records.size() < kParityBatchRecords) continue;
      } else {
        continue;
      }
      const bool done = batch.last || batch.error;
      if (!send(sender, batch) || done) return;
      batch = SourceBatch{};
    }
  }

  // False once the reading side is gone.
  static bool send(ChannelSender<SourceBatch>& sender, SourceBatch& batch) {
    for (;;) {
      const ChannelStatus status = sender.send_for(batch, std::chrono::milliseconds(100));
      if (status == ChannelStatus::Ok) return true;
      if (status == ChannelStatus::Disconnected) return false;
    }
  }

  const CsvSplitSpec& spec_;
  std::int64_t start_;
  std::int64_t end_;
  const CsvProfile& profile_;
  const std::atomic<bool>& cancel_;
  ChannelReceiver<SourceBatch> receiver_;
  platform::NamedThread thread_;
  std::optional<ConverterError> start_error_;
};

}  // namespace

Status check_csv_split_parity(const CsvSplitSpec& spec, std::int64_t selected_start,
                              std::int64_t selected_end, const CsvProfile& profile,
                              const std::vector<PartitionState>& partitions,
                              const std::atomic<bool>& cancel, const SplitProgressContext& progress) {
  SourceReadAhead source(spec, selected_start, selected_end, profile, cancel);
  MIROK_TRY_ASSIGN(SourceBatch batch, source.next());
  CsvRecordArena header_arena;
  std::optional<CsvByteRecord> header;
  if (batch.header) header = header_arena.append(*batch.header);
  std::optional<PartitionFileReader> output;
  std::size_t j = 0;
  std::uint64_t compared = 0;
  std::uint64_t compared_in_partition = 0;
  std::size_t finished = 0;

  auto report = [&](bool done) {
    CsvSplitProgress p;
    p.stage = CsvSplitStage::Verifying;
    p.bytesRead = saturating_add(progress.output_bytes, std::min(batch.position, batch.size));
    p.totalBytes = progress.total_bytes;
    p.completedPartitions = done ? partitions.size() : j;
    p.totalPartitions = progress.partitions;
    if (!done && j < partitions.size()) p.currentOutput = partitions[j].plan.path;
    progress.report(std::move(p));
  };
  auto no_output = [&](std::int64_t t) {
    return ConverterError::verification(spec.outputDir,
                                        fmt::format("source record {} has no matching split output", t));
  };

  for (;;) {
    for (const SelectedSourceRecord& selected : batch.records) {
      const std::int64_t t = selected.timestamp;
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
            partition.workPath,
            fmt::format("source record {} does not match partition {}", t, partition.plan.partitionKey));
      }
      if (!output) {
        MIROK_TRY_ASSIGN(PartitionFileReader opened, open_parity_output(partition.workPath, profile, *header));
        output.emplace(std::move(opened));
      }
      MIROK_TRY_ASSIGN(const std::optional<CsvByteRecord> written, output->next());
      if (!written) {
        return ConverterError::verification(partition.workPath,
                                            fmt::format("output ended before source record {}", compared + 1));
      }
      if (!same_fields(*written, selected.record)) {
        return ConverterError::verification(
            partition.workPath, fmt::format("output fields differ from source at selected record {}", compared + 1));
      }
      compared_in_partition = saturating_add(compared_in_partition, 1);
      compared = saturating_add(compared, 1);
      if (compared % kSplitParityProgressRecords == 0) report(false);
    }
    if (batch.error) return std::move(*batch.error);
    if (batch.last) break;
    MIROK_TRY_ASSIGN(batch, source.next());
  }

  if (j < partitions.size()) {
    MIROK_TRY(finish_parity_partition(output, partitions[j], compared_in_partition));
    ++finished;
  }
  std::uint64_t recorded = 0;
  for (const PartitionState& partition : partitions) recorded = saturating_add(recorded, partition.recordCount);
  if (finished != partitions.size() || recorded != compared) {
    return ConverterError::verification(
        spec.outputDir, fmt::format("source/output parity count mismatch: compared {}, partitions {}/{}",
                                    compared, finished, partitions.size()));
  }
  report(true);
  return {};
}

}  // namespace mirok::core
