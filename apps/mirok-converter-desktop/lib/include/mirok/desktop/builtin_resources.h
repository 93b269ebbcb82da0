// The built-in CSV profile templates and symbol specifications: texts compiled into the
// program, installed into the application-data folder at set-up (each file rewritten
// only when its bytes differ) and summarised in the catalogue the pages read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/fxt_header.h"
#include "mirok/core/json.h"
#include "mirok/core/result.h"
#include "mirok/core/timeframe.h"

namespace mirok::desktop {

inline constexpr std::string_view kProfilesFolder = "profiles";
inline constexpr std::string_view kSymbolSpecsFolder = "symbol-specs";

// One CSV profile as the pages list it (built-in templates and custom profiles alike).
struct TemplateSummary {
  std::string id;
  std::string label;
  std::filesystem::path path;
  std::string encoding;  // exactly as the profile writes it
  bool builtIn = false;

  friend bool operator==(const TemplateSummary&, const TemplateSummary&) = default;
};

// One built-in symbol specification as the pages list it.
struct SymbolSpecEntry {
  std::string id;
  std::string label;  // "{symbol} · {digits} 位"
  std::filesystem::path path;
  std::string symbol;
  std::string currency;
  std::uint32_t digits = 0;
  std::string assetClass;
  core::FxtHeaderProperties fxtHeader;
  std::vector<core::Timeframe> defaultFxtTimeframes;
  std::vector<core::Timeframe> defaultHstTimeframes;
};

// The catalogue kept in AppState; never changes after set-up.
struct BuiltinTemplates {
  std::vector<TemplateSummary> csvProfiles;
  std::vector<SymbolSpecEntry> symbolSpecs;
};

// One text compiled into the program and the file name it is installed under.
struct BuiltinText {
  std::string_view file_name;
  std::string_view label;  // templates only: the display label
  std::string_view text;
};

// The three templates and the forty specifications, in catalogue order.
std::span<const BuiltinText> builtin_profile_texts();
std::span<const BuiltinText> builtin_symbol_spec_texts();

// "{id, label, path, encoding, builtIn}" in this order.
core::JsonValue template_summary_to_json(const TemplateSummary& summary);
// {"csvProfiles": [...], "symbolSpecs": [...]}
core::JsonValue builtin_templates_to_json(const BuiltinTemplates& catalogue);

// Creates `profiles` and `profiles/symbol-specs` under `app_data_dir`, rewrites every
// built-in file whose bytes differ (atomically), then parses and validates each text and
// builds the catalogue. The first failure is answered as its text.
core::Expected<BuiltinTemplates, std::string> install_builtin_resources(
    const std::filesystem::path& app_data_dir);

}  // namespace mirok::desktop
