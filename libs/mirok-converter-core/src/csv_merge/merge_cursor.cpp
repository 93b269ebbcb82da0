/*
 * Reads one merge input through a chain of steps: a raw record comes from the reader as a view, is
 * checked against header, encoding, timestamp and time order, and is copied into the cursor only
 * when the caller wants to hold it. A byte position in the file is always `baseOffset` plus
 * `consumed`, so whatever replaces the reader has to keep that sum right. Opening comes first,
 * since it fills the header, columns, encoding and timestamp format that the checks use.
 * Repositioning or widening the buffer then swaps only the reader underneath.
 */
#include "csv_merge/merge_cursor.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "common/saturating.h"
#include "encoding/encoding.h"
#include "mirok/core/text.h"

namespace mirok::core::csv_merge {
namespace fs = std::filesystem;

namespace {

// The new reader counts its bytes from `offset`, so `baseOffset` must equal `offset` when its
// first record is read. Path, delimiter and `bufferBytes` are taken from the cursor and must be
// set before.
Result<std::unique_ptr<BoundedCsvRecordReader>> start_reader(const CsvMergeCursor& cursor,
                                                             std::uint64_t offset) {
  MIROK_TRY_ASSIGN(auto source, FileByteSource::open(cursor.path, offset));
  return std::make_unique<BoundedCsvRecordReader>(std::move(source), cursor.bufferBytes,
                                                  cursor.delimiter, kMergeRecordByteLimit);
}

}  // namespace

Result<std::optional<CsvByteRecord>> read_raw_csv_merge_record(CsvMergeCursor& cursor) {
  auto read = read_bounded_csv_record_view(*cursor.reader);
  if (!read) {
    ConverterError& error = read.error();
    if (auto* batch = error.get<ConverterError::Batch>()) {
      return ConverterError::io(cursor.path, IoError::custom(batch->text));
    }
    if (auto* data = error.get<ConverterError::Data>()) return ConverterError::csv(data->message);
    return std::move(error);
  }
  // Updated before the end check, so that `consumed` is also current when no record is left.
  cursor.consumed = cursor.reader->consumed();
  if (!read->has_value()) return std::optional<CsvByteRecord>();
  const CsvByteRecord record = (*read)->record;
  // Zero means that this reader has given no record yet. After opening, the header sets the count;
  // after a reposition, the first data record does, and check_csv_merge_record is then what
  // compares it with the header.
  if (cursor.readerFieldCount == 0) {
    cursor.readerFieldCount = record.field_count();
  } else if (record.field_count() != cursor.readerFieldCount) {
    return ConverterError::csv(
        fmt::format("found record with {} fields, but the previous record has {} fields (byte {})",
                    record.field_count(), cursor.readerFieldCount,
                    saturating_add(cursor.baseOffset, cursor.reader->consumed())));
  }
  return std::optional<CsvByteRecord>(record);
}

namespace {

// Looks through a source of its own, so the cursor's reader is not involved. A read may return
// fewer bytes than asked for, hence the loop; a file shorter than three bytes has no BOM.
Result<bool> file_has_bom(const fs::path& path) {
  MIROK_TRY_ASSIGN(auto source, FileByteSource::open(path, 0));
  std::array<char, 3> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const CsvSourceRead r = source->read(head.data() + got, head.size() - got);
    if (r.os_error != 0) return ConverterError::io_errno(path, r.os_error);
    if (r.bytes == 0) break;
    got += r.bytes;
  }
  return got == head.size() && std::string_view(head.data(), head.size()) == kUtf8Bom;
}

}  // namespace

Result<std::string_view> decode_merge_field(Encoding encoding, const CsvProfile& profile,
                                            std::string_view bytes, std::string& scratch) {
  // ASCII bytes mean the same text in the legacy encodings, so they need no decoding. Invalid
  // UTF-8 leaves the fast path too and gets its error from decode_text.
  const bool fast =
      encoding.is_utf8() ? check_utf8(bytes).ok() : ascii_prefix_length(bytes) == bytes.size();
  if (fast) [[likely]] {
    return bytes;
  }
  MIROK_TRY_ASSIGN(MaybeOwnedText decoded, decode_text(profile, bytes));
  scratch = std::move(decoded).into_string();
  return std::string_view(scratch);
}

std::uint64_t CsvMergeCursor::next_byte() const noexcept {
  return std::min(fileLength, saturating_add(baseOffset, consumed));
}

Result<CsvMergeCursor> open_csv_merge_cursor(const fs::path& path, const CsvProfile& profile,
                                             std::size_t buffer_bytes) {
  CsvMergeCursor cursor;
  cursor.path = path;
  cursor.bufferBytes = buffer_bytes;
  std::error_code ec;
  cursor.fileLength = fs::file_size(path, ec);
  if (ec) return ConverterError::io_errno(path, ec.value());
  MIROK_TRY_ASSIGN(const bool bom, file_has_bom(path));
  // A mismatch fails in both directions, a missing BOM as well as an unexpected one.
  if (bom != profile.bom) {
    return ConverterError::profile(
        fmt::format("BOM mismatch for {}: profile expects {}, input has {}", path_display(path),
                    profile.bom, bom));
  }
  cursor.bomLength = bom ? kUtf8Bom.size() : 0;
  // Reading starts behind the BOM, which would otherwise become part of the first column's name.
  cursor.baseOffset = cursor.bomLength;
  MIROK_TRY_ASSIGN(cursor.encoding, resolve_profile_encoding(profile));
  MIROK_TRY_ASSIGN(cursor.timestampFormat,
                   compile_timestamp_format(profile.timestampFormat, profile.sourceTimezone));
  cursor.delimiter = profile.delimiter.empty() ? ',' : profile.delimiter[0];
  MIROK_TRY_ASSIGN(cursor.reader, start_reader(cursor, cursor.baseOffset));
  MIROK_TRY_ASSIGN(auto header, read_raw_csv_merge_record(cursor));
  if (!header) return ConverterError::csv("CSV input has no header record");
  MIROK_TRY_ASSIGN(cursor.columns, resolve_header_columns(profile, *header));
  // The header is copied because the record is a view that the reader's next read invalidates.
  cursor.header.assign(*header);
  return cursor;
}

// `recordsRead` and the timestamps stay as they are, so row numbers and the time-order check go on
// from whatever the cursor holds. With `next_byte` 5000 the cursor ends at base 5000 and consumed
// 0.
Status reposition_csv_merge_cursor(CsvMergeCursor& cursor, std::uint64_t next_byte) {
  cursor.bufferBytes = kMergeInputBufferBytes;
  MIROK_TRY_ASSIGN(cursor.reader, start_reader(cursor, next_byte));
  cursor.baseOffset = next_byte;
  cursor.consumed = 0;
  cursor.readerFieldCount = 0;
  return {};
}

Status widen_csv_merge_cursor_buffer(CsvMergeCursor& cursor, std::size_t buffer_bytes) {
  if (cursor.reader && cursor.bufferBytes >= buffer_bytes) return {};
  const std::uint64_t next = saturating_add(cursor.baseOffset, cursor.consumed);
  MIROK_TRY_ASSIGN(auto source, FileByteSource::open(cursor.path, next));
  // The old count is handed to the new reader because `baseOffset` does not change. With base 3
  // and consumed 97 the source opens at 100; a record of 20 bytes then gives consumed 117 and next
  // byte 120.
  cursor.reader = std::make_unique<BoundedCsvRecordReader>(
      std::move(source), buffer_bytes, cursor.delimiter, kMergeRecordByteLimit, cursor.consumed);
  cursor.bufferBytes = buffer_bytes;
  return {};
}

Result<std::int64_t> check_csv_merge_record(CsvMergeCursor& cursor, const CsvProfile& profile,
                                            const CsvByteRecord& record) {
  // The header is row 1, so the first data record, with `recordsRead` still 0, is row 2. The count
  // rises before the checks, so a refused record is counted too.
  const std::uint64_t row = saturating_add(cursor.recordsRead, 2);
  cursor.recordsRead = saturating_add(cursor.recordsRead, 1);
  if (record.field_count() != cursor.header.field_count()) {
    return ConverterError::data(
        row, kColumnCountCode,
        fmt::format("{} expected {} columns, got {}", path_display(cursor.path),
                    cursor.header.field_count(), record.field_count()));
  }
  std::string_view timestamp_text = record.field(cursor.columns.timestamp);
  std::string timestamp_scratch;
  // A record all ASCII passes every field's check at once, in every profile encoding.
  if (ascii_prefix_length(record.bytes()) != record.bytes().size()) {
    std::string scratch;
    // Every field is decoded, though only the timestamp's text is used, so that a bad byte in any
    // column is refused.
    for (std::size_t i = 0; i < record.field_count(); ++i) {
      auto text = decode_merge_field(cursor.encoding, profile, record.field(i), scratch);
      if (!text) {
        return ConverterError::data(
            row, kEncodingErrorCode,
            fmt::format("{}: {}", path_display(cursor.path), text.error().message()));
      }
      if (i == cursor.columns.timestamp) {
        // Later fields reuse the scratch text: keep the timestamp's own copy.
        timestamp_text = *text;
        // Only text that lies in `scratch` needs saving; a view into the record stays valid. The
        // view is set again after the swap because a short string's characters can move with it.
        if (!text->empty() && text->data() == scratch.data()) {
          timestamp_scratch.swap(scratch);
          timestamp_text = timestamp_scratch;
        }
      }
    }
  }
  MIROK_TRY_ASSIGN(const std::int64_t millis,
                   parse_timestamp(cursor.timestampFormat, timestamp_text, row));
  // Equal timestamps pass: after 1000, another 1000 is accepted and 999 is refused. A refused
  // record leaves the cursor's timestamps unchanged.
  if (cursor.previousEpochMillis && millis < *cursor.previousEpochMillis) {
    return ConverterError::data(
        row, kTimeOrderCode,
        fmt::format("{} timestamp {} is before previous {}", path_display(cursor.path), millis,
                    *cursor.previousEpochMillis));
  }
  cursor.previousEpochMillis = millis;
  cursor.lastEpochMillis = millis;
  if (!cursor.firstEpochMillis) cursor.firstEpochMillis = millis;
  return millis;
}

Result<bool> read_checked_csv_merge_record(CsvMergeCursor& cursor, const CsvProfile& profile,
                                           CsvByteRecord& out, std::int64_t& epoch_millis) {
  MIROK_TRY_ASSIGN(auto raw, read_raw_csv_merge_record(cursor));
  if (!raw) return false;
  MIROK_TRY_ASSIGN(epoch_millis, check_csv_merge_record(cursor, profile, *raw));
  // Set only after the checks pass, so at the end of the input or on an error `out` keeps its
  // former value.
  out = *raw;
  return true;
}

Result<bool> advance_csv_merge_cursor(CsvMergeCursor& cursor, const CsvProfile& profile) {
  // Cleared before reading, so that the end of the input or an error leaves no stale record marked
  // as held.
  cursor.holds = false;
  cursor.heldIsView = false;
  cursor.heldLine = {};
  CsvByteRecord record;
  std::int64_t millis = 0;
  MIROK_TRY_ASSIGN(const bool read, read_checked_csv_merge_record(cursor, profile, record, millis));
  if (!read) return false;
  cursor.held.assign(record);
  cursor.heldEpochMillis = millis;
  cursor.holds = true;
  return true;
}

}  // namespace mirok::core::csv_merge
