/*
 * Answers three commands that sample an input CSV: suggest a profile, test a given profile, and
 * infer the market contract. The registered handlers unpack the arguments and pass them to plain
 * functions, which call the core library and turn its report into JSON. A failure leaves these
 * functions as a message text, a success as a JSON value. Contract inference joins two independent
 * sources, the file name for the symbol and the sampled prices for the digits, and needs both to
 * find a built-in specification.
 */
#include "profiles/csv_sample_commands.h"

#include <utility>

#include "app/app_info.h"
#include "mirok/core/market_contract.h"
#include "mirok/core/text.h"
#include "mirok/desktop/app_state.h"
#include "profiles/custom_profiles.h"

namespace mirok::desktop {

namespace fs = std::filesystem;

namespace {

// A profile given as a command argument is a value, not a text: its errors name no
// line or column.
core::JsonResult<core::CsvProfile> profile_argument(const core::JsonValue& value) {
  auto profile = core::csv_profile_from_json(value);
  if (!profile) {
    core::JsonError error = std::move(profile).error();
    error.position.reset();
    return error;
  }
  return std::move(profile).value();
}

}  // namespace

core::JsonValue market_contract_inference_to_json(const MarketContractInference& inference) {
  core::JsonValue out = core::JsonValue::object();
  out.add("symbol", core::optional_to_json(inference.symbol));
  out.add("currency", core::optional_to_json(inference.currency));
  out.add("inferredDigits", core::optional_to_json(inference.inferredDigits));
  out.add("recognitionRule", core::optional_to_json(inference.recognitionRule));
  out.add("sampledRows", inference.sampledRows);
  out.add("sampledBytes", inference.sampledBytes);
  out.add("symbolSpecId", core::optional_to_json(inference.symbolSpecId));
  // The converter hands over the path's native string; the display form used for messages is not
  // applied here.
  out.add("symbolSpecPath",
          core::optional_to_json(inference.symbolSpecPath,
                                 [](const fs::path& path) { return path.native(); }));
  return out;
}

const SymbolSpecEntry* find_builtin_symbol_spec(const BuiltinTemplates& catalogue,
                                                std::string_view symbol, std::uint32_t digits) {
  for (const SymbolSpecEntry& entry : catalogue.symbolSpecs) {
    // Both must match: "eurusd" with 5 digits finds an "EURUSD" entry with 5 digits, but not one
    // with 3. Among several matches the catalogue order decides.
    if (entry.digits == digits && core::equal_ignoring_ascii_case(entry.symbol, symbol)) {
      return &entry;
    }
  }
  return nullptr;
}

CommandAnswer inspect_csv(const fs::path& input, const core::CsvInspectionOptions& options) {
  auto report = core::inspect_csv_sample(input.native(), options);
  // Returning a string makes the answer an error, while returning a JsonValue makes it a success;
  // the functions below use the same convention.
  if (!report) return report.error().message();
  return core::csv_inspection_report_to_json(*report);
}

CommandAnswer preflight_profile(const fs::path& input, const core::CsvProfile& profile,
                                std::uint32_t digits,
                                const core::ProfilePreflightOptions& options) {
  auto report = core::preflight_profile_sample(input, profile, digits, options);
  if (!report) return report.error().message();
  // Turning the report into JSON can fail on its own, so it has a separate check from the
  // preflight.
  auto value = core::preflight_report_to_value(*report);
  if (!value) return value.error().message();
  return std::move(value).value();
}

CommandAnswer infer_market_contract(const BuiltinTemplates& catalogue, const fs::path& input,
                                    const fs::path& profile_path) {
  auto profile = load_profile_file(profile_path);
  if (!profile) return profile.error().message();
  // Only the sample's prices matter here, not whether the profile reads it cleanly.
  auto report = core::preflight_profile_sample(input, *profile, core::kMarketContractSampleDigits,
                                               core::kMarketContractPreflightOptions);
  if (!report) return report.error().message();

  MarketContractInference inference;
  // May be absent when the sample gave no digits; the answer then carries null.
  inference.inferredDigits = report->inferredPriceDigits;
  inference.sampledRows = report->sampledRows;
  inference.sampledBytes = report->sampledBytes;
  // An unrecognised file name is not an error. Symbol, currency and rule stay null while the
  // digits and the sample counts are still returned.
  if (auto named = core::infer_market_contract_from_name(input)) {
    inference.symbol = named->symbol;
    inference.currency = named->currency;
    inference.recognitionRule = named->recognitionRule;
    // Without digits no lookup is made, because the symbol alone does not tell apart
    // specifications that differ only in digits.
    if (report->inferredPriceDigits) {
      if (const SymbolSpecEntry* spec =
              find_builtin_symbol_spec(catalogue, named->symbol, *report->inferredPriceDigits)) {
        // Id and path are set together from one entry, so either both are present or both are
        // null.
        inference.symbolSpecId = spec->id;
        inference.symbolSpecPath = spec->path;
      }
    }
  }
  return market_contract_inference_to_json(inference);
}

void register_csv_sample_commands(Dispatcher& dispatcher) {
  dispatcher.add_command(
      "inspect_csv", CommandRuns::Serial, [](CommandCall& call) -> CommandAnswer {
        MIROK_ARG(auto input, call.path("input"));
        MIROK_ARG(auto options, call.optional_record<core::CsvInspectionOptions>(
                                    "options", [](const core::JsonValue& value) {
                                      return core::csv_inspection_options_from_json(&value);
                                    }));
        // Left-out options mean the default inspection options.
        return inspect_csv(input, options.value_or(core::CsvInspectionOptions{}));
      });
  dispatcher.add_command(
      "preflight_profile", CommandRuns::Serial, [](CommandCall& call) -> CommandAnswer {
        MIROK_ARG(auto input, call.path("input"));
        // Here "profile" is the profile itself as a JSON object, read by profile_argument; in
        // infer_market_contract the same key holds a path to a file.
        MIROK_ARG(auto profile, call.record<core::CsvProfile>("profile", profile_argument));
        MIROK_ARG(auto digits, call.count("digits"));
        MIROK_ARG(auto options, call.optional_record<std::optional<core::ProfilePreflightOptions>>(
                                    "options", [](const core::JsonValue& value) {
                                      return core::parse_preflight_options(&value);
                                    }));
        // Two layers of optional are unwrapped: the outer one is empty when the argument is
        // absent, the inner one when parse_preflight_options yields no options. Both cases end in
        // the default options.
        return preflight_profile(
            input, profile, digits,
            options.value_or(std::nullopt).value_or(core::ProfilePreflightOptions{}));
      });
  dispatcher.add_command("infer_market_contract", CommandRuns::Serial,
                         [](CommandCall& call) -> CommandAnswer {
                           MIROK_ARG(auto input, call.path("input"));
                           MIROK_ARG(auto profile, call.path("profile"));
                           // The built-in catalogue lives in the application state, which is why
                           // this command needs the state and the two above do not.
                           MIROK_ARG(auto state, call.state<AppState>(kAppStateName));
                           return infer_market_contract(state->builtin_catalogue, input, profile);
                         });
}

}  // namespace mirok::desktop
