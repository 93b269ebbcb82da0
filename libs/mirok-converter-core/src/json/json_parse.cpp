// The strict JSON reader: RFC 8259 text into a JsonValue that keeps member order,
// repeated members and the position of each value's last byte.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "mirok/core/json.h"
#include "mirok/core/text.h"

namespace mirok::core {
namespace {

// Deeper documents are refused so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 128;

// Also reported when a literal or a number is cut short, and when the text ends after a comma in
// an object.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Saturates instead of wrapping, so an offset beyond 32 bits does not turn into a small,
// misleading line or column.
std::uint32_t clamp_u32(std::size_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// The place of the last of the first `end` bytes: line of that byte, column counting
// the bytes of its line up to it (0 when the text is empty or the byte is a line feed
// starting a new line).
JsonPosition position_of_index(std::string_view text, std::size_t end) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonPosition{clamp_u32(line), clamp_u32(end - line_start)};
}

// Gives -1 for anything that is not a hex digit, which parse_hex4 turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; parse_unicode_escape ensures both.
// For 0xE9 the two-byte branch writes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Recursive descent in one pass over the text, for a single run(). Each parsing method returns
// false once error_ is set, and its callers return false at once without reading on, so the first
// error is the one reported. parse_value picks the method by the first byte; arrays and objects
// call back into it, with enter() bounding the depth.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), s_(text.data()), n_(text.size()) {}

  JsonResult<JsonValue> run() {
    JsonValue value;
    if (!parse_value(value)) return std::move(error_);
    // Only white space may follow the top-level value, so "1 2" fails at the 2.
    skip_whitespace();
    if (i_ < n_) {
      fail_peek(kTrailingCharacters);
      return std::move(error_);
    }
    return value;
  }

 private:
  // Errors name the place of the last byte read, which for an unexpected byte is the
  // byte itself and at the end of the text is the text's last byte.
  bool fail_at(const char* description, std::size_t consumed_end) {
    error_ = JsonError{description, position_of_index(text_, consumed_end)};
    return false;
  }
  // For a byte that has already been consumed: i_ stands just after it, so the position is that of
  // the byte itself.
  bool fail(const char* description) { return fail_at(description, i_); }
  bool fail_at_byte(const char* description, std::size_t index) {
    JsonPosition p = position_of_index(text_, index);
    ++p.column;
    error_ = JsonError{description, p};
    return false;
  }
  // For a byte that was looked at but not consumed: one is added to include it, except at the end
  // of the text, where there is none.
  bool fail_peek(const char* description) { return fail_at(description, i_ < n_ ? i_ + 1 : n_); }

  // Position of the byte just before i_ (the value's last byte); it is on the current
  // line because values other than containers never span lines.
  JsonPosition here() const { return JsonPosition{clamp_u32(line_), clamp_u32(i_ - line_start_)}; }

  // The only place that updates line_ and line_start_. That is enough because parse_string refuses
  // a raw line feed, so a line feed in accepted text can only be white space between tokens.
  void skip_whitespace() {
    while (i_ < n_) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  // `out` is assigned only when the value has been read completely. Scalars share the set_position
  // call at the end, made before trailing white space is skipped; arrays and objects return
  // directly because they set their own position at the closing bracket.
  bool parse_value(JsonValue& out) {
    skip_whitespace();
    if (i_ >= n_) return fail_peek(kEofValue);
    switch (s_[i_]) {
      case 'n':
        if (!parse_ident("null")) return false;
        out = JsonValue();
        break;
      case 't':
        if (!parse_ident("true")) return false;
        out = JsonValue(true);
        break;
      case 'f':
        if (!parse_ident("false")) return false;
        out = JsonValue(false);
        break;
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = JsonValue(std::move(s));
        break;
      }
      case '[':
        return parse_array(out);
      case '{':
        return parse_object(out);
      default:
        if (s_[i_] == '-' || is_ascii_digit(s_[i_])) {
          if (!parse_number(out)) return false;
          break;
        }
        return fail_peek(kExpectedValue);
    }
    out.set_position(here());
    return true;
  }

  // Compares the rest of the word byte by byte: "tru" ends in an end-of-text error, "trux" fails
  // at the x. What follows the word is left to the caller, so "truex" fails there on the extra x.
  bool parse_ident(std::string_view word) {
    ++i_;  // the first letter was matched by the caller
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ >= n_) return fail(kEofValue);
      const char c = s_[i_++];
      if (c != word[k]) return fail(kExpectedIdent);
    }
    return true;
  }

  // First walks the JSON number grammar, which moves i_ past the number, and then converts the
  // text between start and i_. Integers that fit 64 bits stay exact; everything else becomes a
  // double.
  bool parse_number(JsonValue& out) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= n_) return fail(kEofValue);
    bool is_float = false;
    if (s_[i_] == '0') {
      ++i_;
      // Only a single leading zero.
      if (i_ < n_ && is_ascii_digit(s_[i_])) return fail_peek(kInvalidNumber);
    } else if (is_ascii_digit(s_[i_])) {
      while (i_ < n_ && is_ascii_digit(s_[i_])) ++i_;
    } else {
      // Reached only after a '-', since parse_value requires a digit or a '-' to come here. The
      // wrong byte is consumed so that fail() names it.
      ++i_;
      return fail(kInvalidNumber);
    }
    const std::size_t integer_end = i_;
    if (i_ < n_ && s_[i_] == '.') {
      is_float = true;
      ++i_;
      // A point needs at least one digit after it: "1." ends too early and "1.e5" is invalid at
      // the e.
      if (i_ >= n_) return fail_peek(kEofValue);
      if (!is_ascii_digit(s_[i_])) return fail_peek(kInvalidNumber);
      while (i_ < n_ && is_ascii_digit(s_[i_])) ++i_;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n_) return fail(kEofValue);
      if (!is_ascii_digit(s_[i_])) return fail_peek(kInvalidNumber);
      while (i_ < n_ && is_ascii_digit(s_[i_])) ++i_;
    }

    if (!is_float) {
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (std::size_t k = start + (negative ? 1 : 0); k < integer_end; ++k) {
        const auto digit = static_cast<std::uint64_t>(s_[k] - '0');
        // Tests before multiplying, so the unsigned value never wraps. With 1844674407370955161
        // read so far, a next digit 5 still fits (the 64-bit maximum), while 6 does not.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          overflow = true;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      if (!overflow) {
        constexpr std::uint64_t kMinI64Magnitude = std::uint64_t{1} << 63;
        // Non-negative integers are stored unsigned, which covers the range up to 2^64 - 1. "-0"
        // also comes this way and is stored as integer 0.
        if (!negative || magnitude == 0) {
          out = JsonValue(magnitude);
          return true;
        }
        if (magnitude <= kMinI64Magnitude) {
          // The magnitude 2^63 has no positive int64 counterpart, so the minimum is named directly
          // instead of being negated. A larger negative magnitude falls through to the double
          // conversion.
          out = JsonValue(magnitude == kMinI64Magnitude ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(magnitude));
          return true;
        }
      }
      // An integer beyond the 64-bit ranges is kept as a double, like any other number.
    }

    double value = 0.0;
    // from_chars ignores the locale, so the decimal point is a '.' whatever the process has set.
    const auto [ptr, ec] = std::from_chars(s_ + start, s_ + i_, value);
    if (ec == std::errc::result_out_of_range) {
      // Too large is an error but too small is not: "1e400" is refused, while "-1e-400" becomes
      // negative zero.
      if (!underflows(start)) return fail(kNumberOutOfRange);
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != s_ + i_) {
      return fail(kInvalidNumber);  // not reached for text matching the grammar above
    }
    out = JsonValue(value);
    return true;
  }

  // Whether the well-formed number text [start, i_) that did not fit a double is too
  // small (rounds to zero) rather than too large, judged by the decimal exponent of its
  // first significant digit.
  bool underflows(std::size_t start) const {
    std::size_t k = start;
    if (s_[k] == '-') ++k;
    std::int64_t leading_exponent = 0;
    // The digits of the integer part give the exponent: 123 has its first digit at 10^2.
    if (s_[k] != '0') {
      const std::size_t first = k;
      while (k < i_ && is_ascii_digit(s_[k])) ++k;
      leading_exponent = static_cast<std::int64_t>(k - first) - 1;
    } else {
      ++k;
      if (k >= i_ || s_[k] != '.') return true;  // zero
      ++k;
      std::int64_t zeros = 0;
      while (k < i_ && s_[k] == '0') {
        ++zeros;
        ++k;
      }
      if (k >= i_ || !is_ascii_digit(s_[k])) return true;  // zero
      // For 0.001 two zeros are counted and the exponent is -3. With that, "0.001e400" comes to
      // 397 in the return below and is too large, while "1e-400" comes to -400 and underflows.
      leading_exponent = -(zeros + 1);
    }
    while (k < i_ && s_[k] != 'e' && s_[k] != 'E') ++k;
    std::int64_t exponent = 0;
    bool exponent_negative = false;
    if (k < i_) {
      ++k;
      if (s_[k] == '+' || s_[k] == '-') exponent_negative = s_[k++] == '-';
      for (; k < i_; ++k) {
        // Digits are dropped once the exponent reaches a thousand million, which keeps a very long
        // exponent from overflowing the 64-bit integer.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (s_[k] - '0');
      }
    }
    // The sign is enough to decide: numbers that do not fit a double lie hundreds of powers of ten
    // away from 1 on either side.
    return leading_exponent + (exponent_negative ? -exponent : exponent) < 0;
  }

  // At the opening quote; leaves i_ after the closing one.
  bool parse_string(std::string& out) {
    ++i_;
    for (;;) {
      // Ordinary bytes are appended as one run up to the next quote, backslash or control byte.
      // Bytes from 0x80 up are copied unexamined, since parse_json has checked the UTF-8
      // beforehand.
      const std::size_t run = i_;
      while (i_ < n_) {
        // Without the unsigned cast, bytes of multi-byte characters could be negative and be taken
        // for control characters.
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(s_ + run, i_ - run);
      if (i_ >= n_) return fail(kEofString);
      const char c = s_[i_++];
      if (c == '"') return true;
      // Named at the control byte itself, on its own line even when it is a line feed.
      if (c != '\\') return fail_at_byte(kControlCharacter, i_ - 1);
      if (i_ >= n_) return fail(kEofString);
      // The escape letter is consumed before it is judged, so an invalid one is the byte named in
      // the error.
      const char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          if (!parse_unicode_escape(out)) return false;
          break;
        default:
          return fail(kInvalidEscape);
      }
    }
  }

  bool parse_hex4(std::uint32_t& out) {
    // i_ never exceeds n_, so the subtraction cannot wrap. With fewer than four bytes left the
    // error is the end of the string, whatever those bytes are.
    if (n_ - i_ < 4) {
      i_ = n_;
      return fail(kEofString);
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_++]);
      if (h < 0) return fail(kInvalidEscape);
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    out = v;
    return true;
  }

  // After "\u"; a leading surrogate must be followed by an escaped trailing one.
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t cp = 0;
    if (!parse_hex4(cp)) return false;
    // A trailing surrogate is valid only as the second half of a pair, so it is refused when it
    // comes first.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(kLoneSurrogate);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (const char expected : {'\\', 'u'}) {
        if (i_ >= n_) return fail(kEofString);
        if (s_[i_++] != expected) return fail(kUnexpectedEndOfHexEscape);
      }
      std::uint32_t low = 0;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(kLoneSurrogate);
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // Called at an opening bracket, which it consumes. 128 nested containers are allowed and the
  // next one is refused at its bracket. The caller lowers depth_ again after the closing bracket;
  // a failed parse skips that because it ends there.
  bool enter() {
    if (depth_ >= kMaxDepth) return fail_peek(kRecursionLimit);
    ++depth_;
    ++i_;
    return true;
  }

  bool parse_array(JsonValue& out) {
    if (!enter()) return false;
    JsonValue::Array elements;
    skip_whitespace();
    if (i_ >= n_) return fail_peek(kEofList);
    if (s_[i_] != ']') {
      for (;;) {
        // The element is parsed in place. Nested calls build their own vectors, so the reference
        // to back() stays valid until the next round.
        elements.emplace_back();
        if (!parse_value(elements.back())) return false;
        skip_whitespace();
        if (i_ >= n_) return fail_peek(kEofList);
        if (s_[i_] == ']') break;
        if (s_[i_] != ',') return fail_peek(kExpectedListCommaOrEnd);
        ++i_;
        skip_whitespace();
        // Checked here because parse_value would report "]" as a missing value. If the text ends
        // after the comma, the next parse_value reports it.
        if (i_ < n_ && s_[i_] == ']') return fail_peek(kTrailingComma);
      }
    }
    ++i_;
    --depth_;
    out = JsonValue(std::move(elements));
    out.set_position(here());
    return true;
  }

  bool parse_object(JsonValue& out) {
    if (!enter()) return false;
    JsonValue::Object members;
    skip_whitespace();
    if (i_ >= n_) return fail_peek(kEofObject);
    if (s_[i_] != '}') {
      for (;;) {
        // There is always a byte to read here: the first round is checked before the loop, later
        // ones after the comma at its end.
        if (s_[i_] != '"') return fail_peek(kKeyMustBeString);
        members.emplace_back();
        // The reference stays valid for the round, as `members` grows only at the start of the
        // next. A key seen before is appended again, not merged.
        JsonValue::Member& m = members.back();
        if (!parse_string(m.key)) return false;
        // Taken before white space is skipped, so it is the place of the closing quote of the key.
        m.key_position = here();
        skip_whitespace();
        if (i_ >= n_) return fail_peek(kEofObject);
        if (s_[i_] != ':') return fail_peek(kExpectedColon);
        ++i_;
        if (!parse_value(m.value)) return false;
        skip_whitespace();
        if (i_ >= n_) return fail_peek(kEofObject);
        if (s_[i_] == '}') break;
        if (s_[i_] != ',') return fail_peek(kExpectedObjectCommaOrEnd);
        ++i_;
        skip_whitespace();
        if (i_ >= n_) return fail_peek(kEofValue);
        if (s_[i_] == '}') return fail_peek(kTrailingComma);
      }
    }
    ++i_;
    --depth_;
    out = JsonValue(std::move(members));
    out.set_position(here());
    return true;
  }

  std::string_view text_;
  const char* s_;
  std::size_t n_;
  // Index of the next unread byte.
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  // Index of the first byte of the current line; here() subtracts it from i_ to get a column.
  std::size_t line_start_ = 0;
  int depth_ = 0;
  // Meaningful only after a parsing method has returned false.
  JsonError error_;
};

}  // namespace

JsonResult<JsonValue> parse_json(std::string_view text) {
  // The whole text is checked before parsing, so an ill-formed byte is reported even when a syntax
  // error comes before it.
  const std::size_t valid = utf8_valid_prefix(text);
  if (valid != text.size()) {
    // One past the valid prefix makes the position that of the first byte that is not valid UTF-8.
    return JsonError{kInvalidCodePoint, position_of_index(text, valid + 1)};
  }
  return Parser(text).run();
}

}  // namespace mirok::core
