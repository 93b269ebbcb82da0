// Reads a split source ahead on a helper thread: records, copied in batches, travel to
// the caller through a bounded channel, so parsing the source overlaps with what the
// caller does with each record (writing partitions, comparing them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bounded_channel.h"
#include "csv_split/split_source_reader.h"
#include "mirok/core/platform.h"

namespace mirok::core {

struct SourceRecordBatch {
  struct Entry {
    SplitRecord record;           // its bytes live in the batch's arena
    std::uint64_t next_byte = 0;  // source offset of the record after it
  };
  CsvRecordArena arena;
  std::vector<Entry> records;
  // What ended reading, after the records: an error, or the end of the source.
  std::optional<ConverterError> error;
  bool last = false;
};

class SourceReadAhead {
 public:
  // Takes over an open reader; the header and counters it had stay readable here.
  explicit SourceReadAhead(SplitSourceReader reader);
  ~SourceReadAhead();  // stops the helper, also when records are left unread
  SourceReadAhead(const SourceReadAhead&) = delete;
  SourceReadAhead& operator=(const SourceReadAhead&) = delete;

  const CsvByteRecord& header() const noexcept { return header_; }
  LineTerminator line_terminator() const noexcept { return terminator_; }
  std::uint64_t source_size() const noexcept { return size_; }
  // The reader's position and counters when it was handed over.
  std::uint64_t start_byte() const noexcept { return start_byte_; }
  std::uint64_t start_records_read() const noexcept { return start_records_; }
  std::optional<std::int64_t> start_previous() const noexcept { return start_previous_; }

  // The next batch. Once a batch with `error` or `last` was taken, nothing follows.
  Result<SourceRecordBatch> next();

 private:
  void produce(ChannelSender<SourceRecordBatch>& sender);

  std::unique_ptr<SplitSourceReader> reader_;
  CsvByteRecord header_;
  LineTerminator terminator_;
  std::uint64_t size_ = 0;
  std::uint64_t start_byte_ = 0;
  std::uint64_t start_records_ = 0;
  std::optional<std::int64_t> start_previous_;
  ChannelReceiver<SourceRecordBatch> receiver_;
  platform::NamedThread thread_;
  std::optional<ConverterError> start_error_;
};

}  // namespace mirok::core
