/*
 * Turns a JSON symbol description into a SymbolSpec and works out the FXT header values that
 * follow from it. Text is parsed to a JSON value, and that value is then read field by field. The
 * rules of validate_symbol_spec are applied only on the path that loads from disk, so a caller
 * starting from a string or a JSON value has to validate the spec itself. Validation resolves the
 * header as its last step, so a spec that passes also has a header that passes its own check.
 */
#include "mirok/core/symbol_spec.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/platform.h"
#include "mirok/core/text.h"

namespace mirok::core {
namespace {

constexpr std::uint32_t kMaxDigits = 10;

}  // namespace

std::string default_currency() { return "USD"; }

std::string default_spread_policy() { return std::string(kSourceBidAskSpreadPolicy); }

JsonResult<SymbolSpec> symbol_spec_from_value(const JsonValue& value) {
  SymbolSpec spec;
  JsonStructReader reader("SymbolSpec");
  reader.field("schemaVersion", json_assign(spec.schemaVersion, json_read_u32));
  reader.field("id", json_assign(spec.id, json_read_string));
  reader.field("symbol", json_assign(spec.symbol, json_read_string));
  reader.optional_field("currency", json_assign(spec.currency, json_read_string));
  reader.field("digits", json_assign(spec.digits, json_read_u32));
  reader.optional_field("assetClass", json_assign(spec.assetClass, json_read_string));
  reader.optional_field("contractSize", json_assign_optional(spec.contractSize, json_read_f64));
  reader.optional_field("tickSize", json_assign_optional(spec.tickSize, json_read_f64));
  reader.optional_field("tickValue", json_assign_optional(spec.tickValue, json_read_f64));
  reader.optional_field("fxtHeader",
                        json_assign(spec.fxtHeader, fxt_header_properties_from_request_value));
  reader.optional_field("spreadPolicy", json_assign(spec.spreadPolicy, json_read_string));
  reader.optional_field("defaultFxtTimeframes",
                        json_assign(spec.defaultFxtTimeframes, timeframe_list_from_value));
  reader.optional_field("defaultHstTimeframes",
                        json_assign(spec.defaultHstTimeframes, timeframe_list_from_value));
  reader.optional_field("notes", json_assign(spec.notes, json_read_string_list));
  // The calls above only register how to fill `spec`; the JSON value is first looked at here, so
  // every field has to be registered before this line.
  MIROK_TRY(reader.read(value));
  return spec;
}

JsonResult<SymbolSpec> symbol_spec_from_json(std::string_view json_text) {
  MIROK_TRY_ASSIGN(const JsonValue value, parse_json(json_text));
  return symbol_spec_from_value(value);
}

Result<SymbolSpec> load_symbol_spec(const std::filesystem::path& path) {
  // The size limit applies to the read itself, so an oversized file fails before any JSON is
  // parsed.
  MIROK_TRY_ASSIGN(const std::string text,
                   platform::read_regular_text_file_bounded(path, platform::kSettingsFileMaxBytes));
  MIROK_TRY_ASSIGN(auto spec, symbol_spec_from_json(text));
  MIROK_TRY(validate_symbol_spec(spec));
  return spec;
}

Status validate_symbol_spec(const SymbolSpec& spec) {
  // Only an exact match is accepted; older and newer versions are refused alike.
  if (spec.schemaVersion != kSymbolSpecSchemaVersion) {
    return ConverterError::argument(
        fmt::format("unsupported symbol spec schemaVersion {}", spec.schemaVersion));
  }
  // Trimming serves the test only, so an id with outer spaces passes and keeps them.
  if (trim_unicode_whitespace(spec.id).empty()) {
    return ConverterError::argument("symbol spec id cannot be empty");
  }
  MIROK_TRY(validate_market_code("symbol", spec.symbol));
  MIROK_TRY(validate_market_code("currency", spec.currency));
  // `digits` is unsigned, so only the upper end needs a test: 10 passes and 11 is refused.
  if (spec.digits > kMaxDigits) {
    return ConverterError::argument(fmt::format("digits must be 0..={}", kMaxDigits));
  }
  if (spec.spreadPolicy != kSourceBidAskSpreadPolicy) {
    return ConverterError::argument(fmt::format("unsupported spreadPolicy {}; expected {}",
                                                spec.spreadPolicy, kSourceBidAskSpreadPolicy));
  }
  // The pairs hold references into `spec`, not copies, so this table must not outlive it.
  const std::pair<std::string_view, const std::optional<double>&> overrides[] = {
      {"contractSize", spec.contractSize},
      {"tickSize", spec.tickSize},
      {"tickValue", spec.tickValue},
  };
  for (const auto& [name, value] : overrides) {
    // An absent override passes. The comparison already rejects NaN, zero and negatives; isfinite
    // is needed for positive infinity.
    if (value && !(std::isfinite(*value) && *value > 0.0)) {
      return ConverterError::argument(fmt::format("{} must be a positive finite number", name));
    }
  }
  // The resolved header is discarded here; the call is made for the check at its end.
  MIROK_TRY(resolve_fxt_header_properties(spec));
  return {};
}

// Later sources win: an explicit header replaces the defaults as a whole, then each top-level
// override replaces its one field. A header with contractSize 100000 and a spec with contractSize
// 1000 resolve to 1000.
Result<FxtHeaderProperties> resolve_fxt_header_properties(const SymbolSpec& spec) {
  FxtHeaderProperties properties =
      spec.fxtHeader ? *spec.fxtHeader
                     : default_fxt_header_properties(spec.assetClass, spec.currency, spec.digits);
  if (spec.contractSize) properties.contractSize = *spec.contractSize;
  if (spec.tickSize) properties.tickSize = *spec.tickSize;
  if (spec.tickValue) properties.tickValue = *spec.tickValue;
  // This must come before the validation below, so that the header is checked with the currency it
  // will really carry.
  if (trim_unicode_whitespace(properties.marginCurrency).empty()) {
    properties.marginCurrency = spec.currency;
  }
  MIROK_TRY(validate_fxt_header_properties(properties));
  return properties;
}

}  // namespace mirok::core
