/*
 * Turns merge records into CSV bytes in memory and hands them to the work file when the buffer
 * reaches its limit or on a flush. A record is first scanned as a whole: with no byte that needs
 * quotes, its fields are copied into space sized beforehand; otherwise quoting is decided field by
 * field. Buffered bytes are not yet in the work file, so its length is complete only after a
 * flush.
 */
#include "csv_merge/csv_byte_writer.h"

#include <cstring>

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
  bool plain = true;
  for (const char c : record.bytes) plain &= !needs_quote_[static_cast<unsigned char>(c)];
  if (plain) {
    // The common record: every field bare, copied in one piece each.
    const std::size_t start = buffer_.size();
    const std::size_t fields = record.field_count();
    // Fields `a` and `bc` take 3 bytes, 1 delimiter and CR LF: 6. Zero fields need their own case,
    // as `fields - 1` would wrap.
    buffer_.resize(start + record.bytes.size() + (fields == 0 ? 0 : fields - 1) + 2);
    char* out = buffer_.data() + start;
    const char* in = record.bytes.data();
    std::uint64_t begin = 0;
    for (std::size_t i = 0; i < fields; ++i) {
      if (i != 0) *out++ = delimiter_;
      const std::uint64_t end = record.ends[i];
      std::memcpy(out, in + begin, end - begin);
      out += end - begin;
      begin = end;
    }
    *out++ = '\r';
    *out = '\n';
  } else {
    for (std::size_t i = 0; i < record.field_count(); ++i) {
      if (i != 0) buffer_.push_back(delimiter_);
      append_field(record.field(i));
    }
    buffer_.append("\r\n");
  }
  // Tested after a whole record, so the buffer may outgrow the limit by that record's length.
  if (buffer_.size() >= kCsvByteWriterBufferBytes) {
    if (Status drained = drain(); !drained) {
      return ConverterError::csv(drained.error().message());
    }
  }
  return {};
}

Status CsvByteWriter::drain() {
  MIROK_TRY(sink_.write(buffer_));
  // Reached only after a successful write; a failed one keeps the bytes.
  buffer_.clear();
  return {};
}

Status CsvByteWriter::flush() { return drain(); }

}  // namespace mirok::core::csv_merge
