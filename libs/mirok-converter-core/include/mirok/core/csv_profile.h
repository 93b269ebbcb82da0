// The CSV Profile: one declarative layout of input tick CSV files, its JSON forms and
// its validation rules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mirok/core/error.h"
#include "mirok/core/json.h"

namespace mirok::core {

// Which header names hold the four values of a tick.
struct ColumnMapping {
  std::string timestamp;
  std::string bid;
  std::string ask;
  std::string volume;

  friend bool operator==(const ColumnMapping&, const ColumnMapping&) = default;
};

// Texts are kept exactly as read: validation checks them and never rewrites them.
struct CsvProfile {
  std::uint32_t profileVersion = 1;
  std::string id;
  std::string encoding;
  bool bom = false;
  std::string delimiter;  // one byte when valid
  std::vector<std::string> header;
  ColumnMapping mapping;
  std::string timestampFormat;
  std::string sourceTimezone;
  bool daylightSavingTime = false;
  std::string ordering;
  std::string decimalSeparator;  // "." or "," when valid
  std::vector<std::string> notes;

  friend bool operator==(const CsvProfile&, const CsvProfile&) = default;
};

inline constexpr std::uint32_t kCsvProfileVersion = 1;
inline constexpr std::size_t kCsvProfileIdMaxBytes = 64;

// Reads a profile from either JSON form (object or array); does not validate.
JsonResult<CsvProfile> csv_profile_from_json(const JsonValue& value);
JsonResult<ColumnMapping> column_mapping_from_json(const JsonValue& value);

// A profile given as a command argument; the JSON reader's error on failure (no
// position). Does not validate: every caller validates before use.
Result<CsvProfile> csv_profile_from_value(const JsonValue& value);

// Parses a whole JSON text into a profile (Json errors carry line and column); does
// not validate.
Result<CsvProfile> csv_profile_from_text(std::string_view text);

// Reads, parses and validates a profile file: Io when the file cannot be read as
// UTF-8 text, Json when the text is not a profile, else the first failing rule.
Result<CsvProfile> load_csv_profile(const std::filesystem::path& path);

// Applies the profile rules in their fixed order; the first failure is returned.
Status validate_csv_profile(const CsvProfile& profile);

// The record as a JsonValue, members in declaration order.
JsonValue csv_profile_to_json(const CsvProfile& profile);

// Pretty JSON text (two-space indentation, no trailing line feed).
Result<std::string> write_csv_profile_json(const CsvProfile& profile);
// Appends the compact JSON text (no white space) to `out`.
Status write_csv_profile_compact_json(const CsvProfile& profile, std::string& out);

}  // namespace mirok::core
