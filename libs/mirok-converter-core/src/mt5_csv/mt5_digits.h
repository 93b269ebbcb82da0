// Digit output for MT5 lines. The writers format one line per tick, so the formatting
// works on a local cursor (a char store could alias a size member and force reloads)
// and makes digits in pairs from one table.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mirok::core::mt5_digits {

inline constexpr char kPairs[] =
    "00010203040506070809"
    "10111213141516171819"
    "20212223242526272829"
    "30313233343536373839"
    "40414243444546474849"
    "50515253545556575859"
    "60616263646566676869"
    "70717273747576777879"
    "80818283848586878889"
    "90919293949596979899";

// Exactly two digits of a value below 100.
inline char* put_two(char* out, unsigned value) noexcept {
  std::memcpy(out, kPairs + value * 2, 2);
  return out + 2;
}

// Exactly three digits of a value below 1000.
inline char* put_three(char* out, unsigned value) noexcept {
  *out = static_cast<char>('0' + value / 100);
  return put_two(out + 1, value % 100);
}

inline constexpr std::uint64_t kPowersOfTen[20] = {
    1ULL,
    10ULL,
    100ULL,
    1000ULL,
    10000ULL,
    100000ULL,
    1000000ULL,
    10000000ULL,
    100000000ULL,
    1000000000ULL,
    10000000000ULL,
    100000000000ULL,
    1000000000000ULL,
    10000000000000ULL,
    100000000000000ULL,
    1000000000000000ULL,
    10000000000000000ULL,
    100000000000000000ULL,
    1000000000000000000ULL,
    10000000000000000000ULL,
};

// Number of decimal digits of `value` (1 for 0): bits * log10(2) ~ bits * 1233 / 4096,
// corrected by one comparison.
inline unsigned decimal_digits(std::uint64_t value) noexcept {
  const std::uint64_t v = value | 1;
  const auto estimate = static_cast<unsigned>((std::bit_width(v) * 1233) >> 12);
  return estimate + 1 - (v < kPowersOfTen[estimate] ? 1 : 0);
}

// Numbers are written in place, from their last digit backwards: building them
// elsewhere and copying the text would reload freshly stored bytes as a wider block,
// which stalls the store buffer.

// Exactly `count` digits of `value` (below 10^count), leading zeros included.
[[gnu::always_inline]] inline char* put_fixed_width(char* out, std::uint64_t value,
                                                    std::size_t count) noexcept {
  char* const end = out + count;
  char* p = end;
  for (; count >= 2; count -= 2) {
    const auto pair = static_cast<unsigned>(value % 100) * 2;
    value /= 100;
    p -= 2;
    std::memcpy(p, kPairs + pair, 2);
  }
  if (count == 1) p[-1] = static_cast<char>('0' + value);
  return end;
}

// Unsigned decimal, left-padded with '0' to `min_width`.
[[gnu::always_inline]] inline char* put_unsigned(char* out, std::uint64_t value,
                                                 std::size_t min_width) noexcept {
  std::size_t count = decimal_digits(value);
  if (count < min_width) count = min_width;
  return put_fixed_width(out, value, count);
}

// Signed decimal with '-' before a negative value.
inline char* put_signed(char* out, std::int64_t value) noexcept {
  const bool negative = value < 0;
  if (negative) *out++ = '-';
  return put_unsigned(
      out, negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value), 0);
}

// The fixed-point form of a price: '-' for a negative count, units / 10^digits without
// padding, then for digits > 0 a '.' and units % 10^digits padded to exactly `digits`
// (digits at most 18). The fraction's digits are the count's last `digits` digits, so
// the text is written backwards in one pass with no division by a run-time scale.
[[gnu::always_inline]] inline char* put_price(char* out, std::int64_t units,
                                              std::uint32_t digits) noexcept {
  const bool negative = units < 0;
  if (negative) *out++ = '-';
  std::uint64_t value =
      negative ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
  if (digits == 0) return put_unsigned(out, value, 0);
  const std::size_t total = decimal_digits(value);
  const std::size_t whole_digits = total > digits ? total - digits : 1;
  char* const end = out + whole_digits + 1 + digits;
  char* p = end;
  std::size_t count = digits;
  for (; count >= 2; count -= 2) {
    const auto pair = static_cast<unsigned>(value % 100) * 2;
    value /= 100;
    p -= 2;
    std::memcpy(p, kPairs + pair, 2);
  }
  if (count == 1) {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  p[-1] = '.';
  put_fixed_width(out, value, whole_digits);
  return end;
}

}  // namespace mirok::core::mt5_digits
