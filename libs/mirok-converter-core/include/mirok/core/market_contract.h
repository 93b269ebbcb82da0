// The market contract (symbol, currency, price digits) that an input file implies by its
// name and its prices, and the check that refuses a conversion contradicting it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mirok/core/csv_profile.h"
#include "mirok/core/error.h"
#include "mirok/core/profile_preflight.h"

namespace mirok::core {

struct InferredContract {
  std::string symbol;           // upper case, e.g. "BTCUSD"
  std::string currency;         // three upper-case letters
  std::string recognitionRule;  // "alias:{alias}" or "six-character-prefix"

  friend bool operator==(const InferredContract&, const InferredContract&) = default;
};

struct SymbolAlias {
  std::string_view alias;
  std::string_view symbol;
};

// File-name aliases, tried in this order before the six-letter rule; every one gives
// the currency "USD".
inline constexpr std::array<SymbolAlias, 9> SYMBOL_ALIASES = {{
    {"BITCOIN_VS_US_DOLLAR", "BTCUSD"},
    {"ETHER_VS_US_DOLLAR", "ETHUSD"},
    {"US_BRENT_CRUDE_OIL", "BRENT"},
    {"US_DOLLAR_INDEX", "DXY"},
    {"CHINA_A50_INDEX", "CHINA50"},
    {"USA_100_TECHNICAL_INDEX", "NAS100"},
    {"USA_30_INDEX", "US30"},
    {"USA_500_INDEX", "US500"},
    {"USA100", "USA100"},
}};

inline constexpr std::string_view kAliasCurrency = "USD";
inline constexpr std::string_view kAliasRulePrefix = "alias:";
inline constexpr std::string_view kSixCharacterPrefixRule = "six-character-prefix";

// The preflight bounds of the check: 8 MiB, 100000 rows, no examples, 10 digits.
inline constexpr ProfilePreflightOptions kMarketContractPreflightOptions = {8388608, 100000, 0};
inline constexpr std::uint32_t kMarketContractSampleDigits = 10;

// Symbol and currency named by the input's file name: the alias table first (the stem
// equal to an alias or starting with the alias and '_'), then a head of exactly six
// ASCII letters before the first '-' or '_'. Nothing when neither applies.
std::optional<InferredContract> infer_market_contract_from_name(const std::filesystem::path& input);

// What a successful check saw; callers may use only the fact of success.
struct MarketContractCheck {
  std::optional<InferredContract> inferred;
  std::optional<std::uint32_t> inferredPriceDigits;  // of the first preflight
  std::uint64_t sampledRows = 0;
  std::uint64_t sampledBytes = 0;
};

// Refuses (Argument) a requested symbol or currency that differs, ignoring ASCII case,
// from the one the file name denotes, and requested digits that the sampled prices
// contradict: more digits than the sample writes, or fewer while a sampled price has
// non-zero digits beyond them. Errors of the preflight are returned unchanged.
Result<MarketContractCheck> check_market_contract(const std::filesystem::path& input,
                                                  const CsvProfile& profile,
                                                  std::string_view symbol,
                                                  std::string_view currency, std::uint32_t digits);

// True when one entry's code is exactly "price_precision".
bool has_price_precision_issue(std::span<const IssueCount> issue_counts);

}  // namespace mirok::core
