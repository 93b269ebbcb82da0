// A CSV Profile resolved against an input's header and compiled once per parser thread,
// and the per-record rule that turns a raw CSV record into a tick or a rejected row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "encoding/encoding.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/csv_record_reader.h"
#include "mirok/core/error.h"
#include "time/timestamp.h"

namespace mirok::core {

// Data error codes raised by convert_record itself (the others come from the decoding,
// timestamp and number parsers).
inline constexpr std::string_view kColumnCountCode = "column_count";
inline constexpr std::string_view kAskLessThanBidCode = "ask_less_than_bid";

// Header positions (0-based) of the four mapped columns.
struct ColumnIndexes {
  std::size_t timestamp = 0;
  std::size_t bid = 0;
  std::size_t ask = 0;
  std::size_t volume = 0;

  friend bool operator==(const ColumnIndexes&, const ColumnIndexes&) = default;
};

// Everything about a profile that does not depend on the record, prepared once per
// parser thread. Owned by one thread: parsing writes the timestamp date cache.
struct CompiledProfile {
  CompiledTimestampFormat timestamp_format;
  Encoding encoding = Encoding::utf8();
  ColumnIndexes columns;
  std::size_t expected_columns = 0;  // names in the profile's header
  std::int64_t price_scale = 1;      // 10^digits
  std::uint32_t digits = 0;          // the conversion's price digits, not the profile's
  char decimal_separator = '.';
};

// Where a record sits in the input, as the record reader reports it.
struct RecordPosition {
  std::uint64_t source_row = 0;
  std::uint64_t next_input_byte = 0;  // input position just after the record
  std::uint64_t next_row = 0;         // source_row + 1, saturating
};

// One valid input record. It carries the raw record it came from, so a later stage can
// still reject the row with its raw text.
struct ParsedTick {
  std::int64_t timestamp = 0;  // UTC epoch milliseconds
  std::int64_t bid = 0;        // price units of 10^-digits, at least 1
  std::int64_t ask = 0;        // price units, at least bid
  std::uint64_t volume = 0;
  std::uint64_t source_row = 0;
  std::uint64_t next_input_byte = 0;
  std::uint64_t next_row = 0;
  CsvByteRecord record;
};

// One record that did not become a tick: normally a Data error with the source row; an
// Overflow error from an epoch timestamp or a price travels the same way.
struct RejectRow {
  ConverterError error;
  std::uint64_t source_row = 0;
  std::uint64_t next_input_byte = 0;
  std::uint64_t next_row = 0;
  CsvByteRecord record;
};

using RecordOutcome = std::variant<ParsedTick, RejectRow>;

// Decoded header names and their positions.
using HeaderPositions = std::map<std::string, std::size_t, std::less<>>;

// Decodes the header record, requires it to equal the profile's header exactly and finds
// the four mapped columns. Profile errors: "CSV header mismatch: expected [...], got [...]"
// and "mapped column not found: {name}"; a decoding failure is returned unchanged.
Result<ColumnIndexes> resolve_header_columns(const CsvProfile& profile,
                                             const CsvByteRecord& header);

// The position of `name`, or the Profile error "mapped column not found: {name}".
Result<std::size_t> find_mapped_column(const HeaderPositions& positions, std::string_view name);

// Compiles one profile for a parser thread. Errors: the encoding's and timestamp
// format's Profile errors, Argument "digits too large: {digits}" beyond 18.
Result<CompiledProfile> compile_csv_profile_for_thread(const CsvProfile& profile,
                                                       const ColumnIndexes& columns,
                                                       std::uint32_t digits);

// One compiled profile per parser thread, or the first error (then none is returned, so
// no thread starts with a partly compiled set).
Result<std::vector<CompiledProfile>> compile_csv_profile(const CsvProfile& profile,
                                                         const ColumnIndexes& columns,
                                                         std::uint32_t digits,
                                                         std::size_t parser_threads);

// Turns one raw record into a tick or a rejected row; never fails otherwise. The record
// (a view into its batch's arena) moves into the outcome.
RecordOutcome convert_record(CompiledProfile& compiled, CsvByteRecord record,
                             const RecordPosition& position);

}  // namespace mirok::core
