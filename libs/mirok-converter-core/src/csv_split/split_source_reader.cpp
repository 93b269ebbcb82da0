/*
 * Opens a split's source CSV and hands out its records one at a time, each with a parsed timestamp
 * and a source row number. Opening from the top checks the BOM, finds the line terminator and
 * reads the header. Opening at an offset does all of that first and then moves on through
 * continue_at, which builds a second reader over a byte range with the same header, columns and
 * format. The counters given to that reader matter: next() derives row numbers from records_read_
 * and checks the time order against previous_, and it advances both.
 */
#include "csv_split/split_source_reader.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "csv/csv_source_blocks.h"
#include "encoding/encoding.h"
#include "mirok/core/platform.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTerminatorSearchChunk = 64 * 1024;

// The record reader reports its own failures as Data or Batch errors; here they are
// the source's CSV and I/O failures.
ConverterError source_read_error(const fs::path& input, ConverterError error) {
  // Only the message is carried over; the row and code of a Data error are dropped. Errors of
  // other kinds pass through unchanged.
  if (const auto* data = error.get<ConverterError::Data>())
    return ConverterError::csv(data->message);
  if (const auto* batch = error.get<ConverterError::Batch>()) {
    return ConverterError::io(input, IoError::custom(batch->text));
  }
  return error;
}

Result<std::uint64_t> source_size(const fs::path& input) {
  struct stat st {};
  if (::stat(input.c_str(), &st) != 0) return ConverterError::io_errno(input, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// Scans raw bytes from `offset`, and the first CR or LF decides. A CR alone is not enough, so the
// byte after it is awaited: "a,b\r\n" gives CrLf, while "a,b\rc" gives Cr. `pending_cr` lives
// outside the read loop, so a CR and LF that fall into two chunks are still seen as a pair.
Result<LineTerminator> detect_line_terminator(const fs::path& input, std::uint64_t offset) {
  MIROK_TRY_ASSIGN(std::unique_ptr<FileByteSource> source, FileByteSource::open(input, offset));
  std::unique_ptr<char[]> chunk(new char[kTerminatorSearchChunk]);
  std::uint64_t examined = 0;
  bool pending_cr = false;
  for (;;) {
    const CsvSourceRead got = source->read(chunk.get(), kTerminatorSearchChunk);
    if (got.os_error != 0) return ConverterError::io_errno(input, got.os_error);
    if (got.bytes == 0) break;
    for (std::size_t i = 0; i < got.bytes; ++i) {
      const char c = chunk[i];
      if (pending_cr) return c == '\n' ? LineTerminator::CrLf : LineTerminator::Cr;
      if (c == '\n') return LineTerminator::Lf;
      if (c == '\r') {
        // `examined` is the number of bytes before this one. With a limit of 4194304, a terminator
        // at index 4194303 is still accepted, and any other byte there fails. A CR at that last
        // index still gets its following byte read.
        pending_cr = true;
      } else if (examined >= kLineTerminatorSearchLimit - 1) {
        return ConverterError::argument(
            "CSV header exceeds the 4 MiB line-terminator detection limit");
      }
      ++examined;
    }
  }
  // The input ended right after a CR, so no LF can follow it.
  if (pending_cr) return LineTerminator::Cr;
  return ConverterError::argument("unable to detect CSV line terminator from the header");
}

struct OpenedSource {
  std::uint64_t size = 0;
  std::uint64_t bom_bytes = 0;
  LineTerminator terminator = LineTerminator::Lf;
};

Result<OpenedSource> check_source_start(const fs::path& input, const CsvProfile& profile) {
  OpenedSource opened;
  MIROK_TRY_ASSIGN(opened.size, source_size(input));
  MIROK_TRY_ASSIGN(std::unique_ptr<FileByteSource> head, FileByteSource::open(input, 0));
  char lead[3] = {0, 0, 0};
  const CsvSourceRead got = head->read(lead, sizeof lead);
  if (got.os_error != 0) return ConverterError::io_errno(input, got.os_error);
  // The view covers only the bytes really read, so an input shorter than the BOM compares unequal
  // and counts as having none. A BOM the Profile does not expect is refused just like a missing
  // one.
  const bool has_bom = std::string_view(lead, got.bytes) == kUtf8Bom;
  if (has_bom != profile.bom)
    return ConverterError::profile("CSV split BOM does not match Profile");
  opened.bom_bytes = has_bom ? kUtf8Bom.size() : 0;
  MIROK_TRY_ASSIGN(opened.terminator, detect_line_terminator(input, opened.bom_bytes));
  return opened;
}

}  // namespace

SplitSourceReader::SplitSourceReader(fs::path input, BoundedCsvRecordReader reader,
                                     Encoding encoding, CompiledTimestampFormat format)
    : input_(std::move(input)), reader_(std::move(reader)), encoding_(encoding), format_(format) {}

// The sum saturates instead of wrapping: a wrapped sum would be small and would pass under the
// source_size_ cap as a plausible offset. With a base of 3 and 20 bytes consumed the result is 23.
std::uint64_t SplitSourceReader::next_input_byte() const noexcept {
  const std::uint64_t consumed = reader_.consumed();
  const std::uint64_t position =
      base_offset_ > ~std::uint64_t{0} - consumed ? ~std::uint64_t{0} : base_offset_ + consumed;
  return std::min(source_size_, position);
}

Result<std::optional<SplitRecord>> SplitSourceReader::next() {
  auto read = read_bounded_csv_record_view(reader_);
  if (!read) return source_read_error(input_, std::move(read).error());
  if (!read->has_value()) return std::optional<SplitRecord>();
  const CsvByteRecord& record = (*read)->record;
  // Empty only for a reader from open_split_source_at before its first record. That record sets
  // the reference, and timestamp_of then holds it to the header with a column_count error; a later
  // mismatch is a CSV error raised here, before the record is counted.
  if (!reference_fields_) {
    reference_fields_ = record.field_count();
  } else if (record.field_count() != *reference_fields_) {
    return ConverterError::csv(
        fmt::format("found record with {} fields, but the previous record has {} fields",
                    record.field_count(), *reference_fields_));
  }
  // Row 1 is the header, so with no records read yet the first data record is row 2. The record is
  // counted before its timestamp is parsed, so one with a bad timestamp has still advanced
  // records_read_.
  const std::uint64_t row = records_read_ + 2;
  ++records_read_;
  MIROK_TRY_ASSIGN(const std::int64_t timestamp, timestamp_of(record, row));
  // Equal timestamps are in order. Without a previous timestamp the first record is accepted
  // whatever its time.
  if (previous_ && timestamp < *previous_) {
    return ConverterError::data(
        row, "time_order",
        fmt::format("timestamp {} is before previous {}", timestamp, *previous_));
  }
  previous_ = timestamp;
  return std::optional<SplitRecord>(SplitRecord{record, timestamp, row});
}

// Touches neither records_read_ nor previous_, so calling it does not move the reader's position
// or its order check.
Result<std::int64_t> SplitSourceReader::timestamp_of(const CsvByteRecord& record,
                                                     std::uint64_t row) {
  if (record.field_count() != header_.field_count()) {
    return ConverterError::data(row, "column_count",
                                fmt::format("{} expected {} columns, got {}", path_display(input_),
                                            header_.field_count(), record.field_count()));
  }
  if (columns_.timestamp >= record.field_count()) {
    return ConverterError::data(row, "column_count", "timestamp column missing");
  }
  MIROK_TRY_ASSIGN(
      const MaybeOwnedText text,
      decode_field_text(encoding_, record.field(columns_.timestamp), row, "timestamp"));
  return parse_timestamp(format_, text.view(), row);
}

Result<SplitSourceReader> SplitSourceReader::continue_at(std::uint64_t begin,
                                                         std::optional<std::uint64_t> end,
                                                         std::uint64_t records_read,
                                                         std::optional<std::int64_t> previous,
                                                         std::size_t buffer_bytes) const {
  MIROK_TRY_ASSIGN(std::unique_ptr<CsvByteSource> source,
                   open_csv_source_range(input_, begin, end));
  SplitSourceReader reader(input_,
                           new_bounded_csv_record_reader(std::move(source), buffer_bytes,
                                                         delimiter_, kSplitRecordByteLimit),
                           encoding_, format_);
  // The header is placed in the new reader's own arena, so that reader does not lean on this one's
  // storage.
  reader.header_ = reader.header_arena_.append(header_);
  reader.reference_fields_ = header_.field_count();
  reader.columns_ = columns_;
  // This stays the size of the whole source even when `end` cuts the range short. With `begin` as
  // the base offset, next_input_byte() keeps giving offsets in the source rather than in the
  // range.
  reader.source_size_ = source_size_;
  reader.base_offset_ = begin;
  reader.records_read_ = records_read;
  reader.previous_ = previous;
  reader.terminator_ = terminator_;
  reader.delimiter_ = delimiter_;
  return reader;
}

ConverterError record_past_selection_error(const SplitRecord& record, std::int64_t selected_end) {
  return ConverterError::data(
      record.row, "time_order",
      fmt::format("timestamp {} is at or after the end {} of the selection before the end of the "
                  "source; the source is not in time order",
                  record.timestamp, selected_end));
}

Result<SplitSourceReader> open_split_source(const fs::path& input, const CsvProfile& profile) {
  return open_split_source_range(input, profile, std::nullopt, 0, std::nullopt);
}

Result<SplitSourceReader> open_split_source_range(const fs::path& input, const CsvProfile& profile,
                                                  std::optional<std::uint64_t> begin,
                                                  std::uint64_t records_before,
                                                  std::optional<std::uint64_t> end) {
  // No previous timestamp is passed on, so the order between the record before `begin` and the
  // first one read here is not checked by this reader.
  if (begin) return open_split_source_at(input, profile, *begin, records_before, std::nullopt, end);
  MIROK_TRY_ASSIGN(const OpenedSource opened, check_source_start(input, profile));
  MIROK_TRY_ASSIGN(const Encoding encoding, resolve_profile_encoding(profile));
  MIROK_TRY_ASSIGN(const CompiledTimestampFormat format,
                   compile_timestamp_format(profile.timestampFormat, profile.sourceTimezone));
  // Starting behind the BOM keeps its bytes out of the first header field, which would otherwise
  // not match its column name.
  MIROK_TRY_ASSIGN(std::unique_ptr<CsvByteSource> source,
                   open_csv_source_range(input, opened.bom_bytes, end));
  SplitSourceReader reader(
      input,
      new_bounded_csv_record_reader(std::move(source), kSplitReadBufferBytes,
                                    split_delimiter(profile), kSplitRecordByteLimit),
      encoding, format);
  // Read directly rather than through next(), so the header is not counted and needs no timestamp.
  // Its bytes do count as consumed: a 3-byte BOM and the header "t,v\n" put next_input_byte() at
  // 7, the first data record.
  auto header = read_bounded_csv_record(reader.reader_, reader.header_arena_);
  if (!header) return source_read_error(input, std::move(header).error());
  if (!header->has_value()) return ConverterError::csv("CSV source has no header record");
  reader.header_ = (*header)->record;
  reader.reference_fields_ = reader.header_.field_count();
  MIROK_TRY_ASSIGN(reader.columns_, resolve_header_columns(profile, reader.header_));
  reader.source_size_ = opened.size;
  reader.base_offset_ = opened.bom_bytes;
  reader.terminator_ = opened.terminator;
  reader.delimiter_ = split_delimiter(profile);
  return reader;
}

Result<SplitSourceReader> open_split_source_at(const fs::path& input, const CsvProfile& profile,
                                               std::uint64_t next_input_byte,
                                               std::uint64_t records_read,
                                               std::optional<std::int64_t> previous_timestamp,
                                               std::optional<std::uint64_t> end) {
  // The source is opened from the top even though reading starts elsewhere, because the BOM,
  // header, columns and terminator come from there. `end` is not applied to this pass, so it
  // cannot cut the header off.
  MIROK_TRY_ASSIGN(SplitSourceReader checked, open_split_source(input, profile));
  // An offset equal to the size is accepted and gives a reader with nothing left to read.
  if (checked.source_size_ < next_input_byte) {
    return ConverterError::resume(
        fmt::format("CSV split checkpoint is beyond end of input: {} > {}", next_input_byte,
                    checked.source_size_));
  }
  MIROK_TRY_ASSIGN(SplitSourceReader reader,
                   checked.continue_at(next_input_byte, end, records_read, previous_timestamp));
  // The first record read after a resume has no reference record: its field count is
  // held to the header's by the column_count rule.
  reader.reference_fields_.reset();
  return reader;
}

}  // namespace mirok::core
