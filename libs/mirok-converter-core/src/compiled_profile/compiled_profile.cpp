/*
 * Turns a CSV profile and an input's header into the settings that parser threads convert records
 * with. The header comes first: its decoded names must match the profile's, and the mapped names
 * are then looked up to give column positions. Those positions go, with the price digits, into one
 * compiled profile per thread, which convert_record later reads for each record. A step that fails
 * hands its error back to the caller in place of a result.
 */
#include "compiled_profile/compiled_profile.h"

#include <fmt/format.h>

#include "mirok/core/text.h"
#include "profile/fixed_point.h"

namespace mirok::core {
namespace {

// "[\"a\", \"b\"]": each name quoted with escapes, as the header mismatch message shows it.
template <class Names>
void append_name_list(std::string& out, const Names& names) {
  out += '[';
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    first = false;
    append_quoted_text(out, name);
  }
  out += ']';
}

}  // namespace

Result<std::size_t> find_mapped_column(const HeaderPositions& positions, std::string_view name) {
  const auto it = positions.find(name);
  if (it == positions.end()) {
    return ConverterError::profile(fmt::format("mapped column not found: {}", name));
  }
  return it->second;
}

Result<ColumnIndexes> resolve_header_columns(const CsvProfile& profile,
                                             const CsvByteRecord& header) {
  MIROK_TRY_ASSIGN(std::vector<std::string> names, decode_record_fields(profile, header));

  // Order, count and case all matter here, so a header with the same names in another order is
  // refused.
  if (names != profile.header) {
    std::string text = "CSV header mismatch: expected ";
    append_name_list(text, profile.header);
    text += ", got ";
    append_name_list(text, names);
    return ConverterError::profile(std::move(text));
  }

  HeaderPositions positions;
  // A repeated name keeps its last position: with a, b, a the entry for a ends as 2.
  for (std::size_t i = 0; i < names.size(); ++i) positions[names[i]] = i;

  ColumnIndexes columns;
  MIROK_TRY_ASSIGN(columns.timestamp, find_mapped_column(positions, profile.mapping.timestamp));
  MIROK_TRY_ASSIGN(columns.bid, find_mapped_column(positions, profile.mapping.bid));
  MIROK_TRY_ASSIGN(columns.ask, find_mapped_column(positions, profile.mapping.ask));
  MIROK_TRY_ASSIGN(columns.volume, find_mapped_column(positions, profile.mapping.volume));
  return columns;
}

Result<CompiledProfile> compile_csv_profile_for_thread(const CsvProfile& profile,
                                                       const ColumnIndexes& columns,
                                                       std::uint32_t digits) {
  CompiledProfile compiled;
  MIROK_TRY_ASSIGN(compiled.encoding, resolve_profile_encoding(profile));
  MIROK_TRY_ASSIGN(compiled.timestamp_format,
                   compile_timestamp_format(profile.timestampFormat, profile.sourceTimezone));
  MIROK_TRY_ASSIGN(compiled.price_scale, price_scale(digits));
  // A validated profile always has a separator; an unvalidated one must not make the
  // parser threads read past an empty text.
  if (profile.decimalSeparator.empty()) {
    return ConverterError::profile("decimalSeparator must be '.' or ','");
  }
  compiled.decimal_separator = profile.decimalSeparator[0];
  // convert_record rejects a record whose field count differs from this before it reads by column
  // position.
  compiled.expected_columns = profile.header.size();
  compiled.columns = columns;
  compiled.digits = digits;
  return compiled;
}

Result<std::vector<CompiledProfile>> compile_csv_profile(const CsvProfile& profile,
                                                         const ColumnIndexes& columns,
                                                         std::uint32_t digits,
                                                         std::size_t parser_threads) {
  std::vector<CompiledProfile> compiled;
  compiled.reserve(parser_threads);
  for (std::size_t i = 0; i < parser_threads; ++i) {
    // Compiled afresh for each thread because parsing writes the timestamp date cache, which
    // threads must not share. With zero threads the loop never runs, so the result is an empty
    // vector and the profile goes unchecked.
    MIROK_TRY_ASSIGN(CompiledProfile one, compile_csv_profile_for_thread(profile, columns, digits));
    compiled.push_back(std::move(one));
  }
  return compiled;
}

}  // namespace mirok::core
