// Inspection of an unknown CSV file: from a bounded sample of its start, propose what a
// CSV Profile needs (encoding, byte order mark, delimiter, header, column mapping,
// timestamp format, decimal separator). The report only proposes; nothing is stored.
//
// Every decision rests on fixed candidate lists and fixed score weights, so the same
// bytes always give the same report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/error.h"
#include "mirok/core/json.h"

namespace mirok::core {

inline constexpr std::string_view kCsvInspectionContract = "stage4-csv-inspection-v1";
inline constexpr std::uint32_t kCsvInspectionSchemaVersion = 1;

// Bounds of the sample. The defaults hold for every member the caller leaves out.
struct CsvInspectionOptions {
  std::uint64_t maxSampleBytes = 262144;  // 128..=16777216
  std::uint64_t maxSampleRows = 200;      // 2..=5000, header included
  std::uint64_t previewRows = 8;          // 1..=100 and below maxSampleRows
};

// The command's `options` argument: absent (nullptr) or null gives the defaults; each
// member is optional and must be a non-negative integer. Bounds are checked by
// inspect_csv_sample, not here.
JsonResult<CsvInspectionOptions> csv_inspection_options_from_json(const JsonValue* value);

// ---------------------------------------------------------------------------------------
// Column, timestamp format and decimal separator suggestions

enum class ColumnRole : std::uint8_t { Timestamp, Bid, Ask, Volume };
inline constexpr ColumnRole kColumnRoles[] = {ColumnRole::Timestamp, ColumnRole::Bid,
                                              ColumnRole::Ask, ColumnRole::Volume};
// "timestamp", "bid", "ask", "volume".
std::string_view column_role_name(ColumnRole role) noexcept;

struct ColumnSuggestion {
  ColumnRole role = ColumnRole::Timestamp;
  std::string columnName;  // the header field exactly as given
  std::uint64_t columnIndex = 0;
  double confidence = 0;  // 1.0 for an exact match, 0.82 for a contained alias
  std::string matchedAlias;
  bool selected = false;  // the best row of its role

  friend bool operator==(const ColumnSuggestion&, const ColumnSuggestion&) = default;
};

struct TimestampFormatSuggestion {
  std::string format;
  std::uint64_t matchingRows = 0;
  std::uint64_t testedRows = 0;
  double score = 0;  // percentage, two decimals

  friend bool operator==(const TimestampFormatSuggestion&,
                         const TimestampFormatSuggestion&) = default;
};

struct DecimalSeparatorSuggestion {
  std::string separator;  // "." or ","
  std::uint64_t matchingValues = 0;
  std::uint64_t testedValues = 0;
  double score = 0;  // percentage, two decimals

  friend bool operator==(const DecimalSeparatorSuggestion&,
                         const DecimalSeparatorSuggestion&) = default;
};

// Trims Unicode white space, lower-cases character by character (full mappings) and
// keeps only alphabetic and numeric characters: "Bid Price", "bid_price" and
// "BID-PRICE" all become "bidprice".
std::string normalize_column_name(std::string_view text);

// The header columns that look like each role, grouped by role in ColumnRole order,
// best first within a role (the first one `selected`). A role nothing matches has no
// row; one column may serve several roles.
std::vector<ColumnSuggestion> suggest_column_mapping(std::span<const std::string> header);

// The supported timestamp formats that fit at least one of the (trimmed, non-empty)
// values, best score first, ties in the order of SUPPORTED_TIMESTAMP_FORMATS. Only
// instants from 1970 up to 2100-01-01T00:00:00Z count as a fit.
std::vector<TimestampFormatSuggestion> suggest_timestamp_formats(
    std::span<const std::string> values);

// "." and "," as they fit the (trimmed, non-empty) price values, best score first,
// "." first on a tie; a separator no value fits has no row.
std::vector<DecimalSeparatorSuggestion> suggest_decimal_separators(
    std::span<const std::string> values);

JsonValue column_suggestions_to_json(std::span<const ColumnSuggestion> rows);
JsonValue timestamp_format_suggestions_to_json(std::span<const TimestampFormatSuggestion> rows);
JsonValue decimal_separator_suggestions_to_json(std::span<const DecimalSeparatorSuggestion> rows);

// ---------------------------------------------------------------------------------------
// The sample, its encodings and delimiters

struct DelimiterCandidate {
  std::string delimiter;  // ",", ";", "\t" or "|"
  double score = 0;       // 0..100, two decimals
  std::uint64_t parsedRows = 0;
  std::uint64_t modalColumnCount = 0;
  std::uint64_t consistentRows = 0;
  std::uint64_t malformedRows = 0;
  std::uint32_t recognizedColumns = 0;  // roles found in the first record, 0..4

  friend bool operator==(const DelimiterCandidate&, const DelimiterCandidate&) = default;
};

struct EncodingCandidate {
  std::string encoding;  // "UTF-8", "GB18030", "GBK" or "Windows-1252"
  bool valid = false;    // the sample decodes without any error
  double score = 0;      // 0..100, two decimals
  std::optional<std::string> bestDelimiter;
  double bestDelimiterScore = 0;
  std::uint32_t recognizedColumns = 0;
  std::uint64_t replacementCharacters = 0;
  std::uint64_t controlCharacters = 0;
  std::vector<std::string> notes;

  friend bool operator==(const EncodingCandidate&, const EncodingCandidate&) = default;
};

struct PreviewRow {
  std::uint64_t sourceRow = 0;  // data row index + 2: the header is record 1
  std::vector<std::string> values;

  friend bool operator==(const PreviewRow&, const PreviewRow&) = default;
};

struct CsvInspectionReport {
  std::uint32_t schemaVersion = kCsvInspectionSchemaVersion;
  std::string contract{kCsvInspectionContract};
  std::string input;
  std::uint64_t inputBytes = 0;
  std::uint64_t sampledBytes = 0;
  std::uint64_t sampledRows = 0;
  bool truncated = false;
  bool bomPresent = false;
  std::string selectedEncoding;
  std::optional<std::string> selectedDelimiter;
  std::vector<std::string> header;
  std::vector<EncodingCandidate> encodingCandidates;
  std::vector<DelimiterCandidate> delimiterCandidates;
  std::vector<ColumnSuggestion> columnSuggestions;
  std::vector<TimestampFormatSuggestion> timestampFormatSuggestions;
  std::vector<DecimalSeparatorSuggestion> decimalSeparatorSuggestions;
  std::vector<PreviewRow> preview;
  std::vector<std::string> warnings;
};

// Reads at most `maxSampleBytes` from the start of `input` (a regular file) and
// proposes a profile layout. Argument errors for options out of range and for anything
// but a regular file; Io errors (with the path) when it cannot be examined or read.
// Undecodable bytes, an empty file or a file without delimiters are not errors: they
// lower scores and add warnings.
Result<CsvInspectionReport> inspect_csv_sample(std::string_view input,
                                               const CsvInspectionOptions& options);

// The CSV records of decoded text: '"' quotes, a doubled quote inside quotes is one
// quote, CR, LF and CR LF end a record, empty lines give none, fields are not trimmed
// and each record may have any number of fields. Stops once records + malformed
// records reach `limit`.
struct SampleRows {
  std::vector<std::vector<std::string>> records;
  std::uint64_t malformedRows = 0;
};
SampleRows read_sample_rows(std::string_view text, char delimiter, std::size_t limit);

// Trimmed, non-empty bid then ask texts of each data row in turn, at most 200 in all.
std::vector<std::string> price_sample_values(std::span<const std::vector<std::string>> data_rows,
                                             std::optional<std::size_t> bid_column,
                                             std::optional<std::size_t> ask_column);

// Order of equal delimiter scores: "," 0, ";" 1, tab 2, "|" 3, anything else 255.
std::uint8_t delimiter_tie_rank(std::string_view delimiter) noexcept;

JsonValue encoding_candidates_to_json(std::span<const EncodingCandidate> rows);
JsonValue delimiter_candidates_to_json(std::span<const DelimiterCandidate> rows);
JsonValue preview_rows_to_json(std::span<const PreviewRow> rows);
// The whole report, keys in declaration order.
JsonValue csv_inspection_report_to_json(const CsvInspectionReport& report);

}  // namespace mirok::core
