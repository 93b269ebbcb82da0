// The trading contract an FXT v405 header carries: the record, its defaults by asset
// class, its validation, lot conversion and JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirok/core/error.h"
#include "mirok/core/json.h"

namespace mirok::core {

// Members in declaration order, which is also the order of every JSON writer of the
// record and of its JSON array form.
struct FxtHeaderProperties {
  double lotMin = 0.01;
  double lotMax = 1000.0;
  double lotStep = 0.01;
  std::int32_t stopsLevel = 0;
  double contractSize = 100000.0;
  double tickValue = 1.0;
  double tickSize = 0.00001;
  std::int32_t profitMode = 0;
  bool swapEnabled = true;
  std::int32_t swapType = 0;
  double swapLong = 0.0;
  double swapShort = 0.0;
  std::int32_t swapRollover3Days = 3;
  std::int32_t leverage = 100;
  std::int32_t freeMarginMode = 1;
  std::int32_t marginMode = 0;
  std::int32_t marginStopout = 20;
  std::int32_t marginStopoutMode = 0;
  double marginInitial = 0.0;
  double marginMaintenance = 0.0;
  double marginHedged = 0.0;
  std::int32_t marginCalcMode = 0;
  double marginRatio = 1.0;
  std::string marginCurrency;
  double commissionBase = 0.0;
  std::int32_t commissionType = 1;
  std::int32_t freezeLevel = 0;

  friend bool operator==(const FxtHeaderProperties&, const FxtHeaderProperties&) = default;
};

// The JSON keys in declaration order.
inline constexpr std::size_t kFxtHeaderFieldCount = 27;
inline constexpr std::string_view FXT_HEADER_FIELDS[kFxtHeaderFieldCount] = {
    "lotMin",         "lotMax",         "lotStep",           "stopsLevel",     "contractSize",
    "tickValue",      "tickSize",       "profitMode",        "swapEnabled",    "swapType",
    "swapLong",       "swapShort",      "swapRollover3Days", "leverage",       "freeMarginMode",
    "marginMode",     "marginStopout",  "marginStopoutMode", "marginInitial",  "marginMaintenance",
    "marginHedged",   "marginCalcMode", "marginRatio",       "marginCurrency", "commissionBase",
    "commissionType", "freezeLevel",
};

// The expected-text of the readers' type errors.
inline constexpr std::string_view expecting_fxt_header_properties = "struct FxtHeaderProperties";

// Symbols, currencies and margin currencies: 1..=11 bytes of letters, digits, '.', '_', '-'.
inline constexpr std::size_t kMarketCodeMaxBytes = 11;

// The market code rule, not trimmed: `Argument` error
// "{name} must be 1..={max_bytes} ASCII bytes using letters, digits, '.', '_' or '-'".
Status validate_market_code(std::string_view name, std::string_view code,
                            std::size_t max_bytes = kMarketCodeMaxBytes);

// Defaults for an asset class (trimmed, ASCII lower-cased), a currency (copied as given
// into marginCurrency) and price digits (tickSize = 10^-digits).
FxtHeaderProperties default_fxt_header_properties(std::string_view asset_class,
                                                  std::string_view currency, std::uint32_t digits);

// The first failing rule as an `Argument` error; the record is not changed.
Status validate_fxt_header_properties(const FxtHeaderProperties& properties);

// A lot value as the i32 hundredths the header stores: `Argument` when it is not a
// multiple of 0.01, `Overflow` beyond the i32 range.
Result<std::int32_t> lot_value_to_hundredths(double value);

// The marginCurrency rule ("FXT marginCurrency" under the market code rule).
Status check_margin_currency(std::string_view code);

// "FXT {name} is invalid: {the conversion error's message}".
ConverterError lot_field_error(std::string_view name, const ConverterError& error);

// Position of `key` in declaration order (case matters), 27 for any other key.
std::size_t fxt_header_field_index(std::string_view key) noexcept;

// Readers. Object form (any order, unknown members skipped, repeats refused) or array
// form of exactly 27 elements; every member required; no validation rule applied.
// The two text readers take the literal null as absent.
JsonResult<std::optional<FxtHeaderProperties>> fxt_header_properties_from_json(
    std::string_view json_text);
JsonResult<FxtHeaderProperties> read_fxt_header_properties_body(std::string_view json_text);
JsonResult<std::optional<FxtHeaderProperties>> fxt_header_properties_from_text(
    std::string_view json_text);
JsonResult<FxtHeaderProperties> read_fxt_header_properties_text_body(std::string_view json_text);
// Over a parsed value: null is absent.
JsonResult<std::optional<FxtHeaderProperties>> fxt_header_properties_from_request_value(
    const JsonValue& value);
// Over a parsed value taken over by the reader; the caller has handled null.
JsonResult<FxtHeaderProperties> fxt_header_properties_from_stored_request(JsonValue value);
// The shared body of every reader.
JsonResult<FxtHeaderProperties> fxt_header_properties_from_value(const JsonValue& value);

// The record as a JSON object, members in declaration order (non-finite f64 as null).
JsonValue fxt_header_properties_to_json(const FxtHeaderProperties& properties);

// Adds the member "fxtHeader" to `object` (the request fingerprint, written compact).
void write_fxt_header_field(JsonValue& object, const FxtHeaderProperties& properties);

}  // namespace mirok::core
