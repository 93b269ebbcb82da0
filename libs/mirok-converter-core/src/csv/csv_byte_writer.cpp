#include "csv/csv_byte_writer.h"

#include <cstring>

namespace mirok::core {

CsvByteWriter::CsvByteWriter(char delimiter, LineTerminator terminator) noexcept
    : delimiter_(delimiter),
      terminator_(terminator),
      terminator_bytes_(line_terminator_bytes(terminator)) {
  for (const char c : {delimiter, '"', '\r', '\n'})
    needs_quote_[static_cast<unsigned char>(c)] = true;
}

bool CsvByteWriter::any_needs_quotes(std::string_view bytes) const noexcept {
  bool quote = false;
  for (const char c : bytes) quote |= needs_quote_[static_cast<unsigned char>(c)];
  return quote;
}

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
  const std::string_view bytes = record.bytes();
  const std::size_t fields = record.field_count();
  if (!any_needs_quotes(bytes)) {
    // The common record: every field bare, copied in one piece each.
    const std::size_t start = out.size();
    out.resize(start + bytes.size() + (fields == 0 ? 0 : fields - 1) + terminator_bytes_.size());
    char* dst = out.data() + start;
    std::uint64_t begin = 0;
    for (std::size_t i = 0; i < fields; ++i) {
      if (i != 0) *dst++ = delimiter_;
      const std::uint64_t end = record.field_ends()[i];
      std::memcpy(dst, bytes.data() + begin, end - begin);
      dst += end - begin;
      begin = end;
    }
    std::memcpy(dst, terminator_bytes_.data(), terminator_bytes_.size());
    return;
  }
  for (std::size_t i = 0; i < fields; ++i) {
    if (i != 0) out.push_back(delimiter_);
    append_csv_field(out, record.field(i), delimiter_);
  }
  out.append(terminator_bytes_);
}

}  // namespace mirok::core
