// Reads a split source in blocks parsed side by side (csv/csv_source_blocks.h), each record
// already written out as a partition file holds it. Besides the blocks' own seams, a
// block is trusted only when the time order holds across its seam; at any doubt the rest
// of the source is read in order by one reader, so records, rows and errors are those of
// a single pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv_source_blocks.h"
#include "csv_split/split_source_reader.h"

namespace mirok::core {

inline constexpr std::uint64_t kSplitSourceBlockBytes = kCsvSourceBlockBytes;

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

class SplitSourceBlocks final : private CsvSourceBlockParser {
 public:
  // Takes over an open reader; `delimiter` writes the records out. `block_bytes` is the
  // stride between block starts, `readers` the helper threads (0: by the processors).
  SplitSourceBlocks(SplitSourceReader reader, char delimiter,
                    std::uint64_t block_bytes = kSplitSourceBlockBytes, unsigned readers = 0);
  ~SplitSourceBlocks() override;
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
  struct Parsed final : CsvSourceBlock {
    SourceBlock block;
  };

  std::unique_ptr<CsvSourceBlock> new_block() override { return std::make_unique<Parsed>(); }
  void parse(std::size_t index, std::uint64_t begin, std::optional<std::uint64_t> stop,
             const std::atomic<bool>& stopping, CsvSourceBlock& block) override;
  void fill(SplitSourceReader& reader, std::optional<std::uint64_t> stop,
            const std::atomic<bool>& stopping, Parsed& parsed) const;
  const SplitSourceReader& layout() const noexcept { return template_ ? *template_ : *in_order_; }
  Status next_in_order(SourceBlock& block);

  std::unique_ptr<SplitSourceReader> first_;     // block 0's reader
  std::unique_ptr<SplitSourceReader> template_;  // never read: the others continue from it
  CsvByteWriter writer_;
  std::uint64_t start_byte_ = 0;
  std::uint64_t start_records_ = 0;
  std::optional<std::int64_t> start_previous_;
  std::uint64_t block_bytes_;

  // The caller's side: the records read so far and the block it holds.
  std::uint64_t records_read_ = 0;
  std::optional<std::int64_t> previous_;
  std::unique_ptr<CsvSourceBlock> held_;
  // Set once blocks cannot be trusted: the rest is read in order by this reader.
  std::unique_ptr<SplitSourceReader> in_order_;
  std::unique_ptr<CsvSourceBlocks> blocks_;  // last: its helpers stop before the rest goes
};

}  // namespace mirok::core
