#include "encoding/decoders.h"

#include <algorithm>
#include <iterator>

#include "mirok/core/text.h"

namespace mirok::core::decoders {
namespace {

#include "encoding/gb18030_index.inc"
#include "encoding/gb18030_ranges.inc"
#include "encoding/windows1252_index.inc"

constexpr char32_t kReplacement = U'\uFFFD';

inline std::uint8_t byte_at(std::string_view s, std::size_t i) noexcept {
  return static_cast<std::uint8_t>(s[i]);
}

inline bool in_range(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) noexcept {
  return b >= lo && b <= hi;
}

// Copies the ASCII run at `i` and returns the index after it.
inline std::size_t copy_ascii(std::string_view bytes, std::size_t i, std::string& out) {
  const std::size_t n = ascii_prefix_length(bytes.substr(i));
  out.append(bytes.data() + i, n);
  return i + n;
}

}  // namespace

BomSniff sniff_bom(std::string_view bytes) noexcept {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return {Bom::Utf8, 3};
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return {Bom::Utf16Le, 2};
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return {Bom::Utf16Be, 2};
  return {};
}

char32_t gb18030_ranges_code_point(std::uint32_t pointer) noexcept {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  // The one four-byte sequence whose range position is taken by a two-byte mapping.
  if (pointer == 7457) return U'\uE7C7';
  const auto* end = std::end(kGb18030RangePointers);
  const auto* it = std::upper_bound(std::begin(kGb18030RangePointers), end, pointer);
  const auto i = static_cast<std::size_t>(it - std::begin(kGb18030RangePointers)) - 1;
  return static_cast<char32_t>(kGb18030RangeCodePoints[i] + (pointer - kGb18030RangePointers[i]));
}

// A state machine over (first, second, third) in the Standard; with the whole input at hand,
// "prepend to the queue" becomes resuming at an earlier index.
bool decode_gb18030(std::string_view bytes, std::string& out, OnError mode, std::uint64_t& errors) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto error = [&]() {
    ++errors;
    if (mode == OnError::Stop) return false;
    append_utf8(out, kReplacement);
    return true;
  };
  while (i < n) {
    const std::uint8_t first = byte_at(bytes, i);
    if (first < 0x80) {
      i = copy_ascii(bytes, i, out);
      continue;
    }
    if (first == 0x80) {
      append_utf8(out, U'\u20AC');
      ++i;
      continue;
    }
    if (first == 0xFF) {
      if (!error()) return false;
      ++i;
      continue;
    }
    // The input ending inside a sequence is one error, whatever was pending (the digit of an
    // unfinished four-byte sequence is not given back).
    if (i + 1 >= n) {
      if (!error()) return false;
      break;
    }
    const std::uint8_t second = byte_at(bytes, i + 1);
    if (in_range(second, 0x30, 0x39)) {
      if (i + 2 >= n) {
        if (!error()) return false;
        break;
      }
      const std::uint8_t third = byte_at(bytes, i + 2);
      if (!in_range(third, 0x81, 0xFE)) {
        if (!error()) return false;
        i += 1;  // second and third are read again
        continue;
      }
      if (i + 3 >= n) {
        if (!error()) return false;
        break;
      }
      const std::uint8_t fourth = byte_at(bytes, i + 3);
      if (!in_range(fourth, 0x30, 0x39)) {
        if (!error()) return false;
        i += 1;  // second, third and fourth are read again
        continue;
      }
      const std::uint32_t pointer = (first - 0x81u) * (10 * 126 * 10) +
                                    (second - 0x30u) * (10 * 126) + (third - 0x81u) * 10 +
                                    (fourth - 0x30u);
      i += 4;
      const char32_t cp = gb18030_ranges_code_point(pointer);
      if (cp == 0) {
        if (!error()) return false;  // nothing is given back here
        continue;
      }
      append_utf8(out, cp);
      continue;
    }
    char32_t cp = 0;
    if (in_range(second, 0x40, 0x7E) || in_range(second, 0x80, 0xFE)) {
      const std::uint32_t offset = second < 0x7F ? 0x40 : 0x41;
      cp = kGb18030Index[(first - 0x81u) * 190 + (second - offset)];
    }
    if (cp != 0) {
      append_utf8(out, cp);
      i += 2;
      continue;
    }
    if (!error()) return false;
    i += second < 0x80 ? 1 : 2;  // an ASCII second byte is read again
  }
  return true;
}

bool decode_utf16(std::string_view bytes, bool big_endian, std::string& out, OnError mode,
                  std::uint64_t& errors) {
  const std::size_t n = bytes.size();
  auto unit_at = [&](std::size_t i) -> std::uint32_t {
    const std::uint32_t a = byte_at(bytes, i), b = byte_at(bytes, i + 1);
    return big_endian ? (a << 8) | b : (b << 8) | a;
  };
  auto error = [&]() {
    ++errors;
    if (mode == OnError::Stop) return false;
    append_utf8(out, kReplacement);
    return true;
  };
  std::size_t i = 0;
  while (i < n) {
    // A lone trailing byte, or a lead surrogate with nothing (or one byte) after it, is one
    // error at the end of the input.
    if (i + 1 >= n) {
      if (!error()) return false;
      break;
    }
    const std::uint32_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= n) {
        if (!error()) return false;
        break;
      }
      const std::uint32_t trail = unit_at(i);
      if (trail >= 0xDC00 && trail <= 0xDFFF) {
        append_utf8(out,
                    static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00)));
        i += 2;
        continue;
      }
      if (!error()) return false;  // the unit after the lone lead surrogate is read again
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!error()) return false;
      continue;
    }
    append_utf8(out, static_cast<char32_t>(unit));
  }
  return true;
}

void decode_windows1252(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = byte_at(bytes, i);
    if (b < 0x80) {
      i = copy_ascii(bytes, i, out);
      continue;
    }
    append_utf8(out, kWindows1252Index[b - 0x80]);
    ++i;
  }
}

}  // namespace mirok::core::decoders
