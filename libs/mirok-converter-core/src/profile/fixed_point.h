// Exact fixed-point prices and integral volumes read from decimal text.
//
// A price becomes a count of units of 10^-digits; digits beyond that precision are refused,
// never rounded, and no value passes through floating point. The parsers make one pass of
// integer arithmetic and allocate only to build an error message.
#pragma once

#include <cstdint>
#include <string_view>

#include "mirok/core/csv_profile.h"
#include "mirok/core/error.h"
#include "mirok/core/text.h"

namespace mirok::core {

// Data error codes of the price and volume parsers.
inline constexpr std::string_view kBadNumberCode = "bad_number";
inline constexpr std::string_view kPricePrecisionCode = "price_precision";
inline constexpr std::string_view kPriceRangeCode = "range";
inline constexpr std::string_view kVolumeFractionalCode = "volume_fractional";

// Largest price precision whose scale fits a signed 64-bit integer.
inline constexpr std::uint32_t kMaxPriceScaleDigits = 18;

// 10^digits; an Argument error "digits too large: {digits}" beyond 18.
Result<std::int64_t> price_scale(std::uint32_t digits);

// Reads a positive decimal `text` (ASCII white space around it ignored) as units of
// 10^-digits. `scale` must be price_scale(digits), computed once by the caller; `separator`
// is '.' or ','; `role` ("bid" or "ask") names the value in messages. Data errors carry
// `row`; a value beyond the signed 64-bit range is an Overflow error.
Result<std::int64_t> parse_fixed_point_price(std::string_view text, std::uint32_t digits,
                                             std::int64_t scale, char separator, std::uint64_t row,
                                             std::string_view role);

// parse_fixed_point_price with the scale computed here, Unicode white space trimmed and '.'
// as the separator.
Result<std::int64_t> parse_price_with_digits(std::string_view text, std::uint32_t digits,
                                             std::uint64_t row, std::string_view role);

// Reads a whole, non-negative volume; a fractional part is accepted only when all zeros.
Result<std::uint64_t> parse_volume(std::string_view text, char separator, std::uint64_t row);

// Under a profile whose decimalSeparator is exactly ",", `text` with every comma replaced by
// a point; otherwise `text` itself, borrowed.
MaybeOwnedText normalize_decimal_comma(const CsvProfile& profile, std::string_view text);

}  // namespace mirok::core
