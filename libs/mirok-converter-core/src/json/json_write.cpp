// The JSON writers: pretty (files) and compact (fingerprints), members as stored or
// sorted by key.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "mirok/core/json.h"

namespace mirok::core {

// Turns a JsonValue tree into JSON text. append_json and write_json start a Writer at level 0,
// which calls itself for nested containers and appends everything to one output string. Strings
// and doubles pass through two free functions that also work without a Writer. Pretty style gives
// each element its own line, indented two spaces per level, while compact style adds no white
// space between tokens.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the bytes not yet copied, so that plain stretches are appended in one piece. For
  // ab"c, the quote at index 2 flushes ab, run becomes 3, and the final append adds c.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // With a signed char, bytes from 0x80 up would be negative and be taken for control
    // characters. As unsigned they pass through, which keeps UTF-8 text unchanged.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  // JSON has no spelling for NaN or infinity, so such a number reads back as null.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The shortest round-trip digits in scientific form, e.g. "-1.5e-07", then laid out
  // again: plain decimals for 1e-5 <= |v| < 1e16, otherwise "1.5e-7" style.
  char sci[64];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  std::size_t k = 0;
  if (text[k] == '-') {
    out.push_back('-');
    ++k;
  }
  const std::size_t e_at = text.find('e');
  // Holds the digits without sign and point; the value is the first digit, a point and the rest,
  // times ten to the exponent. Shortest round-trip output needs at most 17 digits.
  char digits[32];
  std::size_t count = 0;
  for (; k < e_at; ++k) {
    if (text[k] != '.') digits[count++] = text[k];
  }
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so the plus is skipped; otherwise "e+20" would fail
  // to parse and leave the exponent at 0.
  std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+' ? 1 : 0),
                  text.data() + text.size(), exponent);

  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      // The digits end before the decimal point, so zeros fill the gap: 1500 has digits 15 and
      // exponent 3, needs four integer digits and becomes 1500.0. The ".0" keeps it distinct from
      // an integer.
      if (count <= integer_digits) {
        out.append(digits, count);
        out.append(integer_digits - count, '0');
        out.append(".0");
      } else {
        // The point falls inside the digits: 12.5 has digits 125 and exponent 1, so two go before
        // the point.
        out.append(digits, integer_digits);
        out.push_back('.');
        out.append(digits + integer_digits, count - integer_digits);
      }
    } else {
      out.append("0.");
      // 0.00015 has digits 15 and exponent -4, so three zeros follow the point.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, count);
    }
    return;
  }
  out.push_back(digits[0]);
  // A single digit takes no point, so 1e16 is written as "1e16".
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, count - 1);
  }
  out.push_back('e');
  char exp_text[8];
  const auto exp_res = std::to_chars(exp_text, exp_text + sizeof exp_text, exponent);
  out.append(exp_text, exp_res.ptr);
}

namespace {

class Writer {
 public:
  Writer(std::string& out, JsonWriteOptions options)
      : out_(out), pretty_(options.style == JsonStyle::Pretty), sort_keys_(options.sort_keys) {}

  // The level is the depth of v itself: its children are indented one step further, and its
  // closing bracket returns to this level.
  void write(const JsonValue& v, std::size_t level) {
    switch (v.type()) {
      case JsonValue::Type::Null:
        out_.append("null");
        break;
      case JsonValue::Type::Bool:
        out_.append(v.as_bool() ? "true" : "false");
        break;
      case JsonValue::Type::Number:
        write_number(v);
        break;
      case JsonValue::Type::String:
        append_json_string(out_, v.as_string());
        break;
      case JsonValue::Type::Array:
        write_array(v.as_array(), level);
        break;
      case JsonValue::Type::Object:
        write_object(v.as_object(), level);
        break;
    }
  }

 private:
  void write_number(const JsonValue& v) {
    // The longest integers, 18446744073709551615 and -9223372036854775808, take 20 characters
    // each.
    char buf[24];
    std::to_chars_result res{};
    switch (v.number_kind()) {
      case JsonValue::NumberKind::Unsigned:
        res = std::to_chars(buf, buf + sizeof buf, v.as_uint());
        break;
      case JsonValue::NumberKind::Negative:
        res = std::to_chars(buf, buf + sizeof buf, v.as_int());
        break;
      case JsonValue::NumberKind::Float:
        append_json_double(out_, v.as_double());
        // Returns early because the double is already written and res was never set.
        return;
    }
    out_.append(buf, res.ptr);
  }

  void new_line(std::size_t level) {
    out_.push_back('\n');
    out_.append(level * 2, ' ');
  }

  void write_array(const JsonValue::Array& elements, std::size_t level) {
    out_.push_back('[');
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out_.push_back(',');
      if (pretty_) new_line(level + 1);
      write(elements[i], level + 1);
    }
    // Skipped for an empty array, which is written as [] in both styles.
    if (pretty_ && !elements.empty()) new_line(level);
    out_.push_back(']');
  }

  void write_member(const JsonValue::Member& m, std::size_t level) {
    append_json_string(out_, m.key);
    out_.append(pretty_ ? ": " : ":");
    write(m.value, level);
  }

  void write_object(const JsonValue::Object& members, std::size_t level) {
    out_.push_back('{');
    if (sort_keys_) {
      // Sorts pointers, so the stored order is untouched and no subtree is copied. Keys compare
      // byte by byte: "B" comes before "a", and "a10" before "a9".
      std::vector<const JsonValue::Member*> order;
      order.reserve(members.size());
      for (const auto& m : members) order.push_back(&m);
      // Stable, so repeated keys keep their order.
      std::stable_sort(
          order.begin(), order.end(),
          [](const JsonValue::Member* a, const JsonValue::Member* b) { return a->key < b->key; });
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) out_.push_back(',');
        if (pretty_) new_line(level + 1);
        write_member(*order[i], level + 1);
      }
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out_.push_back(',');
        if (pretty_) new_line(level + 1);
        write_member(members[i], level + 1);
      }
    }
    if (pretty_ && !members.empty()) new_line(level);
    out_.push_back('}');
  }

  // A reference to the caller's string, which must outlive the Writer.
  std::string& out_;
  bool pretty_;
  bool sort_keys_;
};

}  // namespace

// Text already in `out` is kept. With sort_keys set, objects that differ only in the order of
// distinct keys give the same text.
void append_json(std::string& out, const JsonValue& value, JsonWriteOptions options) {
  Writer(out, options).write(value, 0);
}

std::string write_json(const JsonValue& value, JsonWriteOptions options) {
  std::string out;
  append_json(out, value, options);
  return out;
}

}  // namespace mirok::core
