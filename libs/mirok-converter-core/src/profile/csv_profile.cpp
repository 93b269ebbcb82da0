/*
 * Reads CSV profiles from JSON, checks them against an ordered rule list and writes them back as
 * JSON. Loading from a path runs a bounded file read, the JSON parse, the field reading and the
 * validation in that order. The value and text entry points stop after the field reading, so a
 * profile obtained through them still has to go through validate_csv_profile. Validation returns
 * at the first broken rule, so the order of the checks decides which message a profile with
 * several faults produces. The two writers share one conversion to a JSON value and differ in
 * layout and in how they hand over the text.
 */
#include "mirok/core/csv_profile.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

#include "encoding/encoding.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "time/timestamp.h"

namespace mirok::core {
namespace {

// Rule messages, shown after "invalid profile: ".
constexpr std::string_view kIdLengthMessage = "profile id must be 1..=64 characters";
constexpr std::string_view kBomMessage = "BOM=true is only supported for UTF-8 profiles";
constexpr std::string_view kDelimiterLengthMessage = "delimiter must be one ASCII byte";
constexpr std::string_view kDelimiterByteMessage =
    "delimiter cannot be NUL, CR, LF or the CSV quote character";
constexpr std::string_view kDaylightSavingMessage =
    "automatic daylight-saving rules are not supported; normalize input or use a fixed-offset "
    "Profile";
constexpr std::string_view kEpochZoneMessage = "epoch timestamp formats require sourceTimezone UTC";
constexpr std::string_view kIsoZoneMessage =
    "ISO timestamp ending in Z requires sourceTimezone UTC";
constexpr std::string_view kOrderingMessage = "stage 2 requires ascending input";
constexpr std::string_view kDecimalSeparatorMessage = "decimalSeparator must be '.' or ','";
constexpr std::string_view kCommaSeparatorMessage =
    "comma decimal separator requires a non-comma CSV delimiter";
constexpr std::string_view kHeaderEmptyMessage = "header cannot be empty";
constexpr std::string_view kHeaderNameEmptyMessage = "header names cannot be empty";
constexpr std::string_view kHeaderUniqueMessage = "header names must be unique";
constexpr std::string_view kMappingExistsMessage = "every mapped column must exist in header";
constexpr std::string_view kMappingDistinctMessage =
    "Timestamp, Bid, Ask and Volume mappings must be distinct";

constexpr std::string_view kAscending = "ascending";
constexpr std::string_view kUtc = "UTC";
constexpr std::string_view kIsoFormat = "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'";

ConverterError rule_failed(std::string_view message) {
  return ConverterError::profile(std::string(message));
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

}  // namespace

// The bindings are registered first and fill m only when reader.read runs. Whether the four names
// exist in the header and differ from each other is left to validate_csv_profile, which has the
// header at hand.
JsonResult<ColumnMapping> column_mapping_from_json(const JsonValue& value) {
  ColumnMapping m;
  JsonStructReader reader("ColumnMapping");
  reader.field("timestamp", json_assign(m.timestamp, json_read_string))
      .field("bid", json_assign(m.bid, json_read_string))
      .field("ask", json_assign(m.ask, json_read_string))
      .field("volume", json_assign(m.volume, json_read_string));
  MIROK_TRY(reader.read(value));
  return m;
}

// The nested mapping object is read by passing column_mapping_from_json as the value reader of one
// field. Only notes is registered as optional.
JsonResult<CsvProfile> csv_profile_from_json(const JsonValue& value) {
  CsvProfile p;
  JsonStructReader reader("CsvProfile");
  reader.field("profileVersion", json_assign(p.profileVersion, json_read_u32))
      .field("id", json_assign(p.id, json_read_string))
      .field("encoding", json_assign(p.encoding, json_read_string))
      .field("bom", json_assign(p.bom, json_read_bool))
      .field("delimiter", json_assign(p.delimiter, json_read_string))
      .field("header", json_assign(p.header, json_read_string_list))
      .field("mapping", json_assign(p.mapping, column_mapping_from_json))
      .field("timestampFormat", json_assign(p.timestampFormat, json_read_string))
      .field("sourceTimezone", json_assign(p.sourceTimezone, json_read_string))
      .field("daylightSavingTime", json_assign(p.daylightSavingTime, json_read_bool))
      .field("ordering", json_assign(p.ordering, json_read_string))
      .field("decimalSeparator", json_assign(p.decimalSeparator, json_read_string))
      .optional_field("notes", json_assign(p.notes, json_read_string_list));
  MIROK_TRY(reader.read(value));
  return p;
}

Result<CsvProfile> csv_profile_from_value(const JsonValue& value) {
  auto p = csv_profile_from_json(value);
  if (!p) {
    // A command argument is a value, not a text: its errors name no line or column even
    // when the command layer parsed it from one.
    JsonError error = std::move(p).error();
    error.position.reset();
    return ConverterError::json(std::move(error));
  }
  return std::move(p).value();
}

// Errors keep the position they carry, unlike in csv_profile_from_value, because the caller here
// holds the text that a position refers to.
Result<CsvProfile> csv_profile_from_text(std::string_view text) {
  MIROK_TRY_ASSIGN(auto doc, parse_json(text));
  MIROK_TRY_ASSIGN(auto p, csv_profile_from_json(doc));
  return p;
}

Result<CsvProfile> load_csv_profile(const std::filesystem::path& path) {
  // A FIFO would block the read and a device might never end it.
  MIROK_TRY_ASSIGN(std::string text,
                   platform::read_regular_text_file_bounded(path, platform::kSettingsFileMaxBytes));
  MIROK_TRY_ASSIGN(CsvProfile profile, csv_profile_from_text(text));
  MIROK_TRY(validate_csv_profile(profile));
  return profile;
}

Status validate_csv_profile(const CsvProfile& p) {
  // 1
  if (p.profileVersion != kCsvProfileVersion) {
    // A foreign version stops here before any other field is judged, so its other fields never add
    // a misleading rule message.
    return ConverterError::profile(fmt::format("unsupported profileVersion {}", p.profileVersion));
  }
  // 2: bytes as stored, white space around the id included.
  if (is_blank(p.id) || p.id.size() > kCsvProfileIdMaxBytes) return rule_failed(kIdLengthMessage);
  // 3, 4
  MIROK_TRY_ASSIGN(const Encoding encoding, resolve_profile_encoding(p));
  // The encoding is resolved first, so a name that does not resolve is reported before a BOM
  // mismatch. With bom false, every encoding that resolves passes.
  if (p.bom && !encoding.is_utf8()) return rule_failed(kBomMessage);
  // 5, 6
  if (p.delimiter.size() != 1) return rule_failed(kDelimiterLengthMessage);
  const char delimiter = p.delimiter[0];
  // Line ends and quotes already have a meaning in CSV text and could not also separate fields.
  if (delimiter == '\0' || delimiter == '\n' || delimiter == '\r' || delimiter == '"') {
    return rule_failed(kDelimiterByteMessage);
  }
  // 7, 8
  MIROK_TRY(validate_timestamp_format(p.timestampFormat));
  // Only success matters here: the parsed zone is dropped, as is the outcome of the format check
  // above.
  MIROK_TRY(parse_source_timezone(p.sourceTimezone));
  // 9
  if (p.daylightSavingTime) return rule_failed(kDaylightSavingMessage);
  // 10, 11: the stored zone text, so UTC+00:00 does not count as UTC here.
  if ((p.timestampFormat == "unixMillis" || p.timestampFormat == "unixSeconds") &&
      p.sourceTimezone != kUtc) {
    // Unix time counts from an instant fixed in UTC, so another source zone would contradict the
    // numbers.
    return rule_failed(kEpochZoneMessage);
  }
  // The quoted Z in the format is literal text that marks UTC in ISO 8601, so a second, different
  // zone would conflict with it.
  if (p.timestampFormat == kIsoFormat && p.sourceTimezone != kUtc) {
    return rule_failed(kIsoZoneMessage);
  }
  // 12
  if (p.ordering != kAscending) return rule_failed(kOrderingMessage);
  // 13, 14
  if (p.decimalSeparator != "." && p.decimalSeparator != ",") {
    return rule_failed(kDecimalSeparatorMessage);
  }
  // With a comma in both roles an unquoted 1,08512 would split into the fields 1 and 08512.
  if (p.decimalSeparator == "," && delimiter == ',') return rule_failed(kCommaSeparatorMessage);
  // 15, 16, 17
  if (p.header.empty()) return rule_failed(kHeaderEmptyMessage);
  // Blank names get a pass of their own before the duplicate check, so a header of Bid, Bid and an
  // empty name is reported as having an empty name, not a duplicate.
  for (const auto& name : p.header) {
    if (is_blank(name)) return rule_failed(kHeaderNameEmptyMessage);
  }
  // The set holds views into the strings of p.header, which stay unchanged during the call. Names
  // compare byte for byte, so Bid and bid are two different columns.
  std::unordered_set<std::string_view> names;
  for (const auto& name : p.header) {
    if (!names.insert(name).second) return rule_failed(kHeaderUniqueMessage);
  }
  // 18, 19
  const std::string_view mapped[] = {p.mapping.timestamp, p.mapping.bid, p.mapping.ask,
                                     p.mapping.volume};
  // The lookup is as exact as the duplicate check: a mapping must repeat the header's case and
  // white space. An empty mapping fails here, since blank header names were refused above.
  for (auto name : mapped) {
    if (!names.contains(name)) return rule_failed(kMappingExistsMessage);
  }
  // Starting j after i compares each of the six pairs once. The bound 4 must follow the length of
  // mapped. A name that is mapped twice but absent from the header has already been reported as
  // missing.
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = i + 1; j < 4; ++j) {
      if (mapped[i] == mapped[j]) return rule_failed(kMappingDistinctMessage);
    }
  }
  return {};
}

// Keys are added in the order csv_profile_from_json registers them, and both lists must use the
// same names for a written profile to be read again. notes is written even when empty.
JsonValue csv_profile_to_json(const CsvProfile& p) {
  JsonValue mapping = JsonValue::object();
  mapping.add("timestamp", JsonValue(p.mapping.timestamp));
  mapping.add("bid", JsonValue(p.mapping.bid));
  mapping.add("ask", JsonValue(p.mapping.ask));
  mapping.add("volume", JsonValue(p.mapping.volume));

  JsonValue v = JsonValue::object();
  v.add("profileVersion", JsonValue(p.profileVersion));
  v.add("id", JsonValue(p.id));
  v.add("encoding", JsonValue(p.encoding));
  v.add("bom", JsonValue(p.bom));
  v.add("delimiter", JsonValue(p.delimiter));
  v.add("header", strings_to_json(p.header));
  v.add("mapping", std::move(mapping));
  v.add("timestampFormat", JsonValue(p.timestampFormat));
  v.add("sourceTimezone", JsonValue(p.sourceTimezone));
  v.add("daylightSavingTime", JsonValue(p.daylightSavingTime));
  v.add("ordering", JsonValue(p.ordering));
  v.add("decimalSeparator", JsonValue(p.decimalSeparator));
  v.add("notes", strings_to_json(p.notes));
  return v;
}

Result<std::string> write_csv_profile_json(const CsvProfile& profile) {
  return write_json(csv_profile_to_json(profile), {JsonStyle::Pretty, false});
}

// Leaves clearing out to the caller, as the text is appended. The status is success whenever the
// call returns, since the conversion reports no errors.
Status write_csv_profile_compact_json(const CsvProfile& profile, std::string& out) {
  append_json(out, csv_profile_to_json(profile), {JsonStyle::Compact, false});
  return {};
}

}  // namespace mirok::core
