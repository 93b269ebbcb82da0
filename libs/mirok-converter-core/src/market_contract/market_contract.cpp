/*
 * Compares a requested symbol, currency and price digit count with what the input's file name and
 * a sample of its rows suggest. check_market_contract samples the file first, then asks
 * infer_market_contract_from_name for a contract, which tries the alias table before the rule of
 * two joined currency codes. A disagreement ends the check with an argument error, while a name or
 * sample that suggests nothing skips its comparison. On success the caller gets the inferred
 * values together with the size of the sample.
 */
#include "mirok/core/market_contract.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/text.h"

namespace mirok::core {
namespace {

// ISO 4217 alphabetic codes, the precious metals XAU, XAG, XPT and XPD among them,
// sorted for a binary search. A file name's six-letter head names a currency pair only
// when both halves are in this list: "PRICES" or "SAMPLE" is no symbol.
constexpr std::string_view kCurrencyCodes[] = {
    "AED", "AFN", "ALL", "AMD", "ANG", "AOA", "ARS", "AUD", "AWG", "AZN", "BAM", "BBD", "BDT",
    "BGN", "BHD", "BIF", "BMD", "BND", "BOB", "BOV", "BRL", "BSD", "BTN", "BWP", "BYN", "BZD",
    "CAD", "CDF", "CHE", "CHF", "CHW", "CLF", "CLP", "CNY", "COP", "COU", "CRC", "CUC", "CUP",
    "CVE", "CZK", "DJF", "DKK", "DOP", "DZD", "EGP", "ERN", "ETB", "EUR", "FJD", "FKP", "GBP",
    "GEL", "GHS", "GIP", "GMD", "GNF", "GTQ", "GYD", "HKD", "HNL", "HTG", "HUF", "IDR", "ILS",
    "INR", "IQD", "IRR", "ISK", "JMD", "JOD", "JPY", "KES", "KGS", "KHR", "KMF", "KPW", "KRW",
    "KWD", "KYD", "KZT", "LAK", "LBP", "LKR", "LRD", "LSL", "LYD", "MAD", "MDL", "MGA", "MKD",
    "MMK", "MNT", "MOP", "MRU", "MUR", "MVR", "MWK", "MXN", "MXV", "MYR", "MZN", "NAD", "NGN",
    "NIO", "NOK", "NPR", "NZD", "OMR", "PAB", "PEN", "PGK", "PHP", "PKR", "PLN", "PYG", "QAR",
    "RON", "RSD", "RUB", "RWF", "SAR", "SBD", "SCR", "SDG", "SEK", "SGD", "SHP", "SLE", "SLL",
    "SOS", "SRD", "SSP", "STN", "SVC", "SYP", "SZL", "THB", "TJS", "TMT", "TND", "TOP", "TRY",
    "TTD", "TWD", "TZS", "UAH", "UGX", "USD", "USN", "UYI", "UYU", "UYW", "UZS", "VED", "VES",
    "VND", "VUV", "WST", "XAF", "XAG", "XAU", "XBA", "XBB", "XBC", "XBD", "XCD", "XCG", "XDR",
    "XOF", "XPD", "XPF", "XPT", "XSU", "XTS", "XUA", "XXX", "YER", "ZAR", "ZMW", "ZWG", "ZWL",
};

// The search compares bytes, so the table must stay sorted and `code` must already be upper case:
// "usd" is not found.
bool is_currency_code(std::string_view code) noexcept {
  return std::binary_search(std::begin(kCurrencyCodes), std::end(kCurrencyCodes), code);
}

// The last component, with doubled and trailing separators and "." components
// ignored; nothing for a root, an empty path or a last component "..".
std::optional<std::string_view> last_component(std::string_view path) noexcept {
  // Components are taken from the end: "data//a.csv/./" gives "", then ".", then "a.csv", which is
  // returned.
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view part = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    return part;
  }
  return std::nullopt;
}

// The name without its last extension; a leading point does not start an extension.
std::string_view file_stem(std::string_view name) noexcept {
  if (name == "..") return name;
  // Only the last extension goes: "EURUSD.2024.csv" becomes "EURUSD.2024", which the six-letter
  // rule later refuses because a point does not end the head.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

Result<ProfilePreflightReport> sample(const std::filesystem::path& input, const CsvProfile& profile,
                                      std::uint32_t digits) {
  return preflight_profile_sample(input, profile, digits, kMarketContractPreflightOptions);
}

ConverterError digits_mismatch(std::uint32_t inferred, std::uint32_t requested) {
  return ConverterError::argument(fmt::format(
      "sampled CSV prices use {} decimal places, but requested digits is {}", inferred, requested));
}

}  // namespace

std::optional<InferredContract> infer_market_contract_from_name(
    const std::filesystem::path& input) {
  const std::optional<std::string_view> name = last_component(input.native());
  if (!name) return std::nullopt;
  const std::string_view raw_stem = file_stem(*name);
  // A name that is not UTF-8 gives no contract rather than an error, and is turned away before the
  // Unicode trimming reads it.
  if (!is_valid_utf8(raw_stem)) return std::nullopt;

  std::string stem(trim_unicode_whitespace(raw_stem));
  // Only ASCII letters are folded, so the bytes of multi-byte characters stay as they are.
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }

  // The first matching row wins, so row order matters. An alias must be the whole stem or end at
  // '_': an alias "ABC" would match "ABC_2024" but neither "ABCD" nor "ABC-2024".
  for (const SymbolAlias& row : SYMBOL_ALIASES) {
    const std::string_view s(stem);
    if (s == row.alias ||
        (s.starts_with(row.alias) && s.size() > row.alias.size() && s[row.alias.size()] == '_')) {
      return InferredContract{std::string(row.symbol), std::string(kAliasCurrency),
                              std::string(kAliasRulePrefix) + std::string(row.alias)};
    }
  }

  // Without a separator the whole stem is the head. "eurusd_2024" gives "EURUSD", hence currency
  // "USD"; "EUR_USD" gives only "EUR" and no contract.
  const std::string_view head =
      trim_unicode_whitespace(std::string_view(stem).substr(0, stem.find_first_of("-_")));
  if (head.size() != 6 || !is_currency_code(head.substr(0, 3)) ||
      !is_currency_code(head.substr(3))) {
    return std::nullopt;
  }
  return InferredContract{std::string(head), std::string(head.substr(3)),
                          std::string(kSixCharacterPrefixRule)};
}

bool has_price_precision_issue(std::span<const IssueCount> issue_counts) {
  for (const IssueCount& entry : issue_counts) {
    // The entry's count is not looked at: its presence alone means the issue occurred.
    if (entry.code == kPricePrecisionIssue) return true;
  }
  return false;
}

Result<MarketContractCheck> check_market_contract(const std::filesystem::path& input,
                                                  const CsvProfile& profile,
                                                  std::string_view symbol,
                                                  std::string_view currency, std::uint32_t digits) {
  // The first sample uses a fixed digit count, not the requested one, so the inferred precision
  // does not depend on the request. A sampling failure is returned before any name is compared.
  MIROK_TRY_ASSIGN(const ProfilePreflightReport report,
                   sample(input, profile, kMarketContractSampleDigits));

  MarketContractCheck check;
  check.inferred = infer_market_contract_from_name(input);
  check.inferredPriceDigits = report.inferredPriceDigits;
  check.sampledRows = report.sampledRows;
  check.sampledBytes = report.sampledBytes;

  if (check.inferred) {
    // The symbol is compared before the currency, so when both differ the error names the symbol.
    if (!equal_ignoring_ascii_case(check.inferred->symbol, symbol)) {
      return ConverterError::argument(
          fmt::format("input filename resolves to symbol {}, but requested symbol is {}",
                      check.inferred->symbol, symbol));
    }
    if (!equal_ignoring_ascii_case(check.inferred->currency, currency)) {
      return ConverterError::argument(
          fmt::format("input filename resolves to currency {}, but requested currency is {}",
                      check.inferred->currency, currency));
    }
  }

  // With no inferred digits there is nothing to contradict the request, and equal digits need no
  // second sample.
  if (!report.inferredPriceDigits || *report.inferredPriceDigits == digits) return check;
  const std::uint32_t inferred_digits = *report.inferredPriceDigits;
  if (digits > inferred_digits) return digits_mismatch(inferred_digits, digits);
  // Fewer digits pass when every sampled price has only zeros beyond them.
  MIROK_TRY_ASSIGN(const ProfilePreflightReport at_requested, sample(input, profile, digits));
  // Other issues in this second sample do not refuse the request. If 5 digits were inferred and 3
  // pass here, the returned check still reports 5.
  if (has_price_precision_issue(at_requested.issueCounts)) {
    return digits_mismatch(inferred_digits, digits);
  }
  return check;
}

}  // namespace mirok::core
