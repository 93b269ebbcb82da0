// Reads a split source in blocks parsed side by side on helper threads, each record
// already written out as a partition file holds it, and hands the blocks over in source
// order. A block starts at the first line end after a fixed stride; it is trusted only
// when the block before it, read from a true record start, ended exactly there and the
// time order holds across the seam. Otherwise, and at any failure in a block, the rest
// of the source is read in order by one reader, so records, rows and errors are those of
// a single pass. At most a few blocks wait at a time, whatever the source's size.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv_split/split_source_reader.h"
#include "mirok/core/platform.h"

namespace mirok::core {

// Small enough that the waiting blocks stay small, large enough that a block's set-up
// (a file opened, a reader made) costs little next to its parsing.
inline constexpr std::uint64_t kSplitSourceBlockBytes = 2 * 1024 * 1024;

struct SourceBlockRecord {
  std::int64_t timestamp = 0;
  std::uint64_t row = 0;        // 1 is the header
  std::uint64_t next_byte = 0;  // source offset of the record after it
  std::size_t end = 0;          // end of its bytes in the block's `bytes`
};

struct SourceBlock {
  std::string bytes;  // the records as written out, back to back, each with its terminator
  std::vector<SourceBlockRecord> records;
  // What ended reading, after the records: an error, or the end of the source.
  std::optional<ConverterError> error;
  bool last = false;

  void clear() noexcept {
    bytes.clear();
    records.clear();
    error.reset();
    last = false;
  }
  std::string_view record_bytes(std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : records[i - 1].end;
    return std::string_view(bytes).substr(begin, records[i].end - begin);
  }
};

class SplitSourceBlocks {
 public:
  // Takes over an open reader; `delimiter` writes the records out. `block_bytes` is the
  // stride between block starts, `readers` the helper threads (0: by the processors).
  SplitSourceBlocks(SplitSourceReader reader, char delimiter,
                    std::uint64_t block_bytes = kSplitSourceBlockBytes, unsigned readers = 0);
  ~SplitSourceBlocks();  // stops the helpers, also when blocks are left unread
  SplitSourceBlocks(const SplitSourceBlocks&) = delete;
  SplitSourceBlocks& operator=(const SplitSourceBlocks&) = delete;

  const CsvByteRecord& header() const noexcept { return layout().header(); }
  LineTerminator line_terminator() const noexcept { return layout().line_terminator(); }
  // The reader's position and counters when it was handed over.
  std::uint64_t start_byte() const noexcept { return start_byte_; }
  std::uint64_t start_records_read() const noexcept { return start_records_; }
  std::optional<std::int64_t> start_previous() const noexcept { return start_previous_; }

  // Puts the next block into `block`, whose storage is used again for a later one. Once
  // a block with `error` or `last` was taken, nothing follows.
  Status next(SourceBlock& block);

 private:
  struct Parsed {
    SourceBlock block;
    std::uint64_t begin = 0;    // where its reader started
    std::uint64_t stopped = 0;  // where its reader stopped
  };

  const SplitSourceReader& layout() const noexcept { return template_ ? *template_ : *in_order_; }
  void stop_helpers();
  std::optional<std::uint64_t> block_start(std::size_t index) const;
  Parsed parse_block(std::size_t index);
  void fill(SplitSourceReader& reader, std::optional<std::uint64_t> stop, Parsed& parsed) const;
  void work();
  Status next_in_order(SourceBlock& block);
  SourceBlock spare_block();

  std::unique_ptr<SplitSourceReader> first_;     // block 0's reader
  std::unique_ptr<SplitSourceReader> template_;  // never read: the others continue from it
  CsvByteWriter writer_;
  std::uint64_t start_byte_ = 0;
  std::uint64_t start_records_ = 0;
  std::optional<std::int64_t> start_previous_;
  std::uint64_t size_ = 0;
  std::uint64_t block_bytes_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Parsed>> slots_;  // block i waits in slot i % size
  std::vector<SourceBlock> spares_;           // taken blocks' storage, for later blocks
  std::size_t claimed_ = 0;                   // blocks handed to helpers
  std::size_t taken_ = 0;                     // blocks handed to the caller
  std::optional<std::size_t> block_count_;    // known once a helper found the last block
  std::size_t running_ = 0;                   // helpers still working
  bool helper_failed_ = false;
  bool stop_ = false;
  std::atomic<bool> stop_flag_{false};  // the same, read by helpers between records
  std::vector<platform::NamedThread> threads_;

  // The caller's side: the records read so far and where reading stands.
  std::uint64_t records_read_ = 0;
  std::optional<std::int64_t> previous_;
  std::uint64_t position_ = 0;
  bool done_ = false;
  // Set once blocks cannot be trusted: the rest is read in order by this reader.
  std::unique_ptr<SplitSourceReader> in_order_;
};

}  // namespace mirok::core
