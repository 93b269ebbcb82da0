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

// Reads the next data record into `held`: true when one is held, false at the end.
Result<bool> advance_csv_merge_cursor(CsvMergeCursor& cursor, const CsvProfile& profile);

}  // namespace mirok::core::csv_merge
