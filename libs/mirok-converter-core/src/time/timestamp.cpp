#include "time/timestamp.h"

#include <bit>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "mirok/core/text.h"

namespace mirok::core {
namespace {

constexpr std::string_view kIsoTimestampFormat = "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'";
constexpr std::string_view kUnixMillis = "unixMillis";
constexpr std::string_view kUnixSeconds = "unixSeconds";

constexpr std::size_t kDateBytes = 10;  // "yyyy?MM?dd"

// Every failure below builds its message off the hot path.

[[gnu::cold, gnu::noinline]] ConverterError unsupported_format_error(std::string_view name) {
  return ConverterError::profile(fmt::format("unsupported timestamp format {}; supported: {}", name,
                                             fmt::join(SUPPORTED_TIMESTAMP_FORMATS, ", ")));
}

[[gnu::cold, gnu::noinline]] ConverterError bad_timestamp(std::uint64_t row, std::string message) {
  return ConverterError::data(row, kBadTimestampCode, std::move(message));
}

[[gnu::cold, gnu::noinline]] ConverterError shape_error(std::string_view text, std::uint64_t row) {
  return bad_timestamp(row, "expected configured format, got " + quote_text(text));
}

[[gnu::cold, gnu::noinline]] ConverterError non_digit_error(std::uint64_t row) {
  return bad_timestamp(row, "timestamp contains a non-digit");
}

[[gnu::cold, gnu::noinline]] ConverterError date_range_error(std::string_view text,
                                                             std::uint64_t row) {
  return bad_timestamp(row, fmt::format("date out of range: {}", text));
}

[[gnu::cold, gnu::noinline]] ConverterError date_time_range_error(std::string_view text,
                                                                  std::uint64_t row) {
  return bad_timestamp(row, fmt::format("date/time out of range: {}", text));
}

[[gnu::cold, gnu::noinline]] ConverterError overflow_error(std::string_view text) {
  return ConverterError::overflow(fmt::format("timestamp {}", text));
}

// Value of the ASCII digit `c`, or a number above 9 for any other byte.
inline unsigned digit_value(char c) noexcept {
  return static_cast<unsigned char>(static_cast<unsigned char>(c) - '0');
}

bool is_leap_year(std::int64_t year) noexcept {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(std::int64_t year, unsigned month) noexcept {
  static constexpr std::uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Little-endian loads of fixed text positions for reading several digits at once.
inline std::uint64_t load_timestamp_u64(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

inline std::uint32_t load_u32(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  return v;
}

// `x` holds text bytes XOR '0', so ASCII digits became 0..9. A byte of `mask` 0xF0 marks
// a position that must hold a digit. A byte is a digit exactly when its high nibble is
// 0 and adding 6 keeps it so; a carry out of a byte only comes from a byte that has
// already failed.
template <class U>
inline bool all_digits(U x, U mask) noexcept {
  constexpr U kSixes = static_cast<U>(0x0606060606060606u);
  return ((x | (x + kSixes)) & mask) == 0;
}

inline unsigned byte_at(std::uint64_t x, unsigned index) noexcept {
  return static_cast<unsigned>((x >> (8 * index)) & 0xFF);
}

enum class TextFault : std::uint8_t { None, Shape, NonDigit, DateRange, DateTimeRange };

// Fixed positions only, before any digit is read. No trimming: a blank anywhere fails.
inline bool has_configured_shape(const CompiledTimestampFormat& format,
                                 std::string_view text) noexcept {
  const bool millis = format.kind == TimestampKind::TextMillis;
  const std::size_t length = !millis ? 19 : format.iso ? 24 : 23;
  if (text.size() != length) {
    return false;
  }
  const char* p = text.data();
  const char sep = format.date_separator;
  bool shape_ok = (p[4] == sep) & (p[7] == sep) & (p[10] == (format.iso ? 'T' : ' ')) &
                  (p[13] == ':') & (p[16] == ':');
  if (millis) {
    shape_ok &= p[19] == '.';
    if (format.iso) {
      shape_ok &= p[23] == 'Z';
    }
  }
  return shape_ok;
}

inline bool date_is_cached(const CompiledTimestampFormat& format, const char* p) noexcept {
  return format.has_cached_date && std::memcmp(p, format.cached_date_text.data(), kDateBytes) == 0;
}

// The day number of the date at the start of a text of the configured shape; a date
// that passes its checks replaces the cached one.
TextFault parse_date(CompiledTimestampFormat& format, const char* p,
                     std::int64_t& day_number) noexcept {
  const unsigned y0 = digit_value(p[0]), y1 = digit_value(p[1]), y2 = digit_value(p[2]),
                 y3 = digit_value(p[3]);
  const unsigned mo0 = digit_value(p[5]), mo1 = digit_value(p[6]);
  const unsigned d0 = digit_value(p[8]), d1 = digit_value(p[9]);
  if ((y0 > 9) | (y1 > 9) | (y2 > 9) | (y3 > 9) | (mo0 > 9) | (mo1 > 9) | (d0 > 9) | (d1 > 9)) {
    return TextFault::NonDigit;
  }
  const std::int64_t year = y0 * 1000 + y1 * 100 + y2 * 10 + y3;
  const unsigned month = mo0 * 10 + mo1;
  const unsigned day = d0 * 10 + d1;
  if (year < 1970 || month < 1 || month > 12) {
    return TextFault::DateRange;
  }
  if (day < 1 || day > days_in_month(year, month)) {
    return TextFault::DateTimeRange;
  }
  day_number = days_since_epoch(year, month, day);
  format.has_cached_date = true;
  format.cached_day = day_number;
  std::memcpy(format.cached_date_text.data(), p, kDateBytes);
  return TextFault::None;
}

// The time of day of a text of the configured shape, added to its day number.
inline TextFault parse_time_of_day(const CompiledTimestampFormat& format, const char* p,
                                   std::int64_t day_number, std::int64_t& out) noexcept {
  // "HH:mm:ss" at 11 and, for milliseconds, ".SSS" at 19; the separators passed the
  // shape check, so only the digit positions are tested.
  constexpr std::uint64_t kZeros64 = 0x3030303030303030u;
  const std::uint64_t hms = load_timestamp_u64(p + 11) ^ kZeros64;
  bool digits_ok = all_digits<std::uint64_t>(hms, 0xF0F000F0F000F0F0u);
  std::uint32_t sub = 0;
  if (format.kind == TimestampKind::TextMillis) {
    sub = load_u32(p + 19) ^ 0x30303030u;
    digits_ok &= all_digits<std::uint32_t>(sub, 0xF0F0F000u);
  }
  if (!digits_ok) {
    return TextFault::NonDigit;
  }
  const unsigned hour = byte_at(hms, 0) * 10 + byte_at(hms, 1);
  const unsigned minute = byte_at(hms, 3) * 10 + byte_at(hms, 4);
  const unsigned second = byte_at(hms, 6) * 10 + byte_at(hms, 7);
  if ((hour > 23) | (minute > 59) | (second > 59)) {
    return TextFault::DateTimeRange;
  }
  const unsigned milli = (sub >> 8 & 0xFF) * 100 + (sub >> 16 & 0xFF) * 10 + (sub >> 24);
  // Four-digit years keep every step far inside the signed 64-bit range.
  const std::int64_t seconds = day_number * 86400 + hour * 3600 + minute * 60 + second;
  out = (seconds - format.offset_seconds) * 1000 + milli;
  return TextFault::None;
}

[[gnu::cold, gnu::noinline]] Result<std::int64_t> text_fault_error(TextFault fault,
                                                                   std::string_view text,
                                                                   std::uint64_t row) {
  switch (fault) {
    case TextFault::Shape:
      return shape_error(text, row);
    case TextFault::NonDigit:
      return non_digit_error(row);
    case TextFault::DateRange:
      return date_range_error(text, row);
    case TextFault::DateTimeRange:
    case TextFault::None:
      break;
  }
  return date_time_range_error(text, row);
}

// A text whose date is not the cached one. Out of line: it runs once per date, and
// inlined it would crowd the per-tick path with its registers.
[[gnu::noinline]] Result<std::int64_t> parse_text_with_new_date(CompiledTimestampFormat& format,
                                                                std::string_view text,
                                                                std::uint64_t row) {
  std::int64_t day_number = 0;
  std::int64_t millis = 0;
  TextFault fault = parse_date(format, text.data(), day_number);
  if (fault == TextFault::None) {
    fault = parse_time_of_day(format, text.data(), day_number, millis);
  }
  if (fault != TextFault::None) {
    return text_fault_error(fault, text, row);
  }
  return millis;
}

inline bool is_timestamp_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A signed decimal integer: optional sign, one or more digits, nothing else.
bool parse_i64(std::string_view text, std::int64_t& out) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) {
    return false;
  }
  std::uint64_t magnitude = 0;
  if (text.size() - i <= 18) {
    // Eighteen digits cannot overflow.
    for (; i < text.size(); ++i) {
      const unsigned d = digit_value(text[i]);
      if (d > 9) {
        return false;
      }
      magnitude = magnitude * 10 + d;
    }
  } else {
    // The negative range is one larger than the positive.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
    for (; i < text.size(); ++i) {
      const unsigned d = digit_value(text[i]);
      if (d > 9 || magnitude > (limit - d) / 10) {
        return false;
      }
      magnitude = magnitude * 10 + d;
    }
  }
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

[[gnu::noinline]] Result<std::int64_t> parse_epoch_timestamp(const CompiledTimestampFormat& format,
                                                             std::string_view text,
                                                             std::uint64_t row) {
  // Unicode white space starts with an ASCII space or a byte above 0x7F; plain ASCII
  // ends skip the general trim.
  std::string_view trimmed = text;
  if (text.empty() || is_timestamp_space(text.front()) || is_timestamp_space(text.back()) ||
      static_cast<unsigned char>(text.front()) >= 0x80 ||
      static_cast<unsigned char>(text.back()) >= 0x80) {
    trimmed = trim_unicode_whitespace(text);
  }
  std::int64_t value = 0;
  if (!parse_i64(trimmed, value)) [[unlikely]] {
    return bad_timestamp(row, "invalid epoch timestamp " + quote_text(text));
  }
  if (format.kind == TimestampKind::UnixSeconds) {
    std::int64_t millis = 0;
    if (__builtin_mul_overflow(value, std::int64_t{1000}, &millis)) [[unlikely]] {
      return overflow_error(text);
    }
    return millis;
  }
  return value;
}

}  // namespace

Status validate_timestamp_format(std::string_view name) {
  if (timestamp_format_rank(name) == std::numeric_limits<std::size_t>::max()) {
    return unsupported_format_error(name);
  }
  return {};
}

Result<std::int32_t> parse_source_timezone(std::string_view zone) {
  if (zone == "UTC") {
    return 0;
  }
  if (zone.size() != 9 || zone.substr(0, 3) != "UTC" || (zone[3] != '+' && zone[3] != '-') ||
      zone[6] != ':') {
    return ConverterError::profile(
        fmt::format("unsupported sourceTimezone {}; expected UTC or UTC+HH:MM / UTC-HH:MM", zone));
  }
  const unsigned h0 = digit_value(zone[4]);
  const unsigned h1 = digit_value(zone[5]);
  if (h0 > 9 || h1 > 9) {
    return ConverterError::profile(fmt::format("invalid sourceTimezone hour in {}", zone));
  }
  const unsigned m0 = digit_value(zone[7]);
  const unsigned m1 = digit_value(zone[8]);
  if (m0 > 9 || m1 > 9) {
    return ConverterError::profile(fmt::format("invalid sourceTimezone minute in {}", zone));
  }
  const std::int32_t hours = static_cast<std::int32_t>(h0 * 10 + h1);
  const std::int32_t minutes = static_cast<std::int32_t>(m0 * 10 + m1);
  if (hours > 14 || minutes >= 60 || (hours == 14 && minutes != 0)) {
    return ConverterError::profile(fmt::format("sourceTimezone offset out of range: {}", zone));
  }
  const std::int32_t magnitude = hours * 3600 + minutes * 60;
  return zone[3] == '-' ? -magnitude : magnitude;
}

Result<CompiledTimestampFormat> compile_timestamp_format(std::string_view name,
                                                         std::string_view zone) {
  CompiledTimestampFormat format;
  if (name == kUnixMillis || name == kUnixSeconds) {
    if (zone != "UTC") {
      return ConverterError::profile(
          fmt::format("{} is an absolute epoch format and requires sourceTimezone UTC", name));
    }
    format.kind = name == kUnixMillis ? TimestampKind::UnixMillis : TimestampKind::UnixSeconds;
    return format;
  }
  if (name == kIsoTimestampFormat) {
    if (zone != "UTC") {
      return ConverterError::profile("ISO timestamp ending in Z requires sourceTimezone UTC");
    }
    format.kind = TimestampKind::TextMillis;
    format.iso = true;
    format.date_separator = '-';
    return format;
  }
  if (timestamp_format_rank(name) == std::numeric_limits<std::size_t>::max()) {
    return unsupported_format_error(name);
  }
  // One of the six "yyyy?MM?dd HH:mm:ss[.SSS]" names.
  MIROK_TRY_ASSIGN(format.offset_seconds, parse_source_timezone(zone));
  format.kind = name.size() == 19 ? TimestampKind::TextSeconds : TimestampKind::TextMillis;
  format.date_separator = name[4];
  return format;
}

Result<std::int64_t> parse_timestamp(CompiledTimestampFormat& format, std::string_view text,
                                     std::uint64_t row) {
  // Every path but the cached-date one is a tail call, so the common case needs no
  // saved registers.
  if (format.kind == TimestampKind::UnixMillis || format.kind == TimestampKind::UnixSeconds)
      [[unlikely]] {
    return parse_epoch_timestamp(format, text, row);
  }
  if (!has_configured_shape(format, text)) [[unlikely]] {
    return text_fault_error(TextFault::Shape, text, row);
  }
  if (!date_is_cached(format, text.data())) [[unlikely]] {
    return parse_text_with_new_date(format, text, row);
  }
  std::int64_t millis = 0;
  const TextFault fault = parse_time_of_day(format, text.data(), format.cached_day, millis);
  if (fault != TextFault::None) [[unlikely]] {
    return text_fault_error(fault, text, row);
  }
  return millis;
}

Result<std::int64_t> parse_timestamp_text(std::string_view text, std::uint64_t row,
                                          std::string_view format_name, std::string_view zone) {
  MIROK_TRY_ASSIGN(CompiledTimestampFormat format, compile_timestamp_format(format_name, zone));
  return parse_timestamp(format, text, row);
}

std::size_t timestamp_format_rank(std::string_view name) noexcept {
  for (std::size_t i = 0; i < SUPPORTED_TIMESTAMP_FORMATS.size(); ++i) {
    if (SUPPORTED_TIMESTAMP_FORMATS[i] == name) {
      return i;
    }
  }
  return std::numeric_limits<std::size_t>::max();
}

}  // namespace mirok::core
