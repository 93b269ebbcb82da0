// MT5 tick CSV and MT5 M1 bar CSV: the two text outputs for the MetaTrader 5 tester,
// their line formats and the line readers that define the formats for the verification.
// Their writers are production_writers/mt5_csv_writers.h.
//
// Tick line: "2024.01.02 10:30:15.250,1.10000,1.10012\n"
// Bar line:  "2024.01.02,10:30,1.10000,1.10020,1.09990,1.10010,42,1500,12\n"
// No header, no quoting, line feed only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "mirok/core/error.h"

namespace mirok::core {

inline constexpr std::string_view kMt5TickCsvFormatName = "MT5_TICK_CSV";
inline constexpr std::string_view kMt5BarCsvFormatName = "MT5_M1_CSV";

// ---------------------------------------------------------------------------
// Line formatting

// One line under construction. The longest line (a bar with four 21-byte prices, two
// 20-digit volumes and an 11-byte spread) is 159 bytes; the capacity leaves room.
struct Mt5LineBuffer {
  static constexpr std::size_t kCapacity = 256;
  std::array<char, kCapacity> bytes{};
  std::size_t size = 0;

  void clear() noexcept { size = 0; }
  void push(char c) noexcept { bytes[size++] = c; }
  void append(const char* data, std::size_t n) noexcept {
    std::memcpy(bytes.data() + size, data, n);
    size += n;
  }
  std::string_view view() const noexcept { return {bytes.data(), size}; }
};

// The last formatted date: one day number and its ten bytes "yyyy.MM.dd". Ticks come in
// runs of one day, so the calendar is computed once per day.
struct Mt5DateCache {
  bool present = false;
  std::int64_t day = 0;
  std::array<char, 10> bytes{};
};

// 10^digits as a signed 64-bit integer, or `Overflow` "MT5 price scale".
Result<std::int64_t> mt5_price_scale(std::uint32_t digits);

// Appends `value` in decimal, left-padded with '0' to at least `min_width` digits
// (a width above 20 counts as 20).
void push_padded_decimal(Mt5LineBuffer& buffer, std::uint64_t value,
                         std::size_t min_width) noexcept;

// Appends the fixed-point form of a price: '-' for a negative count, the whole part
// without padding, then for digits > 0 a '.' and exactly `digits` fraction digits.
// `Overflow` "MT5 price scale" when 10^digits does not fit an i64 (nothing appended).
Status format_mt5_price(Mt5LineBuffer& buffer, std::int64_t units, std::uint32_t digits);

// Appends the ten bytes "yyyy.MM.dd" of the UTC day holding `epoch_millis`; `Overflow`
// "MT5 timestamp year" before year 0 and "MT5 date width" after year 9999.
Status format_mt5_date(Mt5DateCache& cache, Mt5LineBuffer& buffer, std::int64_t epoch_millis);

// ---------------------------------------------------------------------------
// Line readers (used by the verification to re-read finished files)

// Why a line was refused: a static snake_case code and a message.
struct Mt5LineIssue {
  std::string_view code;
  std::string message;
  friend bool operator==(const Mt5LineIssue&, const Mt5LineIssue&) = default;
};

// A price in the fixed-point form with exactly `digits` decimals, or the refusal text.
Expected<std::int64_t, std::string> parse_mt5_price(std::string_view text, std::uint32_t digits);

// `line` without its line end; `record` is the 1-based line number used in messages.
// A tick line gives its timestamp, a bar line its open time, in epoch milliseconds.
Expected<std::int64_t, Mt5LineIssue> read_mt5_tick_line(std::string_view line, std::uint32_t digits,
                                                        std::uint64_t record);
Expected<std::int64_t, Mt5LineIssue> read_mt5_bar_line(std::string_view line, std::uint32_t digits,
                                                       std::uint64_t record);

}  // namespace mirok::core
