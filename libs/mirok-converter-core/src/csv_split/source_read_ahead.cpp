/*
 * Moves records from the split reader to the caller in batches of copies, filled by one helper
 * thread. The constructor takes what the getters report from the reader before the helper starts,
 * because from then on the helper advances that reader. produce() fills a batch and send_batch()
 * offers it until the receiver takes it or is gone, while next() waits at the other end. An error
 * or the end of the source travels inside the final batch, behind the records read before it.
 */
#include "csv_split/source_read_ahead.h"

#include <chrono>
#include <utility>

namespace mirok::core {
namespace {

constexpr std::size_t kBatchRecords = 4096;
constexpr std::size_t kBatchesInFlight = 4;
// Waits are sliced so that a side that went away is noticed promptly.
constexpr std::chrono::milliseconds kReadAheadWaitSlice{100};

// False once the reading side is gone.
bool send_batch(ChannelSender<SourceRecordBatch>& sender, SourceRecordBatch& batch) {
  // A timed-out send is retried with the same batch, so a slow caller holds the helper back
  // without losing records.
  for (;;) {
    const ChannelStatus status = sender.send_for(batch, kReadAheadWaitSlice);
    if (status == ChannelStatus::Ok) return true;
    if (status == ChannelStatus::Disconnected) return false;
  }
}

}  // namespace

SourceReadAhead::SourceReadAhead(SplitSourceReader reader)
    : reader_(std::make_unique<SplitSourceReader>(std::move(reader))),
      header_(reader_->header()),
      terminator_(reader_->line_terminator()),
      size_(reader_->source_size()),
      start_byte_(reader_->next_input_byte()),
      start_records_(reader_->records_read()),
      start_previous_(reader_->previous_timestamp()) {
  auto channel = make_bounded_channel<SourceRecordBatch>(kBatchesInFlight);
  receiver_ = std::move(channel.receiver);
  auto thread = platform::NamedThread::spawn(
      "mirok-split-source", 0,
      [this, sender = std::move(channel.sender)]() mutable { produce(sender); },
      [](std::string) {});
  if (thread) {
    thread_ = std::move(thread).value();
  } else {
    start_error_ = std::move(thread).error();
  }
}

SourceReadAhead::~SourceReadAhead() {
  // The receiver goes first: a helper waiting on a full channel then sees Disconnected and
  // returns. Joining before that could wait forever.
  receiver_.reset();
  if (thread_.joinable()) thread_.join();
}

Result<SourceRecordBatch> SourceReadAhead::next() {
  // If the helper never started, each call returns the same start error.
  if (start_error_) return *start_error_;
  std::optional<SourceRecordBatch> batch;
  for (;;) {
    const ChannelStatus status = receiver_.receive_for(batch, kReadAheadWaitSlice);
    if (status == ChannelStatus::Ok) return std::move(*batch);
    if (status == ChannelStatus::Disconnected) {
      return ConverterError::io(reader_->input(), IoError::custom("the source reader stopped"));
    }
  }
}

void SourceReadAhead::produce(ChannelSender<SourceRecordBatch>& sender) {
  SourceRecordBatch batch;
  batch.records.reserve(kBatchRecords);
  for (;;) {
    auto next = reader_->next();
    if (!next) {
      batch.error = std::move(next).error();
    } else if (!*next) {
      batch.last = true;
    } else {
      SplitRecord record = **next;
      // The copy into the arena keeps the bytes valid once the reader moves on and the batch
      // changes threads.
      record.record = batch.arena.append(record.record);
      batch.records.push_back({record, reader_->next_input_byte()});
      if (batch.records.size() < kBatchRecords) continue;
    }
    // With 5000 records the batches hold 4096 and 904, the second marked last; with exactly 4096,
    // an empty last batch follows the full one.
    const bool done = batch.last || batch.error;
    if (!send_batch(sender, batch) || done) return;
    batch = SourceRecordBatch{};
    batch.records.reserve(kBatchRecords);
  }
}

}  // namespace mirok::core
