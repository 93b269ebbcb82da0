// The tick pipeline: one reader thread cuts the input CSV into numbered batches of raw
// records (the CSV parsed in blocks by helpers where the limits ask for it), parser threads turn
// them into ticks and rejected rows, and the caller takes the batches back strictly in input order.
// Memory in flight is bounded by batch permits and byte limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/bounded_channel.h"
#include "compiled_profile/compiled_profile.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/csv_record_reader.h"
#include "mirok/core/error.h"
#include "mirok/core/storage_plan.h"

namespace mirok::core {

// The production run's byte limits (kPipelineRecordByteLimit, kPipelineBatchByteLimit)
// live beside the storage plan that sizes the rest of the pipeline.
// The reader thread's input buffer.
inline constexpr std::size_t kPipelineInputBufferBytes = 16'777'216;

// The first six must be greater than zero; record_byte_limit <= batch_byte_limit and
// reorder_window <= queue_capacity.
struct TickPipelineLimits {
  std::uint64_t records_per_batch = 0;
  std::uint64_t parser_threads = 0;
  std::uint64_t queue_capacity = 0;  // batches the raw and the parsed channel each hold
  std::uint64_t record_byte_limit = 0;
  std::uint64_t batch_byte_limit = 0;  // most retained bytes of one batch
  std::uint64_t reorder_window = 0;    // most batches waiting out of order
  // The input is parsed in blocks this large side by side (csv/csv_source_blocks.h) by
  // `source_block_readers` helpers (0: by the processors); 0 bytes: by the reader alone.
  std::uint64_t source_block_bytes = 0;
  std::uint64_t source_block_readers = 0;
};

// Room reserved up front in a batch's record list; larger batches grow past it.
inline constexpr std::uint64_t kMaxReservedBatchRecords = 65'536;

// Argument errors for limits the pipeline cannot run with.
Status validate_tick_pipeline_limits(const TickPipelineLimits& limits);

// The job's cancel flag: set by its owner, only read here.
using PipelineCancelFlag = std::shared_ptr<std::atomic<bool>>;

// One record read by the reader thread.
struct RawRecord {
  CsvByteRecord record;  // a view into its batch's arena
  std::uint64_t source_row = 0;
  std::uint64_t next_byte = 0;  // absolute input offset just past the record
  std::uint64_t next_row = 0;   // source_row + 1, saturating
};

// A reader error carried in input order.
struct FailedRecord {
  ConverterError error;
};

using ParsedRecord = std::variant<ParsedTick, RejectRow, FailedRecord>;

// The memory of one batch slot: it travels with the slot's permit token and is used
// again by the next batch, so a running pipeline allocates nothing per batch and holds
// at most reorder-window batches' worth of it.
struct BatchStorage {
  CsvRecordArena arena;
  LargeVector<RawRecord> raw;
  LargeVector<ParsedRecord> parsed;
};

// A batch's slot in the pipeline. Dropping it puts its token (with the storage it
// carries) back into the permit channel without waiting; when that channel is gone
// nothing happens.
class BatchPermit {
 public:
  BatchPermit() = default;
  BatchPermit(ChannelSender<BatchStorage> permits, BatchStorage spare)
      : permits_(std::move(permits)), spare_(std::move(spare)) {}
  BatchPermit(BatchPermit&&) noexcept = default;
  BatchPermit& operator=(BatchPermit&& other) noexcept {
    if (this != &other) {
      release();
      permits_ = std::move(other.permits_);
      spare_ = std::move(other.spare_);
    }
    return *this;
  }
  ~BatchPermit() { release(); }

  void release() noexcept;
  bool held() const noexcept { return permits_.valid(); }
  // The parts of the slot's storage the batch does not use at the moment.
  BatchStorage& spare() noexcept { return spare_; }

 private:
  ChannelSender<BatchStorage> permits_;
  BatchStorage spare_;
};

// A numbered batch of raw records on its way to a parser. A reader error, when present,
// is the batch's last element, after every record; nothing follows it.
struct RawBatch {
  BatchPermit permit;  // first member: released last, after the batch's memory
  CsvRecordArena arena;
  LargeVector<RawRecord> records;
  std::optional<ConverterError> error;
  std::uint64_t sequence = 0;
  std::uint64_t retained_bytes = 0;  // never more than the batch byte limit

  RawBatch() = default;
  RawBatch(RawBatch&&) noexcept = default;
  RawBatch& operator=(RawBatch&&) noexcept = default;
  ~RawBatch();  // hands its memory back to the permit's storage
};

// One converted batch: one record per element of its raw batch, in the same order. The
// records are views into `arena`: keep the batch while they are used.
struct ParsedBatch {
  BatchPermit permit;  // first member: released last, after the batch's memory
  CsvRecordArena arena;
  LargeVector<ParsedRecord> records;
  std::uint64_t sequence = 0;
  std::uint64_t retained_bytes = 0;

  ParsedBatch() = default;
  ParsedBatch(ParsedBatch&&) noexcept = default;
  ParsedBatch& operator=(ParsedBatch&&) noexcept = default;
  ~ParsedBatch();  // hands its memory back to the permit's storage
};

// Turns raw records into parsed records on one parser thread; each thread owns one.
class RecordConverter {
 public:
  virtual ~RecordConverter() = default;
  virtual ParsedRecord convert(const RawRecord& raw) = 0;
};

// Converts with one thread's compiled profile.
class CompiledProfileConverter final : public RecordConverter {
 public:
  explicit CompiledProfileConverter(CompiledProfile compiled) : compiled_(std::move(compiled)) {}
  ParsedRecord convert(const RawRecord& raw) override;

 private:
  CompiledProfile compiled_;
};

namespace detail {
struct TickPipelineState;
}

// Owned by the caller's thread. Destroying a pipeline that was not joined stops it,
// drains it and joins its threads (drop_tick_pipeline).
class TickPipeline {
 public:
  explicit TickPipeline(std::unique_ptr<detail::TickPipelineState> state);
  TickPipeline(TickPipeline&&) noexcept;
  TickPipeline& operator=(TickPipeline&&) noexcept;
  ~TickPipeline();

  detail::TickPipelineState& state() noexcept { return *state_; }

 private:
  std::unique_ptr<detail::TickPipelineState> state_;
};

// Starts the reader at `start_byte_offset` (its first record gets `first_source_row`) and
// one parser per limits.parser_threads, each with its own compiled profile.
Result<TickPipeline> start_tick_pipeline(const std::filesystem::path& input,
                                         std::uint64_t start_byte_offset,
                                         std::uint64_t first_source_row, CsvProfile profile,
                                         const ColumnIndexes& columns, std::uint32_t digits,
                                         PipelineCancelFlag cancel,
                                         const TickPipelineLimits& limits);

// The same with converters given by the caller, one per parser thread (their count is
// the parser count), for callers that parse records their own way.
Result<TickPipeline> start_tick_pipeline_with_converters(
    const std::filesystem::path& input, std::uint64_t start_byte_offset,
    std::uint64_t first_source_row, char delimiter, PipelineCancelFlag cancel,
    const TickPipelineLimits& limits, std::vector<std::unique_ptr<RecordConverter>> converters);

// The next batch in input order; std::nullopt once the reader has reached the real end
// of the input (the threads are joined then). Cancelled when the cancel flag is set
// while waiting; Batch errors for a gap, a duplicate, an exceeded reorder window, a
// worker that panicked or a reader that stopped before the end. After an error the
// caller only finishes or drops the pipeline.
Result<std::optional<ParsedBatch>> receive_ordered_batch(TickPipeline& pipeline);

// Stops the threads, discards what is in flight and joins them.
Status finish_tick_pipeline(TickPipeline& pipeline);

// What destroying an unfinished pipeline does: stop, drain, join ignoring panics.
void drop_tick_pipeline(TickPipeline& pipeline);

// Waits for the reader and the parsers in order; only the first call does anything.
// Batch "tick pipeline worker panicked" when one of them ended by panicking.
Status join_pipeline_workers(TickPipeline& pipeline);

}  // namespace mirok::core
