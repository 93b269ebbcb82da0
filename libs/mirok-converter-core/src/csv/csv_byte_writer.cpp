/*
 * Writes CSV records as text, quoting only the fields that need it. A record is first scanned as a
 * whole: when no byte is a delimiter, quote, CR or LF, its fields are copied straight into space
 * made by one resize. Otherwise each field is tested again on its own and quoted where necessary.
 * Both paths append to the caller's string and end with the terminator.
 */
#include "csv/csv_byte_writer.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mirok::core {

CsvByteWriter::CsvByteWriter(char delimiter, LineTerminator terminator) noexcept
    : delimiter_(delimiter),
      terminator_(terminator),
      terminator_bytes_(line_terminator_bytes(terminator)) {
  for (const char c : {delimiter, '"', '\r', '\n'})
    needs_quote_[static_cast<unsigned char>(c)] = true;
}

bool CsvByteWriter::any_needs_quotes(std::string_view bytes) const noexcept {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
#if defined(__SSE2__)
  // Sixteen bytes a step: every record passes through here, nearly all of them bare.
  const __m128i delimiter = _mm_set1_epi8(delimiter_);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; n >= 16; p += 16, n -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, delimiter), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
    if (_mm_movemask_epi8(hit) != 0) return true;
  }
#endif
  bool any = false;
  // Takes the bytes left over from the vector loop, at most 15, or the whole input when SSE2 is
  // not available.
  for (std::size_t i = 0; i < n; ++i) any |= needs_quote_[static_cast<unsigned char>(p[i])];
  return any;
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
    // A quote inside a quoted field is doubled, so a"b is written as "a""b".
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
    // Sized exactly, since the copies below write through a raw pointer. Fields ab and c with a
    // two-byte terminator need 3 + 1 + 2 = 6 bytes; the zero-field case keeps 0 - 1 from wrapping.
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
