/*
 * Converts decimal text to integers: prices to scaled units, volumes to whole numbers. A price is
 * first tried on a short path for common input; when that declines, a character-by-character
 * reading starts again from the same text and yields the value or the specific error. The short
 * path must therefore never accept a text that the full reading would refuse or value differently.
 * Callers parsing many rows compute the scale once and pass it along with the digits it came from.
 */
#include "profile/fixed_point.h"

#include <fmt/format.h>

#include "mirok/core/text.h"

namespace mirok::core {
namespace {

// The index is the exponent, so entry 5 is 100000. The last entry, 10^18, is the largest power of
// ten in a signed 64-bit integer. Raising kMaxPriceScaleDigits without adding entries would leave
// zeros at the end.
constexpr std::int64_t kPowersOfTen[kMaxPriceScaleDigits + 1] = {
    1LL,
    10LL,
    100LL,
    1000LL,
    10000LL,
    100000LL,
    1000000LL,
    10000000LL,
    100000000LL,
    1000000000LL,
    10000000000LL,
    100000000000LL,
    1000000000000LL,
    10000000000000LL,
    100000000000000LL,
    1000000000000000LL,
    10000000000000000LL,
    100000000000000000LL,
    1000000000000000000LL,
};

inline bool is_ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The second loop stops at begin, so text of nothing but spaces gives an empty view. The result
// points into the input, and nothing is copied.
inline std::string_view trim_ascii_space(std::string_view text) noexcept {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_ascii_space(text[begin])) ++begin;
  while (end > begin && is_ascii_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Errors are built out of line so the scanning loops stay small.
[[gnu::noinline, gnu::cold]] ConverterError price_error(std::uint64_t row, std::string_view code,
                                                        std::string_view role,
                                                        std::string_view what,
                                                        std::string_view text) {
  std::string message;
  message.reserve(role.size() + what.size() + text.size() + 4);
  message.append(role).append(what);
  append_quoted_text(message, text);
  return ConverterError::data(row, code, std::move(message));
}

[[gnu::noinline, gnu::cold]] ConverterError not_plain_decimal(std::uint64_t row,
                                                              std::string_view role,
                                                              std::string_view text) {
  return price_error(row, kBadNumberCode, role, " is not a plain decimal: ", text);
}

[[gnu::noinline, gnu::cold]] ConverterError volume_error(std::uint64_t row, std::string_view code,
                                                         std::string_view what,
                                                         std::string_view text) {
  return price_error(row, code, "volume", what, text);
}

// The usual price ("1.08512"): at most 18 digits, one or more before the separator, and
// at most `digits` after it, which no single digit can overflow. Anything else, and a
// value that does not scale or is not positive, is left to the full reading, which gives
// the same value or the error.
inline bool read_plain_price(std::string_view text, std::uint32_t digits, std::int64_t scale,
                             char separator, std::int64_t& units) noexcept {
  // 18 digits and a separator make 19 characters, hence the length limit. The digits limit keeps
  // the table index below in range.
  const std::size_t n = text.size();
  if (n == 0 || n > 19 || digits > kMaxPriceScaleDigits) return false;
  std::size_t i = 0;
  std::int64_t integer = 0;
  for (; i < n && is_ascii_digit(text[i]); ++i) {
    if (i == 18) return false;  // a nineteenth digit might not fit
    integer = integer * 10 + (text[i] - '0');
  }
  // A text such as .5 has no integer digit and leaves here; the full reading refuses it.
  if (i == 0) return false;
  std::int64_t fraction = 0;
  std::size_t fraction_digits = 0;
  if (i < n) {
    // A trailing separator is only declined here: the full reading accepts 1. as 1.
    if (text[i] != separator || i + 1 == n) return false;
    for (++i; i < n && is_ascii_digit(text[i]); ++i, ++fraction_digits) {
      fraction = fraction * 10 + (text[i] - '0');
    }
    // Surplus decimals go to the full reading even when they are zeros, because only there are
    // zeros told apart from lost precision.
    if (i != n || fraction_digits > digits) return false;
  }
  // Pads the fraction to the full precision. For 1.085 with 5 digits, fraction is 85 from 3
  // places, times 10^2 gives 8500, and the units become 1 * 100000 + 8500 = 108500.
  fraction *= kPowersOfTen[digits - fraction_digits];
  // units may have been written even when the result is false, so the caller must use it only on
  // success.
  return !__builtin_mul_overflow(integer, scale, &units) &&
         !__builtin_add_overflow(units, fraction, &units) && units >= 1;
}

}  // namespace

Result<std::int64_t> price_scale(std::uint32_t digits) {
  if (digits > kMaxPriceScaleDigits) {
    return ConverterError::argument(fmt::format("digits too large: {}", digits));
  }
  return kPowersOfTen[digits];
}

Result<std::int64_t> parse_fixed_point_price(std::string_view raw, std::uint32_t digits,
                                             std::int64_t scale, char separator, std::uint64_t row,
                                             std::string_view role) {
  const std::string_view text = trim_ascii_space(raw);
  if (std::int64_t units = 0; read_plain_price(text, digits, scale, separator, units)) {
    return units;
  }
  // An explicit plus is refused like a minus, so +1.5 is an error although its value is positive.
  if (text.empty() || text[0] == '+' || text[0] == '-') {
    return price_error(row, kBadNumberCode, role, " is not a positive decimal: ", text);
  }
  std::int64_t integer = 0;
  std::int64_t fraction = 0;
  std::uint64_t fraction_digits = 0;
  bool seen_separator = false;
  bool seen_integer_digit = false;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (is_ascii_digit(c)) {
      const int digit = c - '0';
      if (!seen_separator) {
        seen_integer_digit = true;
        // The check is on the multiplication and the addition separately, because either step can
        // be the one that passes the limit.
        if (__builtin_mul_overflow(integer, 10, &integer) ||
            __builtin_add_overflow(integer, digit, &integer)) {
          return price_error(row, kBadNumberCode, role, " is too large: ", text);
        }
        continue;
      }
      ++fraction_digits;
      if (fraction_digits <= digits) {
        if (__builtin_mul_overflow(fraction, 10, &fraction) ||
            __builtin_add_overflow(fraction, digit, &fraction)) {
          return price_error(row, kBadNumberCode, role, " has an invalid fraction: ", text);
        }
      } else if (digit != 0) {
        // Zeros past the precision are dropped and other digits refused: with 2 digits, 1.2300
        // gives 123 while 1.2301 fails at its last digit.
        return ConverterError::data(
            row, kPricePrecisionCode,
            fmt::format("{} has non-zero digits beyond the configured {} decimal places", role,
                        digits));
      }
      continue;
    }
    if (c == separator) {
      // Refuses .5 for lack of an integer digit, 1.2.3 for its second separator and 1..2 at the
      // first of the adjacent ones.
      if (!seen_integer_digit || seen_separator || (i + 1 < n && text[i + 1] == separator)) {
        return not_plain_decimal(row, role, text);
      }
      seen_separator = true;
      continue;
    }
    return not_plain_decimal(row, role, text);
  }
  // Each missing place multiplies by ten: 1.5 with 3 digits turns 5 into 500. The loop does not
  // run when the text had at least digits places.
  for (std::uint64_t k = fraction_digits; k < digits; ++k) {
    if (__builtin_mul_overflow(fraction, 10, &fraction)) {
      return ConverterError::overflow(std::string(role));
    }
  }
  std::int64_t units = 0;
  // With 5 digits the largest price is 92233720368547.75807, whose units are exactly the signed
  // 64-bit maximum; one unit more is an overflow.
  if (__builtin_mul_overflow(integer, scale, &units) ||
      __builtin_add_overflow(units, fraction, &units)) {
    return ConverterError::overflow(fmt::format("{} {}", role, text));
  }
  // Signs were refused earlier, so the value that ends here is zero, written as 0 or 0.000.
  if (units < 1) {
    return ConverterError::data(row, kPriceRangeCode, fmt::format("{} must be > 0", role));
  }
  return units;
}

Result<std::int64_t> parse_price_with_digits(std::string_view text, std::uint32_t digits,
                                             std::uint64_t row, std::string_view role) {
  // A precision that is too large is returned as an argument error before the text is looked at.
  MIROK_TRY_ASSIGN(const std::int64_t scale, price_scale(digits));
  return parse_fixed_point_price(trim_unicode_whitespace(text), digits, scale, '.', row, role);
}

// Works like the full price reading without a scale: the integer part accumulates in an unsigned
// 64-bit value, and fraction digits are checked but never stored. Zero is a valid volume, while
// any leading sign is refused, even in -0.
Result<std::uint64_t> parse_volume(std::string_view raw, char separator, std::uint64_t row) {
  const std::string_view text = trim_ascii_space(raw);
  if (text.empty() || text[0] == '+' || text[0] == '-') {
    return volume_error(row, kBadNumberCode, " is invalid: ", text);
  }
  std::uint64_t value = 0;
  bool seen_digit = false;
  bool seen_separator = false;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (is_ascii_digit(c)) {
      if (!seen_separator) {
        seen_digit = true;
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
          return volume_error(row, kBadNumberCode, " is too large: ", text);
        }
      } else if (c != '0') {
        // Thus 100.00 reads as 100 and 100.5 is refused instead of being cut to 100.
        return volume_error(row, kVolumeFractionalCode,
                            " contains a non-zero fractional part that cannot be represented by "
                            "integer MT4/MT5 volume fields: ",
                            text);
      }
      continue;
    }
    // A separator needs a digit before it and may end the text, so 100. reads as 100. A leading,
    // repeated or doubled one falls through to the error below.
    if (c == separator && seen_digit && !seen_separator &&
        !(i + 1 < n && text[i + 1] == separator)) {
      seen_separator = true;
      continue;
    }
    return volume_error(row, kBadNumberCode, " must be an integer: ", text);
  }
  return value;
}

MaybeOwnedText normalize_decimal_comma(const CsvProfile& profile, std::string_view text) {
  if (profile.decimalSeparator != "," || text.find(',') == std::string_view::npos) {
    // The borrowed result refers to the caller's characters and must not outlive them. This path
    // makes no copy, which matters when it runs for many fields.
    return MaybeOwnedText::borrowed(text);
  }
  std::string normalized(text);
  for (char& c : normalized) {
    if (c == ',') c = '.';
  }
  return MaybeOwnedText::owned(std::move(normalized));
}

}  // namespace mirok::core
