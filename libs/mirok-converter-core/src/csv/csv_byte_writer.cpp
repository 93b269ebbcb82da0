#include "csv/csv_byte_writer.h"

namespace mirok::core {

CsvByteWriter::CsvByteWriter(char delimiter, LineTerminator terminator) noexcept
    : delimiter_(delimiter),
      terminator_(terminator),
      terminator_bytes_(line_terminator_bytes(terminator)) {}

namespace {

bool needs_quotes(std::string_view field, char delimiter) noexcept {
  for (const char c : field) {
    if (c == delimiter || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

void append_csv_field(std::string& out, std::string_view field, char delimiter) {
  if (!needs_quotes(field, delimiter)) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (const char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void CsvByteWriter::append_record(std::string& out, const CsvByteRecord& record) const {
  for (std::size_t i = 0; i < record.field_count(); ++i) {
    if (i != 0) out.push_back(delimiter_);
    append_csv_field(out, record.field(i), delimiter_);
  }
  out.append(terminator_bytes_);
}

}  // namespace mirok::core
