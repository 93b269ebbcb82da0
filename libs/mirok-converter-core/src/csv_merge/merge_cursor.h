// One input of a merge read record by record: its BOM and header checked against the
// Profile, then each data record checked for its field count, its encoding, its
// timestamp and its input's time order. Fields stay raw bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "compiled_profile/compiled_profile.h"
#include "csv_merge/merge_record.h"
#include "encoding/encoding.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/csv_record_reader.h"
#include "mirok/core/error.h"
#include "time/timestamp.h"

namespace mirok::core::csv_merge {

inline constexpr std::size_t kMergeInputBufferBytes = 8 * 1024 * 1024;
// Enough for a header and a first record: what the request check reads of each input.
inline constexpr std::size_t kMergeHeadBufferBytes = 64 * 1024;
// A record longer than this is refused rather than grown without bound.
inline constexpr std::uint64_t kMergeRecordByteLimit = 1024 * 1024;
inline constexpr std::string_view kTimeOrderCode = "time_order";

struct CsvMergeCursor {
  std::filesystem::path path;
  std::unique_ptr<BoundedCsvRecordReader> reader;
  MergeRecord header;
  ColumnIndexes columns;
  std::uint64_t fileLength = 0;
  std::uint64_t bomLength = 0;
  std::uint64_t baseOffset = 0;
  std::optional<std::int64_t> firstEpochMillis;
  std::optional<std::int64_t> lastEpochMillis;
  std::optional<std::int64_t> previousEpochMillis;
  bool holds = false;  // `held` and `heldEpochMillis` are meaningful
  MergeRecord held;
  // A cursor fed by a read-ahead holds its record in the read-ahead's batch instead:
  // `heldView` is the record there and `held` is filled from it only on demand
  // (settle_held_record). Valid until the cursor takes its next record.
  bool heldIsView = false;
  CsvByteRecord heldView;
  // The held record as the merged output writes it, when it was rendered ahead; empty
  // otherwise (a written record is never empty: it ends with CR LF).
  std::string_view heldLine;
  std::int64_t heldEpochMillis = 0;
  std::uint64_t recordsRead = 0;
  // The reader's consumed bytes after the last record it gave (kept here so that a
  // cursor fed by a read-ahead thread knows it too).
  std::uint64_t consumed = 0;
  // The reader refuses a record whose field count differs from the first it read.
  std::size_t readerFieldCount = 0;
  char delimiter = ',';
  std::size_t bufferBytes = kMergeInputBufferBytes;
  Encoding encoding = Encoding::utf8();
  CompiledTimestampFormat timestampFormat;

  // min(fileLength, baseOffset + consumed bytes): just past the held record.
  std::uint64_t next_byte() const noexcept;
};

// One field decoded strictly with the profile's encoding: its text (the bytes
// themselves, or `scratch` for legacy text beyond ASCII), or decode_text's error.
Result<std::string_view> decode_merge_field(Encoding encoding, const CsvProfile& profile,
                                            std::string_view bytes, std::string& scratch);

// Opens `path`, checks its BOM and header and positions it after the header.
Result<CsvMergeCursor> open_csv_merge_cursor(const std::filesystem::path& path,
                                             const CsvProfile& profile,
                                             std::size_t buffer_bytes = kMergeInputBufferBytes);

// Opens like open_csv_merge_cursor, then restarts reading at `next_byte` with no header
// (the caller checks `next_byte` against fileLength first).
Status reposition_csv_merge_cursor(CsvMergeCursor& cursor, std::uint64_t next_byte);

// Reads on through a reader of `buffer_bytes` from where the cursor's reader stopped, its
// byte count and field-count rule carried over: a cursor opened with a small buffer to
// read its head goes on through the full one. Nothing when the buffer is that large.
Status widen_csv_merge_cursor_buffer(CsvMergeCursor& cursor, std::size_t buffer_bytes);

// Reads the next data record into `held`: true when one is held, false at the end.
Result<bool> advance_csv_merge_cursor(CsvMergeCursor& cursor, const CsvProfile& profile);

// The next raw record as the reader's view (valid until its next read), none at the end;
// a failed read of the file is `Io`, malformed or oversized records and a field count
// other than the reader's first record are `Csv`. Moves only the reader and `consumed`.
Result<std::optional<CsvByteRecord>> read_raw_csv_merge_record(CsvMergeCursor& cursor);

// The checks and counting of advance_csv_merge_cursor for a record read raw: its field
// count, encoding, timestamp and time order; its timestamp.
Result<std::int64_t> check_csv_merge_record(CsvMergeCursor& cursor, const CsvProfile& profile,
                                            const CsvByteRecord& record);

// The checks and counting of advance_csv_merge_cursor without taking the record: true
// with the record as a view into the cursor's reader (valid until its next read) and its
// timestamp, false at the end. The held record is left as it was.
Result<bool> read_checked_csv_merge_record(CsvMergeCursor& cursor, const CsvProfile& profile,
                                           CsvByteRecord& record, std::int64_t& epoch_millis);

// Copies a held record that is still a view into `held`, so that it outlives the view.
inline void settle_held_record(CsvMergeCursor& cursor) {
  if (!cursor.heldIsView) return;
  cursor.held.assign(cursor.heldView);
  cursor.heldIsView = false;
}

}  // namespace mirok::core::csv_merge
