// Which header columns hold the tick's values, which timestamp format fits the sampled
// timestamps, and which decimal separator the sampled prices use.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "mirok/core/csv_inspection.h"
#include "mirok/core/text.h"
#include "time/timestamp.h"

namespace mirok::core {
namespace {

// A header name equal to an alias after normalization scores 1.0, and a longer name that contains
// the alias scores 0.82. Selection depends only on exact ranking above contained; the numbers
// themselves are passed on in each suggestion.
constexpr double kExactConfidence = 1.0;
constexpr double kContainedConfidence = 0.82;

// Latest instant a sampled timestamp may name: 2100-01-01T00:00:00.000Z.
constexpr std::int64_t kLatestPlausibleMillis = 4102444800000;

// Within a role the order matters: the first alias that matches decides, so the short
// generic ones come first.
// clang-format off
constexpr std::array<std::string_view, 10> kTimestampAliases = {
    "timestamp", "datetime", "date time", "date_and_time",
    "日期与时间", "日期時間", "日期时间", "时间戳", "時間戳", "time"};
// Because "bid" comes first, a header "Bid Price" (normalized "bidprice") is settled by "bid" as a
// contained match at 0.82 and the later "bid price" is not reached.
constexpr std::array<std::string_view, 7> kBidAliases = {
    "bid", "bid price", "bid_price", "卖价", "賣價", "卖出价", "賣出價"};
constexpr std::array<std::string_view, 7> kAskAliases = {
    "ask", "ask price", "ask_price", "买价", "買價", "买入价", "買入價"};
// The spaced, underscored and joined spellings normalize to the same "tickvolume"; the list keeps
// them apart because the alias is reported as written here.
constexpr std::array<std::string_view, 8> kVolumeAliases = {
    "volume", "tick volume", "tick_volume", "tickvolume", "總數量", "总数量", "成交量", "交易量"};
// clang-format on

std::span<const std::string_view> column_aliases(ColumnRole role) noexcept {
  // Volume leaves the switch for the shared return at the end, so every path yields a list.
  switch (role) {
    case ColumnRole::Timestamp:
      return kTimestampAliases;
    case ColumnRole::Bid:
      return kBidAliases;
    case ColumnRole::Ask:
      return kAskAliases;
    case ColumnRole::Volume:
      break;
  }
  return kVolumeAliases;
}

// Decodes the code point at `i` of UTF-8 text and advances `i`; an ill-formed sequence
// reads as U+FFFD (inputs here are decoded text, so this only guards).
char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
  // Bytes are compared as unsigned: where char is signed, a lead byte such as 0xE6 would be
  // negative and fail every range test below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 1;
  char32_t cp = lead;
  // The lead byte is tested from the longest form down. For E6 97 A5, the lead leaves 0x6, the
  // next byte makes 0x197 and the last one 0x65E5.
  if (lead >= 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0x80) {
    // A continuation byte with no lead is skipped alone, so the caller's loop still moves forward.
    ++i;
    return 0xFFFD;
  }
  if (length > 1) {
    // A sequence cut off by the end of the text uses up what is left, which also keeps the loop
    // below inside the view.
    if (i + length > text.size()) {
      i = text.size();
      return 0xFFFD;
    }
    for (std::size_t k = 1; k < length; ++k) {
      // Stops on the offending byte without consuming it, since it may start a character of its
      // own; k is at least 1, so `i` still advances.
      if ((byte(i + k) & 0xC0) != 0x80) {
        i += k;
        return 0xFFFD;
      }
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
  }
  i += length;
  return cp;
}

// Letters of any script and all three Unicode number categories count, so Chinese names survive
// while spaces, underscores and punctuation drop out.
bool is_alphanumeric(UChar32 c) noexcept {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = static_cast<UCharCategory>(u_charType(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// Appends the alphanumeric characters of the full lower-case mapping of `c`. One code
// point at a time, so no context (final sigma) applies; the root locale keeps the
// mapping independent of the process locale.
void append_lowered_alphanumerics(std::string& out, char32_t c) {
  // Two UTF-16 units are enough for any code point: those above U+FFFF take a surrogate pair.
  UChar source[2];
  std::int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
  // A character that cannot be lowered is left out of the name instead of failing the whole name.
  if (U_FAILURE(status)) return;
  for (std::int32_t k = 0; k < length;) {
    UChar32 lc = 0;
    // One character can lower to several code points, and each is filtered separately: "İ" becomes
    // "i" plus a combining dot, of which only the "i" is kept.
    U16_NEXT(lowered, k, length, lc);
    if (is_alphanumeric(lc)) append_utf8(out, static_cast<char32_t>(lc));
  }
}

// Indexed by the numeric value of ColumnRole, so the enumerators must stay within 0 to 3 unless
// the array grows with them. Within a role, entry k is the normalized form of entry k of
// column_aliases(role); suggest_column_mapping relies on that pairing.
struct NormalizedAliases {
  std::array<std::vector<std::string>, 4> by_role;
};

// Built on the first call and kept for the life of the program. Initialization of a function-local
// static is thread-safe, and the table is const afterwards, so the reference can be shared.
const NormalizedAliases& normalized_aliases() {
  static const NormalizedAliases table = [] {
    NormalizedAliases t;
    for (ColumnRole role : kColumnRoles) {
      for (std::string_view alias : column_aliases(role)) {
        t.by_role[static_cast<std::size_t>(role)].push_back(normalize_column_name(alias));
      }
    }
    return t;
  }();
  return table;
}

// Percentage with two decimals, halves away from zero.
double percentage(std::uint64_t count, std::uint64_t total) noexcept {
  // `total` must not be zero; both callers return early on an empty sample.
  const double share = static_cast<double>(count) / static_cast<double>(total);
  // Two matches out of three give 6666.67 before rounding, then 6667, then 66.67.
  return std::round(share * 100.0 * 100.0) / 100.0;
}

// An optional '-' and exactly `digits` ASCII digits.
bool is_epoch_shape(std::string_view v, std::size_t digits) noexcept {
  if (!v.empty() && v.front() == '-') v.remove_prefix(1);
  return v.size() == digits && std::all_of(v.begin(), v.end(), is_ascii_digit);
}

// Accepts unsigned digits with at most one separator, which may not be the first or last
// character. "1.2345" fits only '.', "1,234.5" fits neither, and "1234" fits both, so whole
// numbers raise both counts equally. Values are not trimmed here: a surrounding space makes a
// value fit neither.
bool fits_decimal_separator(std::string_view v, char separator) noexcept {
  if (v.empty() || v.front() == '+' || v.front() == '-') return false;
  if (v.front() == separator || v.back() == separator) return false;
  std::size_t digits = 0;
  std::size_t separators = 0;
  for (char c : v) {
    if (is_ascii_digit(c)) {
      ++digits;
    } else if (c == separator) {
      ++separators;
    } else {
      return false;
    }
  }
  return digits > 0 && separators <= 1;
}

}  // namespace

// The returned views point at string literals, so they stay valid without an owner;
// column_suggestions_to_json writes them as the role.
std::string_view column_role_name(ColumnRole role) noexcept {
  switch (role) {
    case ColumnRole::Timestamp:
      return "timestamp";
    case ColumnRole::Bid:
      return "bid";
    case ColumnRole::Ask:
      return "ask";
    case ColumnRole::Volume:
      break;
  }
  return "volume";
}

// Header fields and aliases must both pass through here, or their comparison means nothing: "Bid
// Price" and "bid_price" both become "bidprice". A text made up of punctuation alone gives an
// empty string.
std::string normalize_column_name(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  std::string out;
  out.reserve(trimmed.size());
  // The index is advanced by next_code_point, by at least one byte per call.
  for (std::size_t i = 0; i < trimmed.size();) {
    append_lowered_alphanumerics(out, next_code_point(trimmed, i));
  }
  return out;
}

// Returns the rows grouped by role, in kColumnRoles order, best match first within a role. For
// "Time", "Bid", "Bid Volume", the bid role lists column 1 at 1.0 and then column 2 at 0.82, while
// the volume role lists column 2 at 0.82. A role without a match adds no row.
std::vector<ColumnSuggestion> suggest_column_mapping(std::span<const std::string> header) {
  std::vector<std::string> names;
  names.reserve(header.size());
  for (const std::string& field : header) names.push_back(normalize_column_name(field));

  const NormalizedAliases& aliases = normalized_aliases();
  std::vector<ColumnSuggestion> result;
  for (ColumnRole role : kColumnRoles) {
    const auto role_index = static_cast<std::size_t>(role);
    const std::vector<std::string>& normalized = aliases.by_role[role_index];
    const std::span<const std::string_view> written = column_aliases(role);
    // Kept as an index because push_back below may reallocate and invalidate an iterator.
    const std::size_t first_row = result.size();
    for (std::size_t column = 0; column < names.size(); ++column) {
      const std::string& h = names[column];
      if (h.empty()) continue;
      for (std::size_t k = 0; k < normalized.size(); ++k) {
        const std::string& a = normalized[k];
        double confidence = 0;
        // Equality is tested first, so the containment branch only sees aliases strictly shorter
        // than the name.
        if (a == h) {
          confidence = kExactConfidence;
        } else if (a.size() < h.size() && h.find(a) != std::string::npos) {
          confidence = kContainedConfidence;
        } else {
          continue;
        }
        // Reports the header field and the alias in their original spelling, not in the normalized
        // form they were compared in.
        result.push_back(ColumnSuggestion{role, header[column], column, confidence,
                                          std::string(written[k]), false});
        // One row per column and role: later aliases are not tried, even if one would match
        // exactly.
        break;
      }
    }
    // Rows went in by column, so a stable sort keeps the lower index first on a tie.
    const auto begin = result.begin() + static_cast<std::ptrdiff_t>(first_row);
    std::stable_sort(begin, result.end(), [](const ColumnSuggestion& x, const ColumnSuggestion& y) {
      return x.confidence > y.confidence;
    });
    // Only the first row of this role's group is selected. Each role is settled separately, so the
    // same column can be selected for more than one role.
    if (begin != result.end()) begin->selected = true;
  }
  return result;
}

// Tries each supported format on every sampled value and ranks the formats by the share they can
// read. Blank or unreadable values still count in testedRows, so they lower the score.
std::vector<TimestampFormatSuggestion> suggest_timestamp_formats(
    std::span<const std::string> values) {
  std::vector<TimestampFormatSuggestion> rows;
  if (values.empty()) return rows;
  for (std::string_view name : SUPPORTED_TIMESTAMP_FORMATS) {
    // The zone is fixed to UTC because only whether a value parses to a plausible instant matters
    // here; the instant itself is not returned.
    auto compiled = compile_timestamp_format(name, "UTC");
    if (!compiled.ok()) continue;
    std::uint64_t count = 0;
    for (const std::string& value : values) {
      const std::string_view v = trim_unicode_whitespace(value);
      // The digit count keeps the two epoch formats apart: 1700000000 is tried as seconds only and
      // 1700000000000 as milliseconds only.
      if (name == "unixSeconds" && !is_epoch_shape(v, 10)) continue;
      if (name == "unixMillis" && !is_epoch_shape(v, 13)) continue;
      // A fresh copy per value: no date cached from one value decides another.
      CompiledTimestampFormat format = *compiled;
      auto millis = parse_timestamp(format, v, 0);
      // A value that parses but lands before 1970 or after the start of 2100 does not count as a
      // match.
      if (millis.ok() && *millis >= 0 && *millis <= kLatestPlausibleMillis) ++count;
    }
    if (count > 0) {
      rows.push_back(TimestampFormatSuggestion{std::string(name), count, values.size(),
                                               percentage(count, values.size())});
    }
  }
  // Rows went in by rank, so a stable sort breaks ties by rank.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TimestampFormatSuggestion& x, const TimestampFormatSuggestion& y) {
                     return x.score > y.score;
                   });
  return rows;
}

// Counts each separator independently, so the two counts may add up to more than the number of
// values. For "1.10", "1,20" and "100" both reach 2 of 3, or 66.67.
std::vector<DecimalSeparatorSuggestion> suggest_decimal_separators(
    std::span<const std::string> values) {
  std::vector<DecimalSeparatorSuggestion> rows;
  if (values.empty()) return rows;
  // '.' goes first, and the stable sort below keeps it ahead of ',' on equal scores.
  for (char separator : {'.', ','}) {
    const auto count = static_cast<std::uint64_t>(std::count_if(
        values.begin(), values.end(),
        [separator](const std::string& v) { return fits_decimal_separator(v, separator); }));
    if (count > 0) {
      rows.push_back(DecimalSeparatorSuggestion{std::string(1, separator), count, values.size(),
                                                percentage(count, values.size())});
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const DecimalSeparatorSuggestion& x, const DecimalSeparatorSuggestion& y) {
                     return x.score > y.score;
                   });
  return rows;
}

// Keeps the order of the rows, so the ranking carries over; no rows give an empty array, not null.
JsonValue column_suggestions_to_json(std::span<const ColumnSuggestion> rows) {
  JsonValue list = JsonValue::array();
  for (const ColumnSuggestion& row : rows) {
    JsonValue v = JsonValue::object();
    v.add("role", JsonValue(column_role_name(row.role)));
    v.add("columnName", JsonValue(row.columnName));
    // Zero-based position in the header, which tells apart columns that share a name.
    v.add("columnIndex", JsonValue(row.columnIndex));
    v.add("confidence", JsonValue(row.confidence));
    v.add("matchedAlias", JsonValue(row.matchedAlias));
    v.add("selected", JsonValue(row.selected));
    list.push(std::move(v));
  }
  return list;
}

JsonValue timestamp_format_suggestions_to_json(std::span<const TimestampFormatSuggestion> rows) {
  JsonValue list = JsonValue::array();
  for (const TimestampFormatSuggestion& row : rows) {
    JsonValue v = JsonValue::object();
    v.add("format", JsonValue(row.format));
    v.add("matchingRows", JsonValue(row.matchingRows));
    v.add("testedRows", JsonValue(row.testedRows));
    // A percentage from 0 to 100, unlike the confidence of a column suggestion, which is at most
    // 1.
    v.add("score", JsonValue(row.score));
    list.push(std::move(v));
  }
  return list;
}

JsonValue decimal_separator_suggestions_to_json(std::span<const DecimalSeparatorSuggestion> rows) {
  JsonValue list = JsonValue::array();
  for (const DecimalSeparatorSuggestion& row : rows) {
    JsonValue v = JsonValue::object();
    v.add("separator", JsonValue(row.separator));
    v.add("matchingValues", JsonValue(row.matchingValues));
    v.add("testedValues", JsonValue(row.testedValues));
    v.add("score", JsonValue(row.score));
    list.push(std::move(v));
  }
  return list;
}

}  // namespace mirok::core
