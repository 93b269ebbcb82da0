// A symbol specification: the market contract of one instrument (symbol, currency,
// price digits, asset class, FXT header properties, spread policy, default
// timeframes), its JSON form, its rules and the FXT header properties it stands for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/error.h"
#include "mirok/core/fxt_header.h"
#include "mirok/core/json.h"
#include "mirok/core/timeframe.h"

namespace mirok::core {

inline constexpr std::uint32_t kSymbolSpecSchemaVersion = 1;
// The one spread policy a specification may name.
inline constexpr std::string_view kSourceBidAskSpreadPolicy = "source_bid_ask";
// The expected-text of the readers' type errors.
inline constexpr std::string_view expecting_symbol_spec = "struct SymbolSpec";
// Members of the array form.
inline constexpr std::size_t kSymbolSpecFieldCount = 14;

// "USD": the default currency of a specification and of a job-creation request.
std::string default_currency();
// "source_bid_ask".
std::string default_spread_policy();

// Members in declaration order, which is also the element order of the array form.
struct SymbolSpec {
  std::uint32_t schemaVersion = kSymbolSpecSchemaVersion;
  std::string id;
  std::string symbol;
  std::string currency = default_currency();
  std::uint32_t digits = 0;
  std::string assetClass;
  // Present values replace the FXT members of the same name.
  std::optional<double> contractSize;
  std::optional<double> tickSize;
  std::optional<double> tickValue;
  std::optional<FxtHeaderProperties> fxtHeader;
  std::string spreadPolicy = default_spread_policy();
  std::vector<Timeframe> defaultFxtTimeframes;
  std::vector<Timeframe> defaultHstTimeframes;
  std::vector<std::string> notes;

  friend bool operator==(const SymbolSpec&, const SymbolSpec&) = default;
};

// Reads the record from its object form (any order, other members skipped, repeats
// refused; schemaVersion, id, symbol and digits required) or its array form
// (declaration order, trailing defaulted members may be left out). No rule is applied.
JsonResult<SymbolSpec> symbol_spec_from_value(const JsonValue& value);
// The same over a whole JSON text (errors carry line and column).
JsonResult<SymbolSpec> symbol_spec_from_json(std::string_view json_text);

// Reads a specification file: Io (not readable as UTF-8 text), Json (not a
// specification), or the first failing rule of validate_symbol_spec.
Result<SymbolSpec> load_symbol_spec(const std::filesystem::path& path);

// The rules in their fixed order; the first failure is an Argument error.
Status validate_symbol_spec(const SymbolSpec& spec);

// The explicit fxtHeader (or the asset-class defaults), with the symbol specification's
// contractSize, tickSize and tickValue applied and a blank marginCurrency replaced by
// its currency; then validated.
Result<FxtHeaderProperties> resolve_fxt_header_properties(const SymbolSpec& spec);

}  // namespace mirok::core
