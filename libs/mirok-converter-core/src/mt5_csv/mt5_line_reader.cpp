// The MT5 CSV line readers. They define what a well-formed line is for the
// verification: every problem becomes one issue, none is an error.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "mirok/core/text.h"
#include "mt5_csv/mt5_csv.h"
#include "time/timestamp.h"

namespace mirok::core {
namespace {

constexpr std::string_view kLineTimestampFormat = "yyyy.MM.dd HH:mm:ss.SSS";

// Unsigned decimal of one or more digits; false on anything else or overflow.
bool parse_u64_digits(std::string_view text, std::uint64_t& out) noexcept {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    value = value * 10 + d;
  }
  out = value;
  return true;
}

// Signed 64-bit decimal of digits only (the sign was handled by the caller).
bool parse_i64_digits(std::string_view text, std::int64_t& out) noexcept {
  std::uint64_t value = 0;
  if (!parse_u64_digits(text, value)) return false;
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  out = static_cast<std::int64_t>(value);
  return true;
}

// An optional '+' then digits.
bool parse_volume_field(std::string_view text, std::uint64_t& out) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_u64_digits(text, out);
}

// An optional '+' or '-' then digits, within i32.
bool parse_spread_field(std::string_view text, std::int64_t& out) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (!parse_u64_digits(text, magnitude)) return false;
  const std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
  if (magnitude > limit) return false;
  out = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

// Splits at every ','; returns the number of fields (fields past `N` are only counted).
template <std::size_t N>
std::size_t split_fields(std::string_view line, std::array<std::string_view, N>& fields) noexcept {
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    const std::size_t stop = comma == std::string_view::npos ? line.size() : comma;
    if (count < N) fields[count] = line.substr(start, stop - start);
    ++count;
    if (comma == std::string_view::npos) return count;
    start = comma + 1;
  }
}

Mt5LineIssue issue(std::string_view code, std::string message) {
  return Mt5LineIssue{code, std::move(message)};
}

// The line's timestamp in UTC; a refusal carries the error's display text.
Expected<std::int64_t, Mt5LineIssue> parse_line_timestamp(std::string_view text,
                                                          std::uint64_t record) {
  // Compiled once; each thread keeps its own copy, whose date cache then serves the
  // runs of lines of one date (the cache maps a date's text to its day, the same for
  // every line).
  static const CompiledTimestampFormat compiled = [] {
    auto c = compile_timestamp_format(kLineTimestampFormat, "UTC");
    return c ? c.value() : CompiledTimestampFormat{};
  }();
  thread_local CompiledTimestampFormat format = compiled;
  auto parsed = parse_timestamp(format, text, record);
  if (!parsed) return issue("bad_timestamp", parsed.error().message());
  return parsed.value();
}

Expected<std::int64_t, Mt5LineIssue> read_price(std::string_view text, std::uint32_t digits,
                                                std::string_view code, std::uint64_t record) {
  auto price = parse_mt5_price(text, digits);
  if (!price) return issue(code, fmt::format("record {}: {}", record, price.error()));
  return price.value();
}

// The price as the writers write it ("1.08512": digits, then a point and exactly
// `digits` decimals when there are any), at most 18 digits in all: its value is the
// digits read as one number, which cannot overflow. False for anything else, which the
// full reading then accepts or refuses with its reason.
bool read_plain_mt5_price(std::string_view text, std::uint32_t digits,
                          std::int64_t& units) noexcept {
  const std::size_t n = text.size();
  const std::size_t point = digits == 0 ? n : n - digits - 1;
  if (n == 0 || n > (digits == 0 ? 18 : 19) ||
      (digits != 0 && (n < digits + 2 || text[point] != '.'))) {
    return false;
  }
  std::int64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i == point) continue;
    if (!is_ascii_digit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  units = value;
  return true;
}

}  // namespace

Expected<std::int64_t, std::string> parse_mt5_price(std::string_view text, std::uint32_t digits) {
  if (std::int64_t units = 0; read_plain_mt5_price(text, digits, units)) return units;
  if (text.empty() || text.front() == '-' || text.front() == '+') {
    return std::string("price must be a non-negative fixed-point number");
  }
  std::string_view whole = text;
  std::string_view fraction;
  if (digits == 0) {
    if (text.find('.') != std::string_view::npos) {
      return std::string("price must not contain a decimal point");
    }
  } else {
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos) {
      return fmt::format("price must contain exactly {} decimal places", digits);
    }
    whole = text.substr(0, point);
    fraction = text.substr(point + 1);
    if (fraction.size() != digits || fraction.find('.') != std::string_view::npos) {
      return fmt::format("price must contain exactly {} decimal places", digits);
    }
    if (whole.empty()) return std::string("price contains a non-digit");
  }
  if (!std::all_of(whole.begin(), whole.end(), is_ascii_digit) ||
      !std::all_of(fraction.begin(), fraction.end(), is_ascii_digit)) {
    return std::string("price contains a non-digit");
  }
  auto scale = mt5_price_scale(digits);
  if (!scale) return std::string("price scale overflow");
  std::int64_t whole_value = 0;
  if (!parse_i64_digits(whole, whole_value)) return std::string("price whole part overflow");
  std::int64_t fraction_value = 0;
  if (!fraction.empty() && !parse_i64_digits(fraction, fraction_value)) {
    return std::string("price fraction overflow");
  }
  std::int64_t units = 0;
  if (__builtin_mul_overflow(whole_value, scale.value(), &units) ||
      __builtin_add_overflow(units, fraction_value, &units)) {
    return std::string("price value overflow");
  }
  return units;
}

Expected<std::int64_t, Mt5LineIssue> read_mt5_tick_line(std::string_view line, std::uint32_t digits,
                                                        std::uint64_t record) {
  std::array<std::string_view, 3> f;
  const std::size_t count = split_fields(line, f);
  if (count != 3) {
    return issue("column_count",
                 fmt::format("record {}: expected 3 columns, got {}", record, count));
  }
  auto time = parse_line_timestamp(f[0], record);
  if (!time) return time;
  auto bid = read_price(f[1], digits, "bad_bid", record);
  if (!bid) return bid;
  auto ask = read_price(f[2], digits, "bad_ask", record);
  if (!ask) return ask;
  if (ask.value() < bid.value()) {
    return issue("ask_less_than_bid", fmt::format("record {}: ask is below bid", record));
  }
  return time;
}

Expected<std::int64_t, Mt5LineIssue> read_mt5_bar_line(std::string_view line, std::uint32_t digits,
                                                       std::uint64_t record) {
  std::array<std::string_view, 9> f;
  const std::size_t count = split_fields(line, f);
  if (count != 9) {
    return issue("column_count",
                 fmt::format("record {}: expected 9 columns, got {}", record, count));
  }
  // "{date} {hh:mm}:00.000"; a well-formed line fits the stack buffer, a longer text
  // still has to reach the parser for its message.
  constexpr std::string_view kSeconds = ":00.000";
  const std::size_t length = f[0].size() + 1 + f[1].size() + kSeconds.size();
  std::array<char, 32> small;
  std::string large;
  char* stamp = small.data();
  if (length > small.size()) {
    large.resize(length);
    stamp = large.data();
  }
  char* out = std::copy(f[0].begin(), f[0].end(), stamp);
  *out++ = ' ';
  out = std::copy(f[1].begin(), f[1].end(), out);
  std::copy(kSeconds.begin(), kSeconds.end(), out);
  auto time = parse_line_timestamp(std::string_view(stamp, length), record);
  if (!time) return time;

  constexpr std::array<std::string_view, 4> kPriceCodes = {"bad_open", "bad_high", "bad_low",
                                                           "bad_close"};
  std::array<std::int64_t, 4> ohlc{};
  for (std::size_t i = 0; i < ohlc.size(); ++i) {
    auto price = read_price(f[2 + i], digits, kPriceCodes[i], record);
    if (!price) return price;
    ohlc[i] = price.value();
  }
  const auto [open, high, low, close] = ohlc;
  if (low > std::min(open, close) || low > high || high < std::max(open, close)) {
    return issue("invalid_ohlc", fmt::format("record {}: OHLC range is inconsistent", record));
  }

  std::uint64_t tick_volume = 0;
  if (!parse_volume_field(f[6], tick_volume)) {
    return issue("bad_tick_volume", fmt::format("record {}: invalid TickVolume", record));
  }
  if (tick_volume == 0) {
    return issue("bad_tick_volume",
                 fmt::format("record {}: TickVolume must be greater than zero", record));
  }
  std::uint64_t real_volume = 0;
  if (!parse_volume_field(f[7], real_volume)) {
    return issue("bad_real_volume", fmt::format("record {}: invalid RealVolume", record));
  }
  std::int64_t spread = 0;
  if (!parse_spread_field(f[8], spread)) {
    return issue("bad_spread", fmt::format("record {}: invalid Spread", record));
  }
  if (spread < 0) {
    return issue("bad_spread", fmt::format("record {}: Spread must be non-negative", record));
  }
  return time;
}

}  // namespace mirok::core
