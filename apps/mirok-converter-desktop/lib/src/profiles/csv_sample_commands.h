// The commands that look at an input CSV before a profile is saved or a job created:
// inspection (what profile the file suggests), the profile preflight (how well a
// candidate profile reads it) and the market contract (symbol and currency from the
// file name, price digits from a sample, and the matching built-in specification).
// They read a bounded sample from the start of the file and write nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirok/core/csv_inspection.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/json.h"
#include "mirok/core/profile_preflight.h"
#include "mirok/desktop/builtin_resources.h"
#include "mirok/desktop/dispatcher.h"

namespace mirok::desktop {

// What the new-job dialog fills in from an input file.
struct MarketContractInference {
  std::optional<std::string> symbol;
  std::optional<std::string> currency;
  std::optional<std::uint32_t> inferredDigits;
  std::optional<std::string> recognitionRule;  // "alias:{alias}" or "six-character-prefix"
  std::uint64_t sampledRows = 0;
  std::uint64_t sampledBytes = 0;
  std::optional<std::string> symbolSpecId;
  std::optional<std::filesystem::path> symbolSpecPath;
};

// Keys in declaration order; absent values are null.
core::JsonValue market_contract_inference_to_json(const MarketContractInference& inference);

// The first built-in specification of `symbol` (ignoring ASCII case) with `digits`.
const SymbolSpecEntry* find_builtin_symbol_spec(const BuiltinTemplates& catalogue,
                                                std::string_view symbol, std::uint32_t digits);

CommandAnswer inspect_csv(const std::filesystem::path& input,
                          const core::CsvInspectionOptions& options);
// The report whether it passed or not; only a failure of the preflight itself is an error.
CommandAnswer preflight_profile(const std::filesystem::path& input, const core::CsvProfile& profile,
                                std::uint32_t digits, const core::ProfilePreflightOptions& options);
// Loads the profile file, samples 8 MiB of the input with 10 digits and looks the
// symbol up in the catalogue.
CommandAnswer infer_market_contract(const BuiltinTemplates& catalogue,
                                    const std::filesystem::path& input,
                                    const std::filesystem::path& profile_path);

// Registers inspect_csv, preflight_profile and infer_market_contract.
void register_csv_sample_commands(Dispatcher& dispatcher);

}  // namespace mirok::desktop
