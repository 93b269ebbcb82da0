// Writes raw CSV byte records back out: fields joined by the delimiter, a field quoted
// only when it holds the delimiter, a quote, CR or LF (quotes inside doubled), and the
// line terminator of the source after every record. Shared by the split and the merge,
// which both copy source records unchanged apart from quoting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mirok/core/csv_record_reader.h"

namespace mirok::core {

enum class LineTerminator : std::uint8_t { CrLf, Lf, Cr };

constexpr std::string_view line_terminator_bytes(LineTerminator terminator) noexcept {
  switch (terminator) {
    case LineTerminator::CrLf:
      return "\r\n";
    case LineTerminator::Lf:
      return "\n";
    case LineTerminator::Cr:
      return "\r";
  }
  return "\n";
}

// Appends one field, quoted only when it holds `delimiter`, a quote, CR or LF.
void append_csv_field(std::string& out, std::string_view field, char delimiter);

class CsvByteWriter {
 public:
  CsvByteWriter(char delimiter, LineTerminator terminator) noexcept;

  // Appends one record with its terminator to `out`.
  void append_record(std::string& out, const CsvByteRecord& record) const;

  char delimiter() const noexcept { return delimiter_; }
  LineTerminator terminator() const noexcept { return terminator_; }

 private:
  // True when `bytes` hold the delimiter, a quote, CR or LF.
  bool any_needs_quotes(std::string_view bytes) const noexcept;

  char delimiter_;
  LineTerminator terminator_;
  std::string_view terminator_bytes_;
  bool needs_quote_[256] = {};
};

}  // namespace mirok::core
