/*
 * Validates, repairs, encodes, quotes and trims UTF-8 held in plain byte strings. Validation,
 * quoting and trimming rest on utf8_sequence, which measures one sequence or tells how many bytes
 * to skip, and decode_at relies on a length obtained from it. Validation jumps over ASCII a word
 * at a time, and lossy copying restarts validation after each ill-formed part. The functions share
 * no mutable state, so calls on separate output strings do not affect each other.
 */
#include "mirok/core/text.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace mirok::core {
namespace {

// Length of the well-formed UTF-8 sequence at bytes[i], or 0 when it is ill-formed.
// On failure `bad_len` is the length of the maximal ill-formed subpart (at least 1) and
// `truncated` says whether the input ended inside it.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len,
                                 bool& truncated) noexcept {
  // There is no bounds check on this read: callers must pass i < s.size().
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  bad_len = 1;
  truncated = false;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // These bounds narrow the second byte only; later bytes use the full range 0x80 to 0xBF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Stray
  // continuation bytes also end in the final else, with a bad length of 1.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
    // encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // The same idea for four bytes: 0xF0 needs 0x90 or more to avoid an overlong form, and 0xF4
    // stops at 0x8F to stay within U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // k equals the number of bytes accepted so far. Input ending in E2 82 gives a bad length of
      // 2 and sets `truncated`, since more bytes could still complete it.
      bad_len = k;
      truncated = true;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = (k == 1) ? lo : 0x80;
    const std::uint8_t h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not counted: E2 82 41 gives 2, so the caller meets 41 again as a
      // character of its own.
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

inline std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) noexcept {
  bool truncated = false;
  return utf8_sequence(s, i, bad_len, truncated);
}

inline std::uint64_t load_u64(const char* p) noexcept {
  std::uint64_t w;
  // Copying avoids the alignment and aliasing trouble of reading through a cast pointer; the
  // caller guarantees eight readable bytes.
  std::memcpy(&w, p, sizeof w);
  return w;
}

// One top bit per byte, so a nonzero AND means that at least one of the eight bytes is not ASCII.
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Index of the first byte at or after `i` that is not ASCII (or s.size()).
inline std::size_t skip_ascii(std::string_view s, std::size_t i) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  while (i + 16 <= n) {
    // This only tells that one of the 16 bytes is not ASCII; `i` stays put and the loops below
    // find which.
    if ((load_u64(p + i) | load_u64(p + i + 8)) & kHighBits) break;
    i += 16;
  }
  while (i + 8 <= n) {
    const std::uint64_t high = load_u64(p + i) & kHighBits;
    if (high != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        // On little endian the first byte in memory is the lowest in the word. If it is byte 3,
        // the lowest set bit is 31, and 31 / 8 gives 3. Other byte orders fall through to the byte
        // loop.
        return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
      }
      break;
    }
    i += 8;
  }
  while (i < n && static_cast<std::uint8_t>(p[i]) < 0x80) ++i;
  return i;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (len == 1) return b0;
  // The mask drops the length marker from the lead byte: 0x1F, 0x0F and 0x07 for lengths 2, 3 and
  // 4. E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
  std::uint32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

// No-break spaces such as U+00A0 count as white space here, while the zero-width U+200B does not.
bool is_white_space(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

Utf8Check check_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  for (;;) {
    i = skip_ascii(bytes, i);
    if (i >= bytes.size()) return Utf8Check{bytes.size(), 0, false};
    // A run of multi-byte sequences (text in a non-Latin script) stays in this loop.
    do {
      Utf8Check fail{i, 0, false};
      // A failure carries the offset of the bad sequence in `fail`, so everything before it is
      // known to be well formed.
      const std::size_t n = utf8_sequence(bytes, i, fail.error_length, fail.incomplete);
      if (n == 0) return fail;
      i += n;
    } while (i < bytes.size() && static_cast<std::uint8_t>(bytes[i]) >= 0x80);
  }
}

std::size_t ascii_prefix_length(std::string_view bytes) noexcept { return skip_ascii(bytes, 0); }

std::size_t utf8_valid_prefix(std::string_view bytes) noexcept {
  return check_utf8(bytes).valid_up_to;
}

bool is_valid_utf8(std::string_view bytes) noexcept { return check_utf8(bytes).ok(); }

// Appends to `out` without clearing it and returns the number of replacements. For 61 E2 82 62 it
// copies 61, writes one replacement for the two bad bytes, then copies 62 and returns 1.
std::uint64_t append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::uint64_t replaced = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Check c = check_utf8(bytes.substr(i));
    out.append(bytes.substr(i, c.valid_up_to));
    i += c.valid_up_to;
    if (c.ok()) break;
    out += kReplacement;
    ++replaced;
    // error_length is at least 1 on failure, which guarantees that the loop moves forward.
    i += c.error_length;
  }
  return replaced;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // This is a starting guess, not a bound: a single bad byte grows to the three bytes of the
  // replacement.
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

// The range is not checked, so callers must pass a valid Unicode scalar value. U+00E9 takes the
// two-byte branch and gives C3 A9.
void append_utf8(std::string& out, char32_t code_point) {
  const auto cp = static_cast<std::uint32_t>(code_point);
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

void append_quoted_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(text, i, bad);
    // Ill-formed input is replaced rather than reported, and unlike append_utf8_lossy no count
    // comes back.
    if (n == 0) {
      out += kReplacement;
      i += bad;
      continue;
    }
    const std::uint32_t cp = decode_at(text, i, n);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += "\\u{";
          if (cp >= 0x10) out.push_back(kHex[(cp >> 4) & 0xF]);
          out.push_back(kHex[cp & 0xF]);
          out.push_back('}');
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted_text(out, text);
  return out;
}

// The result is a view into the caller's bytes, so it lives only as long as they do. Ill-formed
// bytes count as content and stop the trimming at either end.
std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(text, begin, bad);
    if (n == 0 || !is_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    // At most four bytes are taken, the longest UTF-8 sequence, and the walk never passes `begin`.
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(text, start, bad);
    // The sequence must reach exactly to `end`. For a space followed by a stray 0x80, n is 1 but
    // the span is 2, so trimming stops. The test also rejects n == 0 before decode_at is called.
    if (n != end - start || !is_white_space(decode_at(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace mirok::core
