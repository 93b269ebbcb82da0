/*
 * Holds the list of built-in CSV profiles and symbol specs, puts their files into the data folder
 * and describes them in a catalogue. The lists of names are turned once into tables of embedded
 * texts; install_builtin_resources walks these tables, brings each file up to date, then parses
 * and validates the same text to fill the catalogue. Any failure ends the installation with a text
 * and no catalogue. The JSON functions turn a finished catalogue into the form used in answers and
 * do not touch the disk.
 */
#include "mirok/desktop/builtin_resources.h"

#include <sys/stat.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "app/atomic_file_writes.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/platform.h"
#include "mirok/core/symbol_spec.h"

namespace mirok::desktop {

// The texts, compiled in from lib/resources by the build (generated source).
std::string_view embedded_builtin_text(std::string_view relative_path);

namespace {

namespace fs = std::filesystem;

// A profile's label is kept here beside its name; symbol specs need none, as theirs is built from
// the parsed spec.
struct TemplateFile {
  std::string_view file_name;
  std::string_view label;
};

constexpr std::array<TemplateFile, 3> kTemplateFiles = {{
    {"chinese-bid-ask-tick-v1.json", "简体中文 Tick · UTF-8"},
    {"chinese-bid-ask-tick-gbk-v1.json", "简体中文 Tick · GBK / GB18030"},
    {"english-bid-ask-tick-v1.json", "English Tick · UTF-8"},
}};

// Each name serves twice: joined to the folder it is the key of the embedded text, and alone it is
// the name of the installed file. The count must follow the list: too many names do not compile,
// while too few leave empty names at the end that would still be looked up and installed.
constexpr std::array<std::string_view, 40> kSymbolSpecFiles = {
    "AUDCAD-5digit-v1.json", "AUDCHF-5digit-v1.json",  "AUDJPY-3digit-v1.json",
    "AUDNZD-5digit-v1.json", "AUDUSD-5digit-v1.json",  "BRENT-3digit-v1.json",
    "BTCUSD-1digit-v1.json", "CADCHF-5digit-v1.json",  "CADJPY-3digit-v1.json",
    "CHFJPY-3digit-v1.json", "CHINA50-0digit-v1.json", "DXY-3digit-v1.json",
    "ETHUSD-1digit-v1.json", "EURAUD-5digit-v1.json",  "EURCAD-5digit-v1.json",
    "EURCHF-5digit-v1.json", "EURGBP-5digit-v1.json",  "EURJPY-3digit-v1.json",
    "EURNZD-5digit-v1.json", "EURUSD-5digit-v1.json",  "GBPAUD-5digit-v1.json",
    "GBPCAD-5digit-v1.json", "GBPCHF-5digit-v1.json",  "GBPJPY-3digit-v1.json",
    "GBPNZD-5digit-v1.json", "GBPUSD-5digit-v1.json",  "NAS100-2digit-v1.json",
    "NZDCAD-5digit-v1.json", "NZDCHF-5digit-v1.json",  "NZDJPY-3digit-v1.json",
    "NZDUSD-5digit-v1.json", "US30-2digit-v1.json",    "US500-2digit-v1.json",
    "USA100-2digit-v1.json", "USDCAD-5digit-v1.json",  "USDCHF-5digit-v1.json",
    "USDCNH-5digit-v1.json", "USDJPY-3digit-v1.json",  "XAGUSD-3digit-v1.json",
    "XAUUSD-3digit-v1.json",
};

// Serves both lists, choosing at compile time by the element type. `folder` must end in '/', since
// it is joined to the name as it stands: "profiles/" and "english-bid-ask-tick-v1.json" give
// "profiles/english-bid-ask-tick-v1.json". The order of the list is kept and becomes the order of
// the catalogue.
std::vector<BuiltinText> collect_texts(std::string_view folder, auto&& files) {
  std::vector<BuiltinText> out;
  for (const auto& file : files) {
    BuiltinText text;
    if constexpr (std::is_same_v<std::decay_t<decltype(file)>, TemplateFile>) {
      text.file_name = file.file_name;
      text.label = file.label;
    } else {
      text.file_name = file;
    }
    text.text = embedded_builtin_text(fmt::format("{}{}", folder, text.file_name));
    out.push_back(text);
  }
  return out;
}

std::string path_text(const fs::path& path) { return path.native(); }

// Leaves an identical file (and its times) alone; anything else — missing, unreadable,
// not a regular file, different — is replaced atomically, so an interrupted rewrite never
// leaves a damaged template behind.
core::Expected<void, std::string> write_if_changed(const fs::path& path, std::string_view text) {
  struct stat info {};
  // The type is checked before reading because opening something like a named pipe could block. A
  // failed read is not an error here; it simply leads to the rewrite.
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    if (auto current = core::platform::read_file(path); current && *current == text) return {};
  }
  if (auto written = write_file_atomically(path, text); !written) {
    return fmt::format("{}: {}", path.native(), written.error().message());
  }
  return {};
}

}  // namespace

std::span<const BuiltinText> builtin_profile_texts() {
  // Built on the first call and kept until the program ends, so the returned span stays valid for
  // callers. The language makes this first initialization happen once even when threads race for
  // it.
  static const std::vector<BuiltinText> texts = collect_texts("profiles/", kTemplateFiles);
  return texts;
}

std::span<const BuiltinText> builtin_symbol_spec_texts() {
  static const std::vector<BuiltinText> texts =
      collect_texts("profiles/symbol-specs/", kSymbolSpecFiles);
  return texts;
}

core::JsonValue template_summary_to_json(const TemplateSummary& summary) {
  core::JsonValue out = core::JsonValue::object();
  out.add("id", summary.id);
  out.add("label", summary.label);
  out.add("path", path_text(summary.path));
  out.add("encoding", summary.encoding);
  out.add("builtIn", summary.builtIn);
  return out;
}

// Profiles and specs keep their catalogue order, and an empty catalogue still gives both members,
// each as an empty array.
core::JsonValue builtin_templates_to_json(const BuiltinTemplates& catalogue) {
  core::JsonValue profiles = core::JsonValue::array();
  for (const TemplateSummary& summary : catalogue.csvProfiles) {
    profiles.push(template_summary_to_json(summary));
  }
  core::JsonValue specs = core::JsonValue::array();
  for (const SymbolSpecEntry& entry : catalogue.symbolSpecs) {
    core::JsonValue spec = core::JsonValue::object();
    spec.add("id", entry.id);
    spec.add("label", entry.label);
    spec.add("path", path_text(entry.path));
    spec.add("symbol", entry.symbol);
    spec.add("currency", entry.currency);
    spec.add("digits", entry.digits);
    spec.add("assetClass", entry.assetClass);
    spec.add("fxtHeader", core::fxt_header_properties_to_json(entry.fxtHeader));
    spec.add("defaultFxtTimeframes", core::timeframe_list_to_json(entry.defaultFxtTimeframes));
    spec.add("defaultHstTimeframes", core::timeframe_list_to_json(entry.defaultHstTimeframes));
    specs.push(std::move(spec));
  }
  core::JsonValue out = core::JsonValue::object();
  out.add("csvProfiles", std::move(profiles));
  out.add("symbolSpecs", std::move(specs));
  return out;
}

// Files written before a failure stay in place. Running it again is harmless, because files that
// already match are skipped.
core::Expected<BuiltinTemplates, std::string> install_builtin_resources(
    const fs::path& app_data_dir) {
  const fs::path templates_dir = app_data_dir / kProfilesFolder;
  const fs::path specs_dir = templates_dir / kSymbolSpecsFolder;
  std::error_code ec;
  // The specs folder lies inside the templates folder, so this one call creates both.
  fs::create_directories(specs_dir, ec);
  if (ec)
    return fmt::format("{}: {}", specs_dir.native(), core::platform::os_error_text(ec.value()));

  BuiltinTemplates catalogue;
  for (const BuiltinText& builtin : builtin_profile_texts()) {
    const fs::path path = templates_dir / builtin.file_name;
    if (auto written = write_if_changed(path, builtin.text); !written) return written.error();
    // The catalogue always describes the compiled-in text, never the file.
    auto profile = core::csv_profile_from_text(builtin.text);
    if (!profile) return profile.error().message();
    if (auto valid = core::validate_csv_profile(*profile); !valid) return valid.error().message();
    // The values follow the member order of TemplateSummary: id, label, path, encoding, builtIn. A
    // changed order there must be repeated here.
    catalogue.csvProfiles.push_back(
        {profile->id, std::string(builtin.label), path, profile->encoding, true});
  }
  for (const BuiltinText& builtin : builtin_symbol_spec_texts()) {
    const fs::path path = specs_dir / builtin.file_name;
    if (auto written = write_if_changed(path, builtin.text); !written) return written.error();
    auto spec = core::symbol_spec_from_json(builtin.text);
    if (!spec) return spec.error().message();
    // The header is resolved only from a spec that passed validation, and the entry is filled only
    // once both have succeeded, so the catalogue never holds a half-filled one.
    if (auto valid = core::validate_symbol_spec(*spec); !valid) return valid.error().message();
    auto header = core::resolve_fxt_header_properties(*spec);
    if (!header) return header.error().message();
    SymbolSpecEntry entry;
    entry.id = spec->id;
    // Symbol EURUSD with 5 digits is labelled "EURUSD · 5 位".
    entry.label = fmt::format("{} · {} 位", spec->symbol, spec->digits);
    entry.path = path;
    entry.symbol = spec->symbol;
    entry.currency = spec->currency;
    entry.digits = spec->digits;
    entry.assetClass = spec->assetClass;
    // This is the resolved header, not a plain copy of a spec field as the lines around it are.
    entry.fxtHeader = std::move(header).value();
    entry.defaultFxtTimeframes = spec->defaultFxtTimeframes;
    entry.defaultHstTimeframes = spec->defaultHstTimeframes;
    catalogue.symbolSpecs.push_back(std::move(entry));
  }
  return catalogue;
}

}  // namespace mirok::desktop
