#include "csv/csv_byte_writer.h"

namespace mirok::core {

CsvByteWriter::CsvByteWriter(char delimiter, LineTerminator terminator) noexcept
    : delimiter_(delimiter), terminator_(terminator), terminator_bytes_(line_terminator_bytes(terminator)) {}

bool CsvByteWriter::needs_quotes(std::string_view field) const noexcept {
  for (const char c : field) {
    if (c == delimiter_ || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

void CsvByteWriter::append_record(std::string& out, const CsvByteRecord& record) const {
  for (std::size_t i = 0; i < record.field_count(); ++i) {
    if (i != 0) out.push_back(delimiter_);
    const std::string_view field = record.field(i);
    if (!needs_quotes(field)) {
      out.append(field);
      continue;
    }
    out.push_back('"');
    for (const char c : field) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.append(terminator_bytes_);
}

}  // namespace mirok::core
