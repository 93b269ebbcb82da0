// The tick pipeline's start, its reader and parser threads, the ordered receive and the
// ways it ends (finish, drop, join).
#include "tick_pipeline/tick_pipeline.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/saturating.h"
#include "mirok/core/platform.h"
#include "tick_pipeline/tick_source_blocks.h"

namespace mirok::core {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Every blocking wait is cut into slices this long so that a set flag is seen promptly.
constexpr auto kWaitSlice = 50ms;
constexpr auto kFinishDrainTimeout = 20ms;
constexpr auto kDropDrainTimeout = 10ms;

constexpr const char* kReaderThreadName = "mirok-csv-reader";
constexpr const char* kParserThreadPrefix = "mirok-csv-parser-";
constexpr const char* kWorkerPanicked = "tick pipeline worker panicked";
constexpr const char* kStoppedBeforeEnd =
    "tick pipeline reader stopped before the end of the input";

}  // namespace

namespace detail {

// The flags every thread of one pipeline shares.
struct PipelineShared {
  std::atomic<bool> stop{false};             // set only by the pipeline itself
  std::atomic<bool> worker_panicked{false};  // some worker ended by an exception
  std::atomic<bool> input_complete{false};   // the reader delivered the whole input
};

struct PipelineWorker {
  platform::NamedThread thread;
  std::shared_ptr<std::atomic<bool>> panicked;
};

struct TickPipelineState {
  ChannelReceiver<ParsedBatch> parsed;
  std::vector<PipelineWorker> workers;  // the reader first, then the parsers by index
  std::shared_ptr<PipelineShared> shared;
  PipelineCancelFlag cancel;
  std::map<std::uint64_t, ParsedBatch> reorder;
  std::uint64_t pending_bytes = 0;
  std::uint64_t max_buffered_batches = 0;
  std::uint64_t max_buffered_bytes = 0;
  std::uint64_t next_sequence = 0;
  bool joined = false;
};

}  // namespace detail

using detail::PipelineShared;
using detail::TickPipelineState;

// ---------------------------------------------------------------------------------------
// Limits, permits, converters

Status validate_tick_pipeline_limits(const TickPipelineLimits& l) {
  if (l.records_per_batch == 0 || l.parser_threads == 0 || l.queue_capacity == 0 ||
      l.record_byte_limit == 0 || l.batch_byte_limit == 0 || l.reorder_window == 0) {
    return ConverterError::argument(
        "tick pipeline dimensions and byte limits must be greater than zero");
  }
  if (l.record_byte_limit > l.batch_byte_limit) {
    return ConverterError::argument(
        "tick pipeline record byte limit cannot exceed batch byte limit");
  }
  if (l.reorder_window > l.queue_capacity) {
    return ConverterError::argument(
        "tick pipeline reorder window cannot exceed parsed queue capacity");
  }
  return {};
}

void BatchPermit::release() noexcept {
  if (!permits_.valid()) return;
  // A full or closed permit channel needs nothing back; the storage is freed then.
  (void)permits_.try_send(spare_);
  permits_.reset();
  spare_ = BatchStorage();
}

RawBatch::~RawBatch() {
  if (!permit.held()) return;
  records.clear();
  arena.clear();
  permit.spare().raw = std::move(records);
  permit.spare().arena = std::move(arena);
}

ParsedBatch::~ParsedBatch() {
  if (!permit.held()) return;
  // Handed back as they are: the reader and the parser clear them for their next batch,
  // so the thread that consumed the batch pays nothing per record for it.
  permit.spare().parsed = std::move(records);
  permit.spare().arena = std::move(arena);
}

ParsedRecord CompiledProfileConverter::convert(const RawRecord& raw) {
  RecordOutcome outcome = convert_record(
      compiled_, raw.record, RecordPosition{raw.source_row, raw.next_byte, raw.next_row});
  if (auto* tick = std::get_if<ParsedTick>(&outcome)) return ParsedRecord(std::move(*tick));
  return ParsedRecord(std::move(std::get<RejectRow>(outcome)));
}

TickPipeline::TickPipeline(std::unique_ptr<TickPipelineState> state) : state_(std::move(state)) {}
TickPipeline::TickPipeline(TickPipeline&&) noexcept = default;
TickPipeline& TickPipeline::operator=(TickPipeline&& other) noexcept {
  if (this != &other) {
    if (state_) drop_tick_pipeline(*this);
    state_ = std::move(other.state_);
  }
  return *this;
}
TickPipeline::~TickPipeline() {
  if (state_) drop_tick_pipeline(*this);
}

// ---------------------------------------------------------------------------------------
// Reader thread

namespace {

struct ReaderArgs {
  std::unique_ptr<CsvByteSource> input;  // positioned at the start offset
  std::filesystem::path path;            // the same input, for block readers
  std::uint64_t input_size = 0;
  char delimiter = ',';
  std::uint64_t start_byte_offset = 0;
  std::uint64_t first_source_row = 0;
  std::uint64_t records_per_batch = 0;
  std::uint64_t record_byte_limit = 0;
  std::uint64_t batch_byte_limit = 0;
  TickPipelineLimits limits;
  ChannelSender<RawBatch> raw;
  ChannelSender<BatchStorage> permit_sender;
  ChannelReceiver<BatchStorage> permit_receiver;
  std::shared_ptr<PipelineShared> shared;
  PipelineCancelFlag cancel;
};

struct ParserArgs {
  std::unique_ptr<RecordConverter> converter;
  ChannelReceiver<RawBatch> raw;
  ChannelSender<ParsedBatch> parsed;
  std::shared_ptr<PipelineShared> shared;
};

bool flag_set(const std::atomic<bool>& flag) noexcept {
  return flag.load(std::memory_order_acquire);
}

// Waits for a free batch slot and gives `batch` its permit and storage. The slot is taken
// when the batch gets its first element, so a batch being filled counts against the
// window too. False when the reader must end.
bool take_batch_permit(ReaderArgs& a, RawBatch& batch) {
  const PipelineShared& shared = *a.shared;
  std::optional<BatchStorage> token;
  for (;;) {
    if (flag_set(shared.stop) || flag_set(*a.cancel)) return false;
    ChannelStatus got = a.permit_receiver.receive_for(token, kWaitSlice);
    if (got == ChannelStatus::Ok) break;
    if (got == ChannelStatus::Disconnected) return false;
    // With every parser gone no permit may ever come back.
    if (!a.raw.has_receivers()) return false;
  }
  batch.arena = std::move(token->arena);
  batch.arena.clear();
  batch.records = std::move(token->raw);
  if (batch.records.capacity() == 0) {
    batch.records.reserve(
        static_cast<std::size_t>(std::min(a.records_per_batch, kMaxReservedBatchRecords)));
  }
  batch.permit = BatchPermit(a.permit_sender, std::move(*token));
  return !flag_set(shared.stop);
}

// Answers true when the batch went onto the raw channel; otherwise the batch is dropped.
bool send_raw_batch(ReaderArgs& a, RawBatch batch) {
  const PipelineShared& shared = *a.shared;
  if (!batch.permit.held() && !take_batch_permit(a, batch)) return false;
  for (;;) {
    if (flag_set(*a.cancel)) return false;
    ChannelStatus sent = a.raw.send_for(batch, kWaitSlice);
    if (sent == ChannelStatus::Ok) return true;
    if (sent == ChannelStatus::Disconnected) return false;
    if (flag_set(shared.stop)) return false;
  }
}

// Where the reader stands: the next record's offset and row, the next batch's number.
struct ReaderPosition {
  std::uint64_t byte = 0;
  std::uint64_t row = 0;
  std::uint64_t sequence = 0;
};

// Reads in order from `at` with one reader, as the whole input is read when it is not
// read in blocks.
void read_in_order(ReaderArgs& a, ReaderPosition at) {
  std::unique_ptr<CsvByteSource> input = std::move(a.input);
  if (at.byte != a.start_byte_offset) {
    auto reopened = FileByteSource::open(a.path, at.byte);
    if (!reopened) {
      RawBatch batch;
      batch.sequence = at.sequence;
      batch.error = std::move(reopened).error();
      (void)send_raw_batch(a, std::move(batch));
      return;
    }
    input = std::move(reopened).value();
  }
  BoundedCsvRecordReader reader(std::move(input), kPipelineInputBufferBytes, a.delimiter,
                                a.record_byte_limit, at.byte - a.start_byte_offset);
  RawBatch batch;
  batch.sequence = at.sequence;
  std::uint64_t batch_bytes = 0;
  std::uint64_t row = at.row;
  // Sends the batch with its error as the last element; the reader ends after it.
  auto send_with_error = [&](ConverterError error) {
    batch.error = std::move(error);
    batch.retained_bytes = batch_bytes;
    (void)send_raw_batch(a, std::move(batch));
  };

  for (;;) {
    if (flag_set(a.shared->stop) || flag_set(*a.cancel)) return;
    auto read = read_bounded_csv_record_view(reader);
    if (!read.ok()) {
      ConverterError error = std::move(read).error();
      if (auto* data = error.get<ConverterError::Data>()) data->row = row;
      return send_with_error(std::move(error));
    }
    if (!read->has_value()) {
      if (!batch.records.empty()) {
        batch.retained_bytes = batch_bytes;
        if (!send_raw_batch(a, std::move(batch))) return;
      }
      // Only now has the caller been given everything up to the real end.
      a.shared->input_complete.store(true, std::memory_order_release);
      return;
    }
    const CsvRecordRead& record = **read;
    const std::uint64_t retained = record.retained_bytes;
    if (retained > a.batch_byte_limit) {
      return send_with_error(ConverterError::data(
          row, "record_memory_budget",
          fmt::format("CSV record retains about {} bytes in memory, batch limit is {}", retained,
                      a.batch_byte_limit)));
    }
    if (!batch.records.empty() && saturating_add(batch_bytes, retained) > a.batch_byte_limit) {
      batch.retained_bytes = batch_bytes;
      const std::uint64_t sequence = batch.sequence;
      if (!send_raw_batch(a, std::move(batch))) return;
      batch = RawBatch();
      batch.sequence = saturating_add(sequence, 1);
      batch_bytes = 0;
    }
    const std::uint64_t consumed = reader.consumed();
    if (consumed > kU64Max - a.start_byte_offset) {
      return send_with_error(ConverterError::overflow("CSV reader byte position"));
    }
    if (!batch.permit.held() && !take_batch_permit(a, batch)) return;
    const std::uint64_t next_row = saturating_add(row, 1);
    batch.records.push_back(RawRecord{batch.arena.append(record.record), row,
                                      a.start_byte_offset + consumed, next_row});
    row = next_row;
    batch_bytes = saturating_add(batch_bytes, retained);
    if (batch.records.size() >= a.records_per_batch) {
      batch.retained_bytes = batch_bytes;
      const std::uint64_t sequence = batch.sequence;
      if (!send_raw_batch(a, std::move(batch))) return;
      batch = RawBatch();
      batch.sequence = saturating_add(sequence, 1);
      batch_bytes = 0;
    }
  }
}

// Hands the input's blocks on as they come in order, each of its batches numbered and
// its rows counted on. Answers where reading in order must go on, or nothing when the
// reader is done (the end of the input, or a stop).
std::optional<ReaderPosition> read_in_blocks(ReaderArgs& a) {
  ReaderPosition at{a.start_byte_offset, a.first_source_row, 0};
  TickBlockParser parser(a.path, a.delimiter, a.limits);
  CsvSourceBlocks blocks(a.path, a.start_byte_offset, a.input_size, a.limits.source_block_bytes,
                         static_cast<unsigned>(a.limits.source_block_readers), parser);
  std::unique_ptr<CsvSourceBlock> held;
  while (blocks.running()) {
    if (flag_set(a.shared->stop) || flag_set(*a.cancel)) return std::nullopt;
    held = blocks.next(std::move(held));
    if (!held) {
      at.byte = blocks.position();
      return at;
    }
    auto& block = static_cast<TickSourceBlock&>(*held);
    // Only the first block can fail here: its error is given by the reader in order.
    if (block.failed) return at;
    const std::uint64_t first_row = at.row;
    for (std::size_t i = 0; i < block.used; ++i) {
      TickSourceBlock::Chunk& chunk = block.chunks[i];
      if (chunk.records.empty()) continue;
      for (RawRecord& record : chunk.records) {
        record.source_row = saturating_add(first_row, record.source_row);
        record.next_row = saturating_add(record.source_row, 1);
      }
      at.row = chunk.records.back().next_row;
      RawBatch batch;
      if (!take_batch_permit(a, batch)) return std::nullopt;
      // The batch takes the chunk's records; the chunk keeps the slot's storage.
      std::swap(batch.arena, chunk.arena);
      std::swap(batch.records, chunk.records);
      batch.retained_bytes = chunk.retained_bytes;
      batch.sequence = at.sequence;
      at.sequence = saturating_add(at.sequence, 1);
      if (!send_raw_batch(a, std::move(batch))) return std::nullopt;
    }
    at.byte = block.stopped;
    if (block.last) {
      a.shared->input_complete.store(true, std::memory_order_release);
      return std::nullopt;
    }
  }
  return at;
}

void reader_worker_main(ReaderArgs& a) {
  ReaderPosition at{a.start_byte_offset, a.first_source_row, 0};
  if (a.limits.source_block_bytes > 0) {
    std::optional<ReaderPosition> in_order = read_in_blocks(a);
    if (!in_order) return;
    at = *in_order;
  }
  read_in_order(a, at);
}

// ---------------------------------------------------------------------------------------
// Parser threads

void parser_worker_main(ParserArgs& a) {
  const PipelineShared& shared = *a.shared;
  while (!flag_set(shared.stop)) {
    std::optional<RawBatch> received;
    ChannelStatus got = a.raw.receive_for(received, kWaitSlice);
    if (got == ChannelStatus::Timeout) continue;
    if (got == ChannelStatus::Disconnected) return;
    RawBatch& raw = *received;

    std::optional<ParsedBatch> parsed(std::in_place);
    parsed->records = std::move(raw.permit.spare().parsed);
    parsed->records.clear();
    parsed->records.reserve(raw.records.size() + (raw.error ? 1 : 0));
    for (const RawRecord& record : raw.records) {
      parsed->records.push_back(a.converter->convert(record));
    }
    if (raw.error) parsed->records.emplace_back(FailedRecord{std::move(*raw.error)});
    parsed->sequence = raw.sequence;
    parsed->retained_bytes = raw.retained_bytes;
    raw.records.clear();
    raw.permit.spare().raw = std::move(raw.records);
    parsed->arena = std::move(raw.arena);
    parsed->permit = std::move(raw.permit);
    received.reset();

    for (;;) {
      if (flag_set(shared.stop)) return;
      ChannelStatus sent = a.parsed.send_for(*parsed, kWaitSlice);
      if (sent == ChannelStatus::Ok) break;
      if (sent == ChannelStatus::Disconnected) return;
    }
  }
}

// Runs a worker body; an exception ends the worker as panicked and stops the pipeline,
// so a failed parser cannot leave the caller waiting on a gap it will never see filled.
// The worker's channel ends are released only after the flags are set.
template <class Args>
std::function<void()> guarded_worker(std::shared_ptr<Args> args, void (*body)(Args&),
                                     std::shared_ptr<std::atomic<bool>> panicked) {
  return [args, body, panicked]() mutable {
    std::shared_ptr<PipelineShared> shared = args->shared;
    try {
      body(*args);
    } catch (...) {
      panicked->store(true, std::memory_order_release);
      shared->worker_panicked.store(true, std::memory_order_release);
      shared->stop.store(true, std::memory_order_release);
    }
    args.reset();
  };
}

std::string spawn_error_text(const ConverterError& error) {
  if (const auto* io = error.get<ConverterError::Io>()) return io->source.text;
  return error.message();
}

// ---------------------------------------------------------------------------------------
// Start

Result<TickPipeline> start_with_source(const std::filesystem::path& path,
                                       std::unique_ptr<CsvByteSource> input,
                                       std::uint64_t start_byte_offset,
                                       std::uint64_t first_source_row, char delimiter,
                                       PipelineCancelFlag cancel, const TickPipelineLimits& limits,
                                       std::vector<std::unique_ptr<RecordConverter>> converters) {
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  auto queue = static_cast<std::size_t>(limits.queue_capacity);
  auto window = static_cast<std::size_t>(limits.reorder_window);
  BoundedChannel<RawBatch> raw = make_bounded_channel<RawBatch>(queue);
  BoundedChannel<ParsedBatch> parsed = make_bounded_channel<ParsedBatch>(queue);
  BoundedChannel<BatchStorage> permits = make_bounded_channel<BatchStorage>(window);
  for (std::size_t i = 0; i < window; ++i) {
    BatchStorage token;  // its memory is allocated by the first batch that uses it
    if (permits.sender.try_send(token) != ChannelStatus::Ok) {
      return ConverterError::batch("initialize pipeline permits");
    }
  }
  auto shared = std::make_shared<PipelineShared>();

  auto state = std::make_unique<TickPipelineState>();
  state->shared = shared;
  state->cancel = cancel;
  state->max_buffered_batches = limits.reorder_window;
  state->max_buffered_bytes = limits.batch_byte_limit > kU64Max / limits.reorder_window
                                  ? kU64Max
                                  : limits.batch_byte_limit * limits.reorder_window;
  // Threads that did start are stopped and joined when `state` goes out of scope.
  auto stop_started = [&] { shared->stop.store(true, std::memory_order_release); };

  auto reader_args = std::make_shared<ReaderArgs>();
  reader_args->input = std::move(input);
  reader_args->path = path;
  {
    // Without a size the input is read in order.
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    reader_args->input_size = ec ? 0 : static_cast<std::uint64_t>(size);
  }
  reader_args->limits = limits;
  reader_args->delimiter = delimiter;
  reader_args->start_byte_offset = start_byte_offset;
  reader_args->first_source_row = first_source_row;
  reader_args->records_per_batch = limits.records_per_batch;
  reader_args->record_byte_limit = limits.record_byte_limit;
  reader_args->batch_byte_limit = limits.batch_byte_limit;
  reader_args->raw = raw.sender;
  reader_args->permit_sender = permits.sender;
  reader_args->permit_receiver = permits.receiver;
  reader_args->shared = shared;
  reader_args->cancel = cancel;
  {
    auto panicked = std::make_shared<std::atomic<bool>>(false);
    auto thread = platform::NamedThread::spawn(
        kReaderThreadName, 0,
        guarded_worker(std::move(reader_args), &reader_worker_main, panicked));
    if (!thread.ok()) {
      return ConverterError::batch(
          fmt::format("spawn CSV reader: {}", spawn_error_text(thread.error())));
    }
    state->workers.push_back({std::move(thread).value(), panicked});
  }

  for (std::size_t i = 0; i < converters.size(); ++i) {
    auto args = std::make_shared<ParserArgs>();
    args->converter = std::move(converters[i]);
    args->raw = raw.receiver;
    args->parsed = parsed.sender;
    args->shared = shared;
    auto panicked = std::make_shared<std::atomic<bool>>(false);
    auto thread = platform::NamedThread::spawn(
        fmt::format("{}{}", kParserThreadPrefix, i), 0,
        guarded_worker(std::move(args), &parser_worker_main, panicked));
    if (!thread.ok()) {
      stop_started();
      state->joined = true;  // ~NamedThread joins the stopped threads
      return ConverterError::batch(
          fmt::format("spawn CSV parser: {}", spawn_error_text(thread.error())));
    }
    state->workers.push_back({std::move(thread).value(), panicked});
  }

  // Only the threads keep the other channel ends.
  state->parsed = std::move(parsed.receiver);
  return TickPipeline(std::move(state));
}

}  // namespace

Result<TickPipeline> start_tick_pipeline_with_converters(
    const std::filesystem::path& input, std::uint64_t start_byte_offset,
    std::uint64_t first_source_row, char delimiter, PipelineCancelFlag cancel,
    const TickPipelineLimits& limits, std::vector<std::unique_ptr<RecordConverter>> converters) {
  MIROK_TRY(validate_tick_pipeline_limits(limits));
  if (converters.size() != limits.parser_threads) {
    return ConverterError::argument("tick pipeline needs one record converter per parser thread");
  }
  MIROK_TRY_ASSIGN(auto source, FileByteSource::open(input, start_byte_offset));
  return start_with_source(input, std::move(source), start_byte_offset, first_source_row, delimiter,
                           std::move(cancel), limits, std::move(converters));
}

Result<TickPipeline> start_tick_pipeline(const std::filesystem::path& input,
                                         std::uint64_t start_byte_offset,
                                         std::uint64_t first_source_row, CsvProfile profile,
                                         const ColumnIndexes& columns, std::uint32_t digits,
                                         PipelineCancelFlag cancel,
                                         const TickPipelineLimits& limits) {
  MIROK_TRY(validate_tick_pipeline_limits(limits));
  if (profile.delimiter.empty()) return ConverterError::profile("delimiter must be one ASCII byte");
  MIROK_TRY_ASSIGN(auto source, FileByteSource::open(input, start_byte_offset));
  MIROK_TRY_ASSIGN(std::vector<CompiledProfile> compiled,
                   compile_csv_profile(profile, columns, digits,
                                       static_cast<std::size_t>(limits.parser_threads)));
  std::vector<std::unique_ptr<RecordConverter>> converters;
  converters.reserve(compiled.size());
  for (CompiledProfile& one : compiled) {
    converters.push_back(std::make_unique<CompiledProfileConverter>(std::move(one)));
  }
  return start_with_source(input, std::move(source), start_byte_offset, first_source_row,
                           profile.delimiter[0], std::move(cancel), limits, std::move(converters));
}

// ---------------------------------------------------------------------------------------
// Ordered receive

Result<std::optional<ParsedBatch>> receive_ordered_batch(TickPipeline& pipeline) {
  TickPipelineState& s = pipeline.state();
  if (s.joined) {
    // The threads have ended: after the end of the input the end is answered again.
    if (s.shared->input_complete.load(std::memory_order_acquire) && s.reorder.empty()) {
      return std::optional<ParsedBatch>();
    }
    return ConverterError::batch(kStoppedBeforeEnd);
  }
  if (auto it = s.reorder.find(s.next_sequence); it != s.reorder.end()) {
    std::optional<ParsedBatch> batch(std::move(it->second));
    s.reorder.erase(it);
    s.pending_bytes -= std::min(s.pending_bytes, batch->retained_bytes);
    s.next_sequence = saturating_add(s.next_sequence, 1);
    return batch;
  }
  auto worker_panicked = [&s]() -> std::optional<ConverterError> {
    if (!s.shared->worker_panicked.load(std::memory_order_acquire)) return std::nullopt;
    s.shared->stop.store(true, std::memory_order_release);
    return ConverterError::batch(kWorkerPanicked);
  };
  for (;;) {
    if (s.cancel->load(std::memory_order_acquire)) return ConverterError::cancelled();
    if (auto panic = worker_panicked()) return *std::move(panic);
    std::optional<ParsedBatch> received;
    ChannelStatus got = s.parsed.receive_for(received, kWaitSlice);
    if (got == ChannelStatus::Timeout) continue;
    if (got == ChannelStatus::Disconnected) {
      if (auto panic = worker_panicked()) return *std::move(panic);
      if (!s.reorder.empty()) {
        return ConverterError::batch(
            fmt::format("parsed batch sequence {} is missing", s.next_sequence));
      }
      MIROK_TRY(join_pipeline_workers(pipeline));
      // A reader that stopped early (the cancel flag) is no end of the input: a truncated
      // input must never look complete.
      if (!s.shared->input_complete.load(std::memory_order_acquire)) {
        if (s.cancel->load(std::memory_order_acquire)) return ConverterError::cancelled();
        return ConverterError::batch(kStoppedBeforeEnd);
      }
      return std::optional<ParsedBatch>();
    }
    ParsedBatch& batch = *received;
    if (batch.sequence == s.next_sequence) {
      s.next_sequence = saturating_add(s.next_sequence, 1);
      return received;
    }
    if (batch.sequence < s.next_sequence) {
      const std::uint64_t sequence = batch.sequence;
      received.reset();
      return ConverterError::batch(fmt::format(
          "unexpected parsed batch sequence {} while waiting for {}", sequence, s.next_sequence));
    }
    const std::uint64_t count = saturating_add(s.reorder.size(), 1);
    const std::uint64_t bytes = saturating_add(s.pending_bytes, batch.retained_bytes);
    if (count > s.max_buffered_batches || bytes > s.max_buffered_bytes) {
      s.shared->stop.store(true, std::memory_order_release);
      received.reset();
      return ConverterError::batch(fmt::format(
          "parsed batch reorder window exceeded while waiting for sequence {}: {} batches / {} "
          "bytes (limits {} / {})",
          s.next_sequence, count, bytes, s.max_buffered_batches, s.max_buffered_bytes));
    }
    const std::uint64_t sequence = batch.sequence;
    auto [it, inserted] = s.reorder.try_emplace(sequence);
    if (!inserted) {
      // Both copies go: the one already buffered and this one.
      ParsedBatch earlier = std::move(it->second);
      s.reorder.erase(it);
      s.pending_bytes -= std::min(s.pending_bytes, earlier.retained_bytes);
      return ConverterError::batch("duplicate parsed batch sequence");
    }
    it->second = std::move(batch);
    s.pending_bytes = bytes;
  }
}

// ---------------------------------------------------------------------------------------
// Finish, drop, join

namespace {

template <class Rep, class Period>
void drain_parsed(TickPipelineState& s, std::chrono::duration<Rep, Period> timeout) {
  for (;;) {
    std::optional<ParsedBatch> dropped;
    if (s.parsed.receive_for(dropped, timeout) != ChannelStatus::Ok) return;
  }
}

}  // namespace

Status join_pipeline_workers(TickPipeline& pipeline) {
  TickPipelineState& s = pipeline.state();
  if (s.joined) return {};
  s.joined = true;
  // Every worker is waited for, also after one that panicked: with the stop flag set
  // (or the channels closed) they all end within one wait slice.
  bool panicked = false;
  for (detail::PipelineWorker& worker : s.workers) {
    worker.thread.join();
    panicked = panicked || worker.panicked->load(std::memory_order_acquire);
  }
  if (panicked) return ConverterError::batch(kWorkerPanicked);
  return {};
}

Status finish_tick_pipeline(TickPipeline& pipeline) {
  TickPipelineState& s = pipeline.state();
  s.shared->stop.store(true, std::memory_order_release);
  if (!s.joined) drain_parsed(s, kFinishDrainTimeout);
  s.reorder.clear();
  s.pending_bytes = 0;
  return join_pipeline_workers(pipeline);
}

void drop_tick_pipeline(TickPipeline& pipeline) {
  TickPipelineState& s = pipeline.state();
  if (s.joined) return;
  s.shared->stop.store(true, std::memory_order_release);
  drain_parsed(s, kDropDrainTimeout);
  (void)join_pipeline_workers(pipeline);  // a panic changes nothing for a dropped pipeline
}

}  // namespace mirok::core
