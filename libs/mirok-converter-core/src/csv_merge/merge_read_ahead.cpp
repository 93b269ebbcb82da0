#include "csv_merge/merge_read_ahead.h"

#include <chrono>
#include <exception>

namespace mirok::core::csv_merge {
namespace {
// Waits are sliced so that a stop request is seen promptly.
constexpr auto kMergeReadWaitSlice = std::chrono::milliseconds(50);
constexpr std::size_t kPrefetchAhead = 8;
}  // namespace

MergeReadAhead::MergeReadAhead(CsvMergeCursor& cursor, const CsvProfile& profile)
    : profile_(profile) {
  source_.path = cursor.path;
  source_.reader = std::move(cursor.reader);
  source_.header = cursor.header;
  source_.columns = cursor.columns;
  source_.fileLength = cursor.fileLength;
  source_.bomLength = cursor.bomLength;
  source_.baseOffset = cursor.baseOffset;
  source_.previousEpochMillis = cursor.previousEpochMillis;
  source_.lastEpochMillis = cursor.lastEpochMillis;
  source_.firstEpochMillis = cursor.firstEpochMillis;
  source_.recordsRead = cursor.recordsRead;
  source_.consumed = cursor.consumed;
  source_.readerFieldCount = cursor.readerFieldCount;
  source_.delimiter = cursor.delimiter;
  source_.encoding = cursor.encoding;
  source_.timestampFormat = cursor.timestampFormat;
  for (std::size_t i = 0; i < kReadAheadBatches; ++i) free_.push_back(std::make_unique<Batch>());
}

Result<std::unique_ptr<MergeReadAhead>> MergeReadAhead::start(CsvMergeCursor& cursor,
                                                              const CsvProfile& profile) {
  std::unique_ptr<MergeReadAhead> ahead(new MergeReadAhead(cursor, profile));
  MergeReadAhead* self = ahead.get();
  MIROK_TRY_ASSIGN(self->thread_, platform::NamedThread::spawn("mirok-merge-read", 0,
                                                               [self] { self->produce(); }));
  return ahead;
}

MergeReadAhead::~MergeReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MergeReadAhead::produce() {
  for (;;) {
    std::unique_ptr<Batch> batch;
    {
      std::unique_lock lock(mutex_);
      while (!stop_ && free_.empty()) changed_.wait_for(lock, kMergeReadWaitSlice);
      if (stop_) return;
      batch = std::move(free_.back());
      free_.pop_back();
    }
    batch->count = 0;
    batch->error.reset();
    batch->end = false;
    if (batch->items.size() < kReadAheadBatchRecords) batch->items.resize(kReadAheadBatchRecords);
    bool finished = false;
    try {
      while (batch->count < kReadAheadBatchRecords) {
        auto advanced = advance_csv_merge_cursor(source_, profile_);
        if (!advanced) {
          batch->error = std::move(advanced).error();
          finished = true;
          break;
        }
        if (!*advanced) {
          batch->end = true;
          batch->end_consumed = source_.consumed;
          finished = true;
          break;
        }
        Item& item = batch->items[batch->count++];
        std::swap(item.record, source_.held);
        item.epochMillis = source_.heldEpochMillis;
        item.recordsRead = source_.recordsRead;
        item.consumed = source_.consumed;
      }
    } catch (const std::exception& e) {
      batch->error =
          ConverterError::argument(std::string("CSV merge input reader failed: ") + e.what());
      finished = true;
    }
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(batch));
    }
    changed_.notify_all();
    if (finished) return;
  }
}

Result<bool> MergeReadAhead::next(CsvMergeCursor& cursor) {
  cursor.holds = false;
  while (!current_ || position_ == current_->count) {
    if (current_ && (current_->error || current_->end)) {
      if (current_->error) return *current_->error;
      cursor.consumed = current_->end_consumed;
      return false;
    }
    std::unique_lock lock(mutex_);
    if (current_) {
      free_.push_back(std::move(current_));
      changed_.notify_all();
    }
    while (ready_.empty()) changed_.wait_for(lock, kMergeReadWaitSlice);
    current_ = std::move(ready_.front());
    ready_.pop_front();
    position_ = 0;
  }
  // The records were built on the reading thread, their buffers scattered on the heap:
  // fetch a few ahead so that the merge does not wait on each one in turn.
  if (position_ + kPrefetchAhead < current_->count) {
    const MergeRecord& ahead = current_->items[position_ + kPrefetchAhead].record;
    __builtin_prefetch(ahead.bytes.data());
    __builtin_prefetch(ahead.ends.data());
  }
  Item& item = current_->items[position_++];
  std::swap(cursor.held, item.record);
  cursor.heldEpochMillis = item.epochMillis;
  cursor.recordsRead = item.recordsRead;
  cursor.consumed = item.consumed;
  cursor.previousEpochMillis = item.epochMillis;
  cursor.lastEpochMillis = item.epochMillis;
  if (!cursor.firstEpochMillis) cursor.firstEpochMillis = item.epochMillis;
  cursor.holds = true;
  return true;
}

}  // namespace mirok::core::csv_merge
