/*
 * Supplies default FXT header properties for an asset class, checks a property set and converts it
 * to and from JSON. The JSON readers check the shape and types of the fields only; ranges and
 * relations between fields are judged by validate_fxt_header_properties, which callers have to run
 * themselves. Validation stops at the first broken rule. Readers that return an optional take JSON
 * null as no properties, while the others pass null on to the struct reader. The key names in the
 * reader and the writer must stay the same for written properties to be readable.
 */
#include "mirok/core/fxt_header.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/text.h"

namespace mirok::core {
namespace {

// Explicit ranges keep the answer independent of the locale, and bytes outside ASCII match none of
// them. Path separators and spaces are excluded as well.
bool is_market_code_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Shortest round-trip decimal without an exponent; a whole number has no fraction.
std::string lot_value_text(double value) {
  // std::to_chars would write its own spelling for these values, so they are given fixed ones
  // before it is called.
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  // Fixed notation of the largest double or the smallest subnormal stays below 400 bytes.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // std::to_chars writes no terminating NUL, so the end comes from result.ptr. Fixed notation
  // gives 1 for 1.0 and 0.01 for 0.01.
  return std::string(buffer, result.ptr);
}

// 10^-digits: exact division while 10^digits is exact in a double.
double tick_size_for_digits(std::uint32_t digits) {
  // 10^22 is the last power of ten that a double holds exactly, so each product in the loop is
  // exact and only the final division rounds. Zero digits give a tick of 1.
  if (digits <= 22) {
    double power = 1.0;
    for (std::uint32_t i = 0; i < digits; ++i) {
      power *= 10.0;
    }
    return 1.0 / power;
  }
  // For very large digits the power underflows to 0, which the positive tickSize rule of the
  // validation then refuses.
  return std::pow(10.0, -static_cast<double>(digits));
}

// One row of overrides for default_fxt_header_properties. margin_mode fills both margin mode
// fields of the properties, which have to agree.
struct AssetClassDefaults {
  std::string_view name;
  double contract_size;
  std::int32_t profit_mode;
  std::int32_t margin_mode;
};

// Names must be lowercase here because the lookup key is lowercased. A class without a row keeps
// the starting values: contract size 100000 and modes 0.
constexpr AssetClassDefaults kAssetClasses[] = {
    {"cfd", 100.0, 1, 1}, {"metal", 100.0, 1, 1},   {"commodity", 100.0, 1, 1},
    {"index", 1.0, 1, 3}, {"index_cfd", 1.0, 1, 3}, {"futures", 1.0, 2, 2},
};

Status argument(std::string text) { return ConverterError::argument(std::move(text)); }

// Pairs a message name with a pointer to member, so one loop can apply the same rule to several
// fields of a property set.
struct DoubleMember {
  std::string_view name;
  double FxtHeaderProperties::*member;
};

}  // namespace

Status validate_market_code(std::string_view name, std::string_view code, std::size_t max_bytes) {
  // An empty code makes ok false here, which matters because the loop has no byte to reject in it.
  // Once false, ok stays false.
  bool ok = !code.empty() && code.size() <= max_bytes;
  for (const char c : code) {
    ok = ok && is_market_code_byte(c);
  }
  if (!ok) {
    // Length and character faults share this message, which states both limits.
    return argument(fmt::format(
        "{} must be 1..={} ASCII bytes using letters, digits, '.', '_' or '-'", name, max_bytes));
  }
  // Codes name files ("{symbol}60.hst"): these two would name hidden files or folders.
  if (code == "." || code == "..") {
    return argument(fmt::format("{} may not be \".\" or \"..\"", name));
  }
  return {};
}

// digits affects only tickSize. The currency is stored unchecked, so a bad code shows up only in
// validation, and fields not assigned here keep their initial values from FxtHeaderProperties.
FxtHeaderProperties default_fxt_header_properties(std::string_view asset_class,
                                                  std::string_view currency, std::uint32_t digits) {
  FxtHeaderProperties p;
  p.contractSize = 100000.0;
  p.tickSize = tick_size_for_digits(digits);
  p.profitMode = 0;
  p.marginMode = 0;
  p.marginCalcMode = 0;
  p.marginCurrency = std::string(currency);

  // Trimming and lowercasing let a class given as Index with spaces around it match index, which
  // sets contract size 1, profit mode 1 and margin mode 3.
  const std::string key = ascii_lowercase(std::string(trim_unicode_whitespace(asset_class)));
  for (const AssetClassDefaults& row : kAssetClasses) {
    if (row.name == key) {
      p.contractSize = row.contract_size;
      p.profitMode = row.profit_mode;
      p.marginMode = row.margin_mode;
      // Both fields take the same value because the validation refuses a set in which they differ.
      p.marginCalcMode = row.margin_mode;
      break;
    }
  }
  return p;
}

Result<std::int32_t> lot_value_to_hundredths(double value) {
  // Binary doubles make the product slightly inexact: 0.07 * 100 comes out a little above 7, which
  // the tolerance below accepts as 7. For 0.015 the product is about 1.5, half a unit from a whole
  // number, and is refused.
  const double scaled = value * 100.0;
  const double rounded = std::round(scaled);  // halves away from zero
  // The finite check is needed beside the tolerance: for NaN or infinity the difference is NaN,
  // and NaN compares false with the limit. It also catches a finite value whose product overflows.
  if (!std::isfinite(scaled) || std::fabs(scaled - rounded) > 1e-8) {
    return ConverterError::argument(
        fmt::format("lot value {} must use 0.01 precision", lot_value_text(value)));
  }
  // Converting a double outside the target range to an integer is undefined behavior, so the range
  // is checked before the cast. The largest accepted lot value is 21474836.47.
  if (rounded < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      rounded > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return ConverterError::overflow(fmt::format("lot value {}", lot_value_text(value)));
  }
  return static_cast<std::int32_t>(rounded);
}

// Passes no byte limit, so the default argument of validate_market_code applies.
Status check_margin_currency(std::string_view code) {
  return validate_market_code("FXT marginCurrency", code);
}

// The result is an argument error whatever kind came in, so an overflow from
// lot_value_to_hundredths reaches the caller as an invalid argument that names the field.
ConverterError lot_field_error(std::string_view name, const ConverterError& error) {
  return ConverterError::argument(fmt::format("FXT {} is invalid: {}", name, error.message()));
}

// Groups of similar rules run as tables, followed by the rules that relate fields to each other.
// Adding a field to a table is enough to have it checked and named in the message.
Status validate_fxt_header_properties(const FxtHeaderProperties& p) {
  using P = FxtHeaderProperties;
  static constexpr DoubleMember kPositive[] = {
      {"lotMin", &P::lotMin},           {"lotMax", &P::lotMax},
      {"lotStep", &P::lotStep},         {"contractSize", &P::contractSize},
      {"tickValue", &P::tickValue},     {"tickSize", &P::tickSize},
      {"marginRatio", &P::marginRatio},
  };
  for (const DoubleMember& rule : kPositive) {
    const double v = p.*(rule.member);
    if (!std::isfinite(v) || !(v > 0.0)) {
      return argument(fmt::format("FXT {} must be a positive finite number", rule.name));
    }
  }

  // The order matters: the loop after the next one starts at index 2 to leave out the two swaps,
  // so new entries that may be negative must not be placed after them without changing that start.
  static constexpr DoubleMember kFinite[] = {
      {"swapLong", &P::swapLong},           {"swapShort", &P::swapShort},
      {"marginInitial", &P::marginInitial}, {"marginMaintenance", &P::marginMaintenance},
      {"marginHedged", &P::marginHedged},   {"commissionBase", &P::commissionBase},
  };
  for (const DoubleMember& rule : kFinite) {
    if (!std::isfinite(p.*(rule.member))) {
      return argument(fmt::format("FXT {} must be finite", rule.name));
    }
  }
  // Swaps may be negative; margins and the commission base may not.
  for (std::size_t i = 2; i < std::size(kFinite); ++i) {
    if (p.*(kFinite[i].member) < 0.0) {
      return argument(fmt::format("FXT {} must not be negative", kFinite[i].name));
    }
  }

  const std::pair<std::string_view, std::int32_t> non_negative[] = {
      {"stopsLevel", p.stopsLevel},
      {"freezeLevel", p.freezeLevel},
      {"marginStopout", p.marginStopout},
  };
  for (const auto& [name, v] : non_negative) {
    if (v < 0) {
      return argument(fmt::format("FXT {} must not be negative", name));
    }
  }

  // The lower bound is zero for each rule and max is inclusive, so a field with max 4 takes five
  // values.
  struct RangeRule {
    std::string_view name;
    std::int32_t value;
    std::int32_t max;
  };
  const RangeRule ranges[] = {
      {"swapRollover3Days", p.swapRollover3Days, 6}, {"swapType", p.swapType, 4},
      {"freeMarginMode", p.freeMarginMode, 3},       {"marginStopoutMode", p.marginStopoutMode, 1},
      {"commissionType", p.commissionType, 2},
  };
  for (const RangeRule& rule : ranges) {
    if (rule.value < 0 || rule.value > rule.max) {
      return argument(fmt::format("FXT {} must be 0..={}", rule.name, rule.max));
    }
  }

  // Equality passes: a minimum, step and maximum of the same size describe one permitted lot.
  if (p.lotMin > p.lotMax || p.lotStep > p.lotMax) {
    return argument("FXT lotMin/lotStep must not exceed lotMax");
  }

  const std::pair<std::string_view, double> lots[] = {
      {"lotMin", p.lotMin},
      {"lotMax", p.lotMax},
      {"lotStep", p.lotStep},
  };
  for (const auto& [name, v] : lots) {
    // Only the success of the conversion and a result of zero matter here; the hundredths are not
    // stored, and p keeps its doubles.
    auto hundredths = lot_value_to_hundredths(v);
    if (!hundredths) {
      return lot_field_error(name, hundredths.error());
    }
    // A positive value within the rounding tolerance of zero (1e-11) would reach the
    // header as 0 hundredths: a zero lot step or minimum.
    if (*hundredths == 0) {
      return lot_field_error(name, ConverterError::argument(fmt::format(
                                       "lot value {} must use 0.01 precision", lot_value_text(v))));
    }
  }

  // The values in kAssetClasses stay inside these mode ranges, and an added row has to do so too.
  if (p.profitMode < 0 || p.profitMode > 2) {
    return argument("FXT profitMode must be 0..=2");
  }
  if (p.marginMode < 0 || p.marginMode > 3 || p.marginCalcMode < 0 || p.marginCalcMode > 3) {
    return argument("FXT marginMode and marginCalcMode must be 0..=3");
  }
  // Whoever changes one of the two modes must change the other with it.
  if (p.marginCalcMode != p.marginMode) {
    return argument(
        "FXT v405 has one margin calculation mode field; marginMode and marginCalcMode must "
        "match");
  }
  if (p.leverage <= 0) {
    return argument("FXT leverage must be greater than zero");
  }
  // The last rule's status is the result of the whole check.
  return check_margin_currency(p.marginCurrency);
}

// An unknown key returns kFxtHeaderFieldCount, one past the last index, so callers must compare
// with it before indexing. The match is case-sensitive.
std::size_t fxt_header_field_index(std::string_view key) noexcept {
  for (std::size_t i = 0; i < kFxtHeaderFieldCount; ++i) {
    if (FXT_HEADER_FIELDS[i] == key) {
      return i;
    }
  }
  return kFxtHeaderFieldCount;
}

JsonResult<FxtHeaderProperties> fxt_header_properties_from_value(const JsonValue& value) {
  FxtHeaderProperties p;
  JsonStructReader reader("FxtHeaderProperties");
  // The helpers only register a target by reference; the values arrive when reader.read runs. All
  // registrations therefore come before it, and none is optional.
  const auto f64 = [&reader](std::string_view name, double& target) {
    reader.field(name, json_assign(target, json_read_f64));
  };
  const auto i32 = [&reader](std::string_view name, std::int32_t& target) {
    reader.field(name, json_assign(target, json_read_i32));
  };
  f64("lotMin", p.lotMin);
  f64("lotMax", p.lotMax);
  f64("lotStep", p.lotStep);
  i32("stopsLevel", p.stopsLevel);
  f64("contractSize", p.contractSize);
  f64("tickValue", p.tickValue);
  f64("tickSize", p.tickSize);
  i32("profitMode", p.profitMode);
  reader.field("swapEnabled", json_assign(p.swapEnabled, json_read_bool));
  i32("swapType", p.swapType);
  f64("swapLong", p.swapLong);
  f64("swapShort", p.swapShort);
  i32("swapRollover3Days", p.swapRollover3Days);
  i32("leverage", p.leverage);
  i32("freeMarginMode", p.freeMarginMode);
  i32("marginMode", p.marginMode);
  i32("marginStopout", p.marginStopout);
  i32("marginStopoutMode", p.marginStopoutMode);
  f64("marginInitial", p.marginInitial);
  f64("marginMaintenance", p.marginMaintenance);
  f64("marginHedged", p.marginHedged);
  i32("marginCalcMode", p.marginCalcMode);
  f64("marginRatio", p.marginRatio);
  reader.field("marginCurrency", json_assign(p.marginCurrency, json_read_string));
  f64("commissionBase", p.commissionBase);
  i32("commissionType", p.commissionType);
  i32("freezeLevel", p.freezeLevel);

  auto read = reader.read(value);
  if (!read) {
    return std::move(read).error();
  }
  return p;
}

// Gives a plain property set, so a text holding null goes to the struct reader instead of yielding
// an empty result.
JsonResult<FxtHeaderProperties> read_fxt_header_properties_body(std::string_view json_text) {
  MIROK_TRY_ASSIGN(const JsonValue value, parse_json(json_text));
  return fxt_header_properties_from_value(value);
}

JsonResult<FxtHeaderProperties> read_fxt_header_properties_text_body(std::string_view json_text) {
  return read_fxt_header_properties_body(json_text);
}

// Parses the text and leaves the null decision to fxt_header_properties_from_request_value, so
// text and value input follow the same rule.
JsonResult<std::optional<FxtHeaderProperties>> fxt_header_properties_from_json(
    std::string_view json_text) {
  MIROK_TRY_ASSIGN(const JsonValue value, parse_json(json_text));
  return fxt_header_properties_from_request_value(value);
}

JsonResult<std::optional<FxtHeaderProperties>> fxt_header_properties_from_text(
    std::string_view json_text) {
  return fxt_header_properties_from_json(json_text);
}

JsonResult<std::optional<FxtHeaderProperties>> fxt_header_properties_from_request_value(
    const JsonValue& value) {
  if (value.is_null()) {
    // An empty optional is a success: it tells the caller that no properties were given, which is
    // different from properties that failed to read.
    return std::optional<FxtHeaderProperties>();
  }
  MIROK_TRY_ASSIGN(FxtHeaderProperties p, fxt_header_properties_from_value(value));
  return std::optional<FxtHeaderProperties>(std::move(p));
}

// Does not take null as absent, unlike the request reader above.
JsonResult<FxtHeaderProperties> fxt_header_properties_from_stored_request(JsonValue value) {
  return fxt_header_properties_from_value(value);
}

// Adds the keys in the order the reader registers them. Values are written as they stand without
// being validated, so callers that need a checked set must validate first.
JsonValue fxt_header_properties_to_json(const FxtHeaderProperties& p) {
  JsonValue o = JsonValue::object();
  o.add("lotMin", p.lotMin);
  o.add("lotMax", p.lotMax);
  o.add("lotStep", p.lotStep);
  o.add("stopsLevel", p.stopsLevel);
  o.add("contractSize", p.contractSize);
  o.add("tickValue", p.tickValue);
  o.add("tickSize", p.tickSize);
  o.add("profitMode", p.profitMode);
  o.add("swapEnabled", p.swapEnabled);
  o.add("swapType", p.swapType);
  o.add("swapLong", p.swapLong);
  o.add("swapShort", p.swapShort);
  o.add("swapRollover3Days", p.swapRollover3Days);
  o.add("leverage", p.leverage);
  o.add("freeMarginMode", p.freeMarginMode);
  o.add("marginMode", p.marginMode);
  o.add("marginStopout", p.marginStopout);
  o.add("marginStopoutMode", p.marginStopoutMode);
  o.add("marginInitial", p.marginInitial);
  o.add("marginMaintenance", p.marginMaintenance);
  o.add("marginHedged", p.marginHedged);
  o.add("marginCalcMode", p.marginCalcMode);
  o.add("marginRatio", p.marginRatio);
  o.add("marginCurrency", p.marginCurrency);
  o.add("commissionBase", p.commissionBase);
  o.add("commissionType", p.commissionType);
  o.add("freezeLevel", p.freezeLevel);
  return o;
}

// Adds the whole set as one nested object, leaving the other members of the caller's object to the
// caller.
void write_fxt_header_field(JsonValue& object, const FxtHeaderProperties& properties) {
  object.add("fxtHeader", fxt_header_properties_to_json(properties));
}

}  // namespace mirok::core
