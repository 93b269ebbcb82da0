/*
 * Runs one merge input through two background threads: the first splits the file into raw records,
 * the second checks them and renders their output lines, and the merge takes the results one by
 * one. Batches circulate between free and ready lists, which bounds memory and makes a fast thread
 * wait for a slower one. `mutex_` guards the lists and `stop_`, while a batch's contents belong to
 * whichever thread has taken it out. An error or the end of the input travels in a batch behind
 * the records that precede it, so the merge meets it in file order.
 */
#include "csv_merge/merge_read_ahead.h"

#include <chrono>
#include <exception>

namespace mirok::core::csv_merge {
namespace {
// Waits are sliced so that a stop request is seen promptly.
constexpr auto kMergeReadWaitSlice = std::chrono::milliseconds(50);
}  // namespace

// Splits the cursor's state in two, `raw_` for the reading thread and `source_` for the checking
// thread, so neither needs a lock for it. The reader is moved out: from here on the caller's
// cursor gets its records through next.
MergeReadAhead::MergeReadAhead(CsvMergeCursor& cursor, const CsvProfile& profile)
    : profile_(profile), writer_(cursor.delimiter, LineTerminator::CrLf) {
  raw_.path = cursor.path;
  raw_.reader = std::move(cursor.reader);
  raw_.baseOffset = cursor.baseOffset;
  raw_.consumed = cursor.consumed;
  raw_.readerFieldCount = cursor.readerFieldCount;
  raw_.bufferBytes = cursor.bufferBytes;
  raw_.delimiter = cursor.delimiter;
  source_.path = cursor.path;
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
  source_.bufferBytes = cursor.bufferBytes;
  source_.delimiter = cursor.delimiter;
  source_.encoding = cursor.encoding;
  source_.timestampFormat = cursor.timestampFormat;
  // This is the whole stock of batches; later they only change hands.
  for (std::size_t i = 0; i < kReadAheadBatches; ++i) {
    free_.push_back(std::make_unique<Batch>());
    raw_free_.push_back(std::make_unique<RawBatch>());
  }
}

Result<std::unique_ptr<MergeReadAhead>> MergeReadAhead::start(CsvMergeCursor& cursor,
                                                              const CsvProfile& profile) {
  // The object has its final address before a thread captures it. If the second thread cannot be
  // started, the destructor stops and joins the first.
  std::unique_ptr<MergeReadAhead> ahead(new MergeReadAhead(cursor, profile));
  MergeReadAhead* self = ahead.get();
  MIROK_TRY_ASSIGN(self->reading_thread_, platform::NamedThread::spawn(
                                              "mirok-merge-read", 0, [self] { self->read_raw(); }));
  MIROK_TRY_ASSIGN(self->thread_, platform::NamedThread::spawn("mirok-merge-check", 0,
                                                               [self] { self->produce(); }));
  return ahead;
}

MergeReadAhead::~MergeReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // Both threads use members of this object, so they must have ended before those are destroyed. A
  // thread that was never started is not joinable.
  if (thread_.joinable()) thread_.join();
  if (reading_thread_.joinable()) reading_thread_.join();
}

// Fills one raw batch per round and holds the lock only while taking or handing over a batch, not
// while reading the file. The thread ends after the batch that carries an error or the end.
void MergeReadAhead::read_raw() {
  for (;;) {
    std::unique_ptr<RawBatch> batch;
    {
      std::unique_lock lock(mutex_);
      while (!stop_ && raw_free_.empty()) changed_.wait_for(lock, kMergeReadWaitSlice);
      if (stop_) return;
      batch = std::move(raw_free_.back());
      raw_free_.pop_back();
    }
    batch->records.clear();
    batch->bytes.clear();
    batch->ends.clear();
    batch->error.reset();
    batch->end = false;
    bool finished = false;
    try {
      if (!widened_) {
        // The full read buffer, first filled here rather than on the merge thread.
        widened_ = true;
        if (Status widened = widen_csv_merge_cursor_buffer(raw_, kMergeInputBufferBytes);
            !widened) {
          batch->error = std::move(widened).error();
          finished = true;
        }
      }
      // Both limits are tested before a read, so the last record may carry the batch past the byte
      // limit.
      while (!finished && batch->records.size() < kReadAheadBatchRecords &&
             batch->bytes.size() < kReadAheadBatchLineBytes) {
        auto read = read_raw_csv_merge_record(raw_);
        if (!read) {
          batch->error = std::move(read).error();
          finished = true;
          break;
        }
        if (!*read) {
          batch->end = true;
          batch->end_consumed = raw_.consumed;
          finished = true;
          break;
        }
        const CsvByteRecord& record = **read;
        // The start positions are taken before the data is appended. After a first record of 20
        // bytes with 3 field ends, the second starts at byte 20 and end 3.
        batch->records.push_back(
            {batch->bytes.size(), batch->ends.size(), record.field_count(), raw_.consumed});
        // The bytes are copied because the record is a view that the next read invalidates.
        batch->bytes.append(record.bytes());
        batch->ends.insert(batch->ends.end(), record.field_ends().begin(),
                           record.field_ends().end());
      }
    } catch (const std::exception& e) {
      // The exception becomes the batch's error, so that it reaches the caller of next instead of
      // being lost in this thread.
      batch->error =
          ConverterError::argument(std::string("CSV merge input reader failed: ") + e.what());
      finished = true;
    }
    {
      std::lock_guard lock(mutex_);
      raw_ready_.push_back(std::move(batch));
    }
    changed_.notify_all();
    if (finished) return;
  }
}

void MergeReadAhead::produce() {
  for (;;) {
    std::unique_ptr<Batch> batch;
    std::unique_ptr<RawBatch> raw;
    {
      std::unique_lock lock(mutex_);
      // A round needs both a raw batch to work on and an empty batch to fill.
      while (!stop_ && (free_.empty() || raw_ready_.empty())) {
        changed_.wait_for(lock, kMergeReadWaitSlice);
      }
      if (stop_) return;
      batch = std::move(free_.back());
      free_.pop_back();
      // Raw batches are taken from the front, in the order they were read; the time-order check
      // and the row numbers depend on it.
      raw = std::move(raw_ready_.front());
      raw_ready_.pop_front();
    }
    batch->items.clear();
    batch->bytes.clear();
    batch->ends.clear();
    batch->lines.clear();
    batch->error.reset();
    batch->end = false;
    bool finished = false;
    try {
      for (const RawBatch::Record& r : raw->records) {
        // Field ends count from their own record's first byte, so the view needs both start
        // positions. The raw batch no longer grows, so these pointers hold for the whole loop.
        const CsvByteRecord record(raw->bytes.data() + r.bytesBegin, raw->ends.data() + r.endsBegin,
                                   r.fieldCount);
        auto millis = check_csv_merge_record(source_, profile_, record);
        if (!millis) {
          // Records already in the batch are still delivered before this error. The raw batch's
          // own error or end lies further on in the file and is ignored.
          batch->error = std::move(millis).error();
          finished = true;
          break;
        }
        source_.consumed = r.consumed;
        Item& item = batch->items.emplace_back();
        item.epochMillis = *millis;
        // This thread runs ahead of the merge, so each item carries the counts as they stood at
        // its record. If 5000 records are checked and the merge has taken 10, its cursor must say
        // 10, or a checkpoint would skip the rest.
        item.recordsRead = source_.recordsRead;
        item.consumed = r.consumed;
        item.bytesBegin = batch->bytes.size();
        item.endsBegin = batch->ends.size();
        item.fieldCount = record.field_count();
        batch->bytes.append(record.bytes());
        batch->ends.insert(batch->ends.end(), record.field_ends().begin(),
                           record.field_ends().end());
        item.lineBegin = batch->lines.size();
        writer_.append_record(batch->lines, record);
        item.lineEnd = batch->lines.size();
      }
      if (!finished && raw->error) {
        // Copied, because the raw batch goes back for reuse.
        batch->error = *raw->error;
        finished = true;
      } else if (!finished && raw->end) {
        batch->end = true;
        batch->end_consumed = raw->end_consumed;
        source_.consumed = raw->end_consumed;
        finished = true;
      }
    } catch (const std::exception& e) {
      batch->error =
          ConverterError::argument(std::string("CSV merge input reader failed: ") + e.what());
      finished = true;
    }
    {
      std::lock_guard lock(mutex_);
      raw_free_.push_back(std::move(raw));
      ready_.push_back(std::move(batch));
    }
    changed_.notify_all();
    // After a failed check the reading thread may still go on until it runs out of raw batches,
    // and then waits for `stop_`.
    if (finished) return;
  }
}

// The views set here point into the current batch, which goes back for reuse when a later call
// moves past it. A record that must live longer has to be settled before the next call.
Result<bool> MergeReadAhead::next(CsvMergeCursor& cursor) {
  cursor.holds = false;
  cursor.heldIsView = false;
  cursor.heldLine = {};
  // A loop, because a batch may hold no items and only an error or the end.
  while (!current_ || position_ == current_->items.size()) {
    // Looked at only once the batch's items are used up. The last batch stays current, so a
    // further call gives the same answer instead of waiting for a batch that will not come.
    if (current_ && (current_->error || current_->end)) {
      if (current_->error) return *current_->error;
      // The end has its own count, so that next_byte covers what the reader passed after the last
      // record.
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
  // No lock is needed here: the batch left the ready list and no other thread touches it until it
  // is given back.
  const Batch& batch = *current_;
  const Item& item = batch.items[position_++];
  cursor.heldView = CsvByteRecord(batch.bytes.data() + item.bytesBegin,
                                  batch.ends.data() + item.endsBegin, item.fieldCount);
  cursor.heldIsView = true;
  cursor.heldLine =
      std::string_view(batch.lines.data() + item.lineBegin, item.lineEnd - item.lineBegin);
  cursor.heldEpochMillis = item.epochMillis;
  // These counts make the caller's cursor look as if it had read the record itself, so its
  // next_byte is just past the held record.
  cursor.recordsRead = item.recordsRead;
  cursor.consumed = item.consumed;
  cursor.previousEpochMillis = item.epochMillis;
  cursor.lastEpochMillis = item.epochMillis;
  if (!cursor.firstEpochMillis) cursor.firstEpochMillis = item.epochMillis;
  cursor.holds = true;
  return true;
}

}  // namespace mirok::core::csv_merge
