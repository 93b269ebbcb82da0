// The strict reader of a split's source: checks the BOM and the header against the
// Profile, detects the line terminator every output reuses, refuses records whose field
// count differs from the header's and timestamps that go backwards, also across a
// resume. Records are raw bytes; only the timestamp field is decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "compiled_profile/compiled_profile.h"
#include "csv/csv_byte_writer.h"
#include "encoding/encoding.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/csv_record_reader.h"
#include "time/timestamp.h"

namespace mirok::core {

inline constexpr std::size_t kSplitReadBufferBytes = 8 * 1024 * 1024;
// The line terminator must show up within this many bytes after the BOM.
inline constexpr std::uint64_t kLineTerminatorSearchLimit = 4 * 1024 * 1024;
// A longer source record is refused: it bounds the reader's memory.
inline constexpr std::uint64_t kSplitRecordByteLimit = 4 * 1024 * 1024;

struct SplitRecord {
  CsvByteRecord record;  // valid until the next read
  std::int64_t timestamp = 0;
  std::uint64_t row = 0;  // 1 is the header
};

class SplitSourceReader {
 public:
  const std::filesystem::path& input() const noexcept { return input_; }
  const CsvByteRecord& header() const noexcept { return header_; }
  std::uint64_t source_size() const noexcept { return source_size_; }
  LineTerminator line_terminator() const noexcept { return terminator_; }
  std::size_t timestamp_column() const noexcept { return columns_.timestamp; }
  std::uint64_t records_read() const noexcept { return records_read_; }
  std::optional<std::int64_t> previous_timestamp() const noexcept { return previous_; }
  // Offset of the first unread record: min(source size, base offset + bytes consumed).
  std::uint64_t next_input_byte() const noexcept;

  // The next record, none at the end of the source.
  Result<std::optional<SplitRecord>> next();

  // The timestamp of a record of this source, held to the header's field count, as
  // source row `row`.
  Result<std::int64_t> timestamp_of(const CsvByteRecord& record, std::uint64_t row);

  // A reader of the same source from `begin`, a record's start, that goes on as this one
  // would there: `records_read` records before it, `previous` the last timestamp, every
  // record held to the header's field count. It reads no further than `end` when given.
  // Safe beside another thread's next() on this reader.
  Result<SplitSourceReader> continue_at(std::uint64_t begin, std::optional<std::uint64_t> end,
                                        std::uint64_t records_read,
                                        std::optional<std::int64_t> previous,
                                        std::size_t buffer_bytes = kSplitReadBufferBytes) const;

 private:
  friend Result<SplitSourceReader> open_split_source_range(const std::filesystem::path&,
                                                           const CsvProfile&,
                                                           std::optional<std::uint64_t>,
                                                           std::uint64_t,
                                                           std::optional<std::uint64_t>);
  friend Result<SplitSourceReader> open_split_source_at(const std::filesystem::path&,
                                                        const CsvProfile&, std::uint64_t,
                                                        std::uint64_t, std::optional<std::int64_t>,
                                                        std::optional<std::uint64_t>);
  SplitSourceReader(std::filesystem::path input, BoundedCsvRecordReader reader, Encoding encoding,
                    CompiledTimestampFormat format);

  std::filesystem::path input_;
  BoundedCsvRecordReader reader_;
  Encoding encoding_;
  CompiledTimestampFormat format_;
  CsvRecordArena header_arena_;
  CsvByteRecord header_;
  ColumnIndexes columns_;
  std::uint64_t source_size_ = 0;
  std::uint64_t base_offset_ = 0;
  std::uint64_t records_read_ = 0;
  std::optional<std::int64_t> previous_;
  LineTerminator terminator_ = LineTerminator::Lf;
  char delimiter_ = ',';
  // Field count of the first record this CSV reader read; none before it.
  std::optional<std::size_t> reference_fields_;
};

// Positioned at the first data record.
Result<SplitSourceReader> open_split_source(const std::filesystem::path& input,
                                            const CsvProfile& profile);
// Positioned at a checkpoint's offset, with its counters; reading stops at `end` when given.
Result<SplitSourceReader> open_split_source_at(const std::filesystem::path& input,
                                               const CsvProfile& profile,
                                               std::uint64_t next_input_byte,
                                               std::uint64_t records_read,
                                               std::optional<std::int64_t> previous_timestamp,
                                               std::optional<std::uint64_t> end = std::nullopt);
// A stretch of the source read on its own, up to byte `end` (none: to the end of the
// source): from the first data record (no `begin`), or from byte `begin`, a record's
// start, with `records_before` records before it and no previous timestamp.
Result<SplitSourceReader> open_split_source_range(const std::filesystem::path& input,
                                                  const CsvProfile& profile,
                                                  std::optional<std::uint64_t> begin,
                                                  std::uint64_t records_before,
                                                  std::optional<std::uint64_t> end);

inline Result<std::optional<SplitRecord>> next_split_record(SplitSourceReader& reader) {
  return reader.next();
}

// Year and month selections end after the last timestamp of the source's tail, so a
// record at or after that end before the source ends breaks the time order (an
// out-of-order record far in the future): the rest of the source would be lost.
ConverterError record_past_selection_error(const SplitRecord& record, std::int64_t selected_end);

// The Profile's delimiter byte (',' for an empty one, which validation refuses anyway).
inline char split_delimiter(const CsvProfile& profile) noexcept {
  return profile.delimiter.empty() ? ',' : profile.delimiter[0];
}

}  // namespace mirok::core
