#include "csv_merge/csv_byte_writer.h"

namespace mirok::core::csv_merge {

CsvByteWriter::CsvByteWriter(char delimiter, WorkFile& sink) : delimiter_(delimiter), sink_(sink) {
  buffer_.reserve(kCsvByteWriterBufferBytes);
  needs_quote_[static_cast<unsigned char>(delimiter)] = true;
  needs_quote_[static_cast<unsigned char>('"')] = true;
  needs_quote_[static_cast<unsigned char>('\r')] = true;
  needs_quote_[static_cast<unsigned char>('\n')] = true;
}

void CsvByteWriter::append_field(std::string_view field) {
  bool quote = false;
  for (const char c : field) {
    if (needs_quote_[static_cast<unsigned char>(c)]) {
      quote = true;
      break;
    }
  }
  if (!quote) {
    buffer_.append(field);
    return;
  }
  buffer_.push_back('"');
  for (const char c : field) {
    if (c == '"') buffer_.push_back('"');
    buffer_.push_back(c);
  }
  buffer_.push_back('"');
}

Status CsvByteWriter::write_record(const MergeRecord& record) {
  for (std::size_t i = 0; i < record.field_count(); ++i) {
    if (i != 0) buffer_.push_back(delimiter_);
    append_field(record.field(i));
  }
  buffer_.append("\r\n");
  if (buffer_.size() >= kCsvByteWriterBufferBytes) {
    if (Status drained = drain(); !drained) {
      return ConverterError::csv(drained.error().message());
    }
  }
  return {};
}

Status CsvByteWriter::drain() {
  MIROK_TRY(sink_.write(buffer_));
  buffer_.clear();
  return {};
}

Status CsvByteWriter::flush() { return drain(); }

}  // namespace mirok::core::csv_merge
