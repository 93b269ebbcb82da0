// The JSON record layer: a strict reader that keeps member order, repeated members
// and positions; typed field readers with fixed error texts; pretty and compact writers.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirok/core/json_error.h"
#include "mirok/core/result.h"

namespace mirok::core {

template <class T>
using JsonResult = Expected<T, JsonError>;

class JsonValue {
 public:
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
  // How a number was written: a non-negative integer (fits u64), a negative integer
  // (fits i64), or anything else (fraction, exponent, or too large): a double.
  enum class NumberKind : std::uint8_t { Unsigned, Negative, Float };

  struct Member;
  using Array = std::vector<JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() noexcept;                // null
  JsonValue(std::nullptr_t) noexcept;  // NOLINT(google-explicit-constructor)
  JsonValue(bool b) noexcept;          // NOLINT
  // The formatter of this toolchain lays out requires-clauses badly.
  // clang-format off
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  JsonValue(I v) noexcept {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      set_int(static_cast<std::int64_t>(v));
    } else {
      set_uint(static_cast<std::uint64_t>(v));
    }
  }
  // clang-format on
  JsonValue(double d) noexcept;   // NOLINT
  JsonValue(std::string s);       // NOLINT
  JsonValue(std::string_view s);  // NOLINT
  JsonValue(const char* s);       // NOLINT
  JsonValue(Array a);             // NOLINT
  JsonValue(Object o);            // NOLINT

  static JsonValue array();   // empty
  static JsonValue object();  // empty

  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  Type type() const noexcept { return type_; }
  bool is_null() const noexcept { return type_ == Type::Null; }
  bool is_bool() const noexcept { return type_ == Type::Bool; }
  bool is_number() const noexcept { return type_ == Type::Number; }
  bool is_string() const noexcept { return type_ == Type::String; }
  bool is_array() const noexcept { return type_ == Type::Array; }
  bool is_object() const noexcept { return type_ == Type::Object; }
  NumberKind number_kind() const noexcept { return number_kind_; }

  // Accessors for a tested type: the scalar ones are unchecked; the container ones
  // throw std::logic_error on the wrong type (a programming fault).
  bool as_bool() const noexcept { return bool_; }
  std::uint64_t as_uint() const noexcept { return uint_; }  // NumberKind::Unsigned
  std::int64_t as_int() const noexcept { return int_; }     // NumberKind::Negative
  double as_double() const noexcept;                        // any number, converted
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // First member named `key` of an object, or nullptr (also for non-objects).
  const JsonValue* find(std::string_view key) const;
  // Appends a member to an object (repeated keys are kept, as in a parsed text) and
  // returns the added value. A null value becomes an empty object first.
  JsonValue& add(std::string key, JsonValue value);
  // Appends an element to an array and returns it. A null value becomes an empty array
  // first.
  JsonValue& push(JsonValue value);

  // Where the value's text ends in the parsed document (its last byte); absent for
  // values built in memory, so that errors about them carry no position.
  const std::optional<JsonPosition>& position() const noexcept { return position_; }
  void set_position(std::optional<JsonPosition> p) noexcept { position_ = p; }

  // Structural equality: member order matters, positions are ignored, and numbers are
  // equal when of the same kind and value (1 differs from 1.0).
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  void set_int(std::int64_t v) noexcept;
  void set_uint(std::uint64_t v) noexcept;
  void destroy() noexcept;
  void steal(JsonValue& other) noexcept;
  bool is_container() const noexcept { return type_ == Type::Array || type_ == Type::Object; }

  Type type_ = Type::Null;
  NumberKind number_kind_ = NumberKind::Unsigned;
  std::optional<JsonPosition> position_;
  union {
    std::uint64_t uint_ = 0;
    std::int64_t int_;
    bool bool_;
    double double_;
    std::string* string_;  // owned, by type_
    Array* array_;
    Object* object_;
  };
};

struct JsonValue::Member {
  std::string key;
  JsonValue value;
  std::optional<JsonPosition> key_position;  // last byte of the key's text
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

// ---------------------------------------------------------------------------
// Reading

// Parses one JSON document (RFC 8259). Leading and trailing white space (space, tab,
// LF, CR) is allowed, anything else after the value is an error; a byte order mark is
// not white space (error at line 1 column 1); text that is not UTF-8 is refused.
// Members keep their order and repeats; every value knows its position.
JsonResult<JsonValue> parse_json(std::string_view text);

// ---------------------------------------------------------------------------
// Error texts of the record readers. Each takes the value it is about and copies its
// position, so that errors about in-memory values carry none.

// What was found, as the messages show it: "integer `5`", "integer `-5`",
// "floating point `1.5`", "string \"x\"", "boolean `true`", "null", "sequence", "map".
std::string describe_json_value(const JsonValue& found);
JsonError json_invalid_type(const JsonValue& found, std::string_view expected);
JsonError json_invalid_value(const JsonValue& found, std::string_view expected);
JsonError json_invalid_length(std::size_t length, std::string_view expected,
                              const std::optional<JsonPosition>& at);
JsonError json_missing_field(std::string_view name, const std::optional<JsonPosition>& at);
JsonError json_duplicate_field(std::string_view name, const std::optional<JsonPosition>& at);
// "unknown variant `x`, expected `a`" / "expected `a` or `b`" / "expected one of `a`, `b`, `c`".
JsonError json_unknown_variant(const JsonValue& found, std::span<const std::string_view> variants);
JsonError json_custom_error(std::string description, const std::optional<JsonPosition>& at);

// Typed member readers. Integer readers take only integers within range ("invalid type"
// for any other JSON type including 100.0, "invalid value" when out of range); the
// expecting texts are "u32", "i32", "u64", "i64", "f64", "a boolean", "a string",
// "a sequence". f64 accepts integers.
JsonResult<std::uint32_t> json_read_u32(const JsonValue& v);
JsonResult<std::int32_t> json_read_i32(const JsonValue& v);
JsonResult<std::uint64_t> json_read_u64(const JsonValue& v);
JsonResult<std::int64_t> json_read_i64(const JsonValue& v);
JsonResult<std::uint8_t> json_read_u8(const JsonValue& v);
JsonResult<std::uint16_t> json_read_u16(const JsonValue& v);
JsonResult<double> json_read_f64(const JsonValue& v);
JsonResult<bool> json_read_bool(const JsonValue& v);
JsonResult<std::string> json_read_string(const JsonValue& v);
JsonResult<std::vector<std::string>> json_read_string_list(const JsonValue& v);
// Reads a variant name from a string; `variants` in declaration order. Returns the index.
JsonResult<std::size_t> json_read_variant(const JsonValue& v,
                                          std::span<const std::string_view> variants);

// Reads a record from its object form (members in any order, unknown ones skipped,
// repeats refused) or its array form (fields in declaration order), with the texts
// "missing field `x`" (first missing in declaration order), "duplicate field `x`",
// "invalid length N, expected struct X with M elements" and
// "invalid type: …, expected struct X".
//
//   JsonStructReader r("ColumnMapping");
//   r.field("timestamp", json_assign(m.timestamp, json_read_string));
//   ...
//   MIROK_TRY(r.read(value));
class JsonStructReader {
 public:
  using FieldFn = std::function<JsonResult<void>(const JsonValue&)>;

  explicit JsonStructReader(std::string_view struct_name);

  // A required field: its absence is "missing field".
  JsonStructReader& field(std::string_view name, FieldFn read);
  // A field with a default: when absent (or past the end of the array form) `read` is
  // not called and the caller's preset value stays. Null is handed to `read`, which
  // decides (an optional member treats it as absent).
  JsonStructReader& optional_field(std::string_view name, FieldFn read);

  JsonResult<void> read(const JsonValue& value) const;

 private:
  struct Field {
    std::string_view name;
    FieldFn read;
    bool required;
  };
  std::string struct_name_;
  std::vector<Field> fields_;
};

// Field functions for JsonStructReader: each stores what a value reader (a function
// from JsonValue to JsonResult) gives into one member. A failed read leaves a scalar
// member as it was and fails the whole record.
template <class T, class Reader>
JsonStructReader::FieldFn json_assign(T& target, Reader read) {
  return [&target, read](const JsonValue& v) -> JsonResult<void> {
    MIROK_TRY_ASSIGN(target, read(v));
    return {};
  };
}

// An optional member: null is none.
template <class T, class Reader>
JsonStructReader::FieldFn json_assign_optional(std::optional<T>& target, Reader read) {
  return [&target, read](const JsonValue& v) -> JsonResult<void> {
    if (v.is_null()) {
      target.reset();
      return {};
    }
    MIROK_TRY_ASSIGN(target, read(v));
    return {};
  };
}

// An array member whose elements are read by `read_element` ("a sequence" otherwise).
template <class T, class Reader>
JsonStructReader::FieldFn json_assign_list(std::vector<T>& target, Reader read_element) {
  return [&target, read_element](const JsonValue& v) -> JsonResult<void> {
    if (!v.is_array()) return json_invalid_type(v, "a sequence");
    target.clear();
    target.reserve(v.as_array().size());
    for (const JsonValue& element : v.as_array()) {
      MIROK_TRY_ASSIGN(T item, read_element(element));
      target.push_back(std::move(item));
    }
    return {};
  };
}

// A path from a string, as it is written.
JsonResult<std::filesystem::path> json_read_path(const JsonValue& v);

// ---------------------------------------------------------------------------
// Writing

enum class JsonStyle : std::uint8_t {
  Pretty,   // two spaces per level, ": ", one element per line, "[]" and "{}" when empty
  Compact,  // no white space at all
};

struct JsonWriteOptions {
  JsonStyle style = JsonStyle::Pretty;
  bool sort_keys = false;  // members sorted by key (byte order) instead of as stored
};

// A value, or null when there is none; `to_json` turns a present value into JSON.
template <class T>
JsonValue optional_to_json(const std::optional<T>& v) {
  return v ? JsonValue(*v) : JsonValue();
}
template <class T, class ToJson>
JsonValue optional_to_json(const std::optional<T>& v, ToJson to_json) {
  return v ? JsonValue(to_json(*v)) : JsonValue();
}

// A finite number, or null when there is none or it is not finite.
inline JsonValue optional_finite_to_json(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? JsonValue(*v) : JsonValue();
}

// A list of strings as a JSON array of them, in order.
inline JsonValue strings_to_json(const std::vector<std::string>& items) {
  JsonValue list = JsonValue::array();
  for (const std::string& item : items) list.push(JsonValue(item));
  return list;
}

// A path as its native text, unchecked.
inline JsonValue path_to_json(const std::filesystem::path& p) { return JsonValue(p.string()); }

// No line feed follows the document; callers that write files add one.
std::string write_json(const JsonValue& value, JsonWriteOptions options = {});
void append_json(std::string& out, const JsonValue& value, JsonWriteOptions options = {});

// A string literal: '"' and '\\' escaped, \b \f \n \r \t, other controls as \u00XX,
// everything else (non-ASCII included) as UTF-8.
void append_json_string(std::string& out, std::string_view text);
// The shortest decimal text that reads back to the same double; an integral value keeps
// ".0"; below 1e-5 or from 1e16 on, an exponent without '+' or leading zeros; NaN and
// infinities as null.
void append_json_double(std::string& out, double value);

}  // namespace mirok::core
