// The time range a tick CSV source covers, measured from its head and its tail only,
// and the lenient reading of one record's timestamp that the measurement uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "mirok/core/csv_profile.h"
#include "mirok/core/csv_record_reader.h"
#include "mirok/core/error.h"

namespace mirok::core {

// Record byte limit of the head scan; also the size of the tail that is read.
inline constexpr std::uint64_t kSourceTimeRangeRecordLimit = 1048576;
inline constexpr std::uint64_t kSourceTimeRangeTailBytes = 1048576;
inline constexpr std::size_t kSourceTimeRangeReadBuffer = 64 * 1024;
// Data rows 2 to 10 are tried for the first timestamp; later rows are not looked at.
inline constexpr std::uint64_t kSourceTimeRangeHeadLastRow = 10;

// First and last source timestamps, UTC Unix milliseconds; `last_millis` >= `first_millis`.
struct SourceTimeRange {
  std::int64_t first_millis = 0;
  std::int64_t last_millis = 0;
  friend bool operator==(const SourceTimeRange&, const SourceTimeRange&) = default;
};

// The first timestamp among data rows 2..10 and the last one found in the final
// 1 MiB of the source (`input_bytes` is its size). None when the source has no
// record, when either end yields no timestamp, or when the last lies before the first.
// Never reads the whole file. Errors: Io naming `input` (open, position, read), the
// record reader's errors while reading the head, and resolve_header_columns' errors for
// a header the Profile does not describe. The tail's CSV errors only end the tail scan.
Result<std::optional<SourceTimeRange>> scan_source_time_range(const std::filesystem::path& input,
                                                              std::uint64_t input_bytes,
                                                              const CsvProfile& profile);

// The field at `column`, decoded with the Profile's encoding, trimmed of white space and
// parsed with its timestamp format and source time zone. A missing field or any failure
// gives none, never an error. `row` only numbers the record.
std::optional<std::int64_t> record_timestamp(const CsvByteRecord& record, std::size_t column,
                                             const CsvProfile& profile, std::uint64_t row);

}  // namespace mirok::core
