// Timestamp formats of input CSV files, the fixed source offset, and the rule that
// turns one timestamp text into UTC epoch milliseconds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "mirok/core/error.h"

namespace mirok::core {

// The accepted `timestampFormat` names. The order is observable: inspection breaks
// ties by it and the refusal message lists the names in it.
inline constexpr std::array<std::string_view, 9> SUPPORTED_TIMESTAMP_FORMATS = {
    "yyyy.MM.dd HH:mm:ss.SSS",
    "yyyy-MM-dd HH:mm:ss.SSS",
    "yyyy/MM/dd HH:mm:ss.SSS",
    "yyyy.MM.dd HH:mm:ss",
    "yyyy-MM-dd HH:mm:ss",
    "yyyy/MM/dd HH:mm:ss",
    "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'",
    "unixMillis",
    "unixSeconds",
};

// Data error code of every per-value timestamp failure.
inline constexpr std::string_view kBadTimestampCode = "bad_timestamp";

enum class TimestampKind : std::uint8_t {
  TextSeconds = 0,  // "yyyy?MM?dd HH:mm:ss"
  TextMillis = 1,   // "yyyy?MM?dd HH:mm:ss.SSS" and the ISO form
  UnixMillis = 2,
  UnixSeconds = 3,
};

// A format name and zone resolved once. parse_timestamp updates the date cache, so
// each thread compiles its own value; copies are independent.
struct CompiledTimestampFormat {
  TimestampKind kind = TimestampKind::TextSeconds;
  bool iso = false;  // 'T' between date and time and a trailing 'Z' are required
  char date_separator = '-';
  std::int32_t offset_seconds = 0;  // east of UTC; 0 for the epoch and ISO forms

  // The last date parsed from scratch that passed its range checks: its first ten
  // text bytes ("yyyy?MM?dd") and its day number. Ticks come in runs of one date, so
  // most parses reduce the date to one comparison.
  bool has_cached_date = false;
  std::int64_t cached_day = 0;
  std::array<char, 10> cached_date_text{};
};

// Accepts exactly the nine names; anything else is the `Profile` error
// "unsupported timestamp format {name}; supported: {list}".
Status validate_timestamp_format(std::string_view name);

// "UTC" or "UTC+HH:MM" / "UTC-HH:MM" (hours 00..14, 14 only with :00) as seconds east
// of UTC; a `Profile` error otherwise.
Result<std::int32_t> parse_source_timezone(std::string_view zone);

// The compiled pair, cache empty; `Profile` errors for an unknown name, a bad zone, or
// a zone other than exactly "UTC" for the epoch and ISO forms.
Result<CompiledTimestampFormat> compile_timestamp_format(std::string_view name,
                                                         std::string_view zone);

// The text as decoded (not trimmed) into UTC epoch milliseconds. Per-value problems are
// `Data` errors with code "bad_timestamp" and `row`; an epoch value that leaves the
// signed 64-bit range once scaled is an `Overflow` error.
Result<std::int64_t> parse_timestamp(CompiledTimestampFormat& format, std::string_view text,
                                     std::uint64_t row);

// Compiles and parses in one call; no cache survives it.
Result<std::int64_t> parse_timestamp_text(std::string_view text, std::uint64_t row,
                                          std::string_view format_name, std::string_view zone);

// Position of `name` in SUPPORTED_TIMESTAMP_FORMATS; other names rank after all of them.
std::size_t timestamp_format_rank(std::string_view name) noexcept;

// Days from 1970-01-01 in the proleptic Gregorian calendar (year >= 1970 here).
constexpr std::int64_t days_since_epoch(std::int64_t year, std::int64_t month,
                                        std::int64_t day) noexcept {
  // Count years from March so that the leap day is the last day of its year.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t m = month <= 2 ? month + 9 : month - 3;
  const std::int64_t era = y / 400;
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t day_of_year = (153 * m + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace mirok::core
