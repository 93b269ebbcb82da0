// Record reading on top of JsonValue: typed member readers, the struct reader and the
// fixed texts of their errors.
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "mirok/core/json.h"
#include "mirok/core/text.h"

namespace mirok::core {

// Turns JsonValue trees into typed C++ values, stopping at the first mismatch with a JsonError in
// fixed wording. The scalar readers check the stored kind and range before converting, and pass
// failures to the json_invalid_* builders, which describe the value found through this function.
// JsonStructReader collects named callbacks, so the fields must be registered before read walks an
// object or array and hands each matching value to its callback. Callbacks that ran before a
// failure keep their effects.
std::string describe_json_value(const JsonValue& found) {
  switch (found.type()) {
    case JsonValue::Type::Null:
      return "null";
    case JsonValue::Type::Bool:
      return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Type::Number:
      switch (found.number_kind()) {
        case JsonValue::NumberKind::Unsigned:
          return fmt::format("integer `{}`", found.as_uint());
        case JsonValue::NumberKind::Negative:
          return fmt::format("integer `{}`", found.as_int());
        case JsonValue::NumberKind::Float: {
          const double d = found.as_double();
          std::string text = "floating point `";
          // Non-finite values are spelled out here because append_json_double writes them as null,
          // which would make the message read "floating point `null`".
          if (std::isnan(d)) {
            text.append("NaN");
          } else if (std::isinf(d)) {
            text.append(d < 0 ? "-inf" : "inf");
          } else {
            append_json_double(text, d);
          }
          text.push_back('`');
          return text;
        }
      }
      break;
    case JsonValue::Type::String:
      return "string " + quote_text(found.as_string());
    case JsonValue::Type::Array:
      return "sequence";
    case JsonValue::Type::Object:
      return "map";
  }
  return {};
}

// For a value of the wrong kind: `true` read as a u32 gives "invalid type: boolean `true`,
// expected u32".
JsonError json_invalid_type(const JsonValue& found, std::string_view expected) {
  return JsonError{
      fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected),
      found.position()};
}

// For a value of the right kind that does not fit: 300 read as a u8 gives "invalid value: integer
// `300`, expected u8".
JsonError json_invalid_value(const JsonValue& found, std::string_view expected) {
  return JsonError{
      fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected),
      found.position()};
}

JsonError json_invalid_length(std::size_t length, std::string_view expected,
                              const std::optional<JsonPosition>& at) {
  return JsonError{fmt::format("invalid length {}, expected {}", length, expected), at};
}

JsonError json_missing_field(std::string_view name, const std::optional<JsonPosition>& at) {
  return JsonError{fmt::format("missing field `{}`", name), at};
}

JsonError json_duplicate_field(std::string_view name, const std::optional<JsonPosition>& at) {
  return JsonError{fmt::format("duplicate field `{}`", name), at};
}

// The list wording depends on its size: two variants a and b give "expected `a` or `b`", three
// give "expected one of `a`, `b`, `c`".
JsonError json_unknown_variant(const JsonValue& found, std::span<const std::string_view> variants) {
  std::string text = "unknown variant `";
  if (found.is_string()) {
    text.append(found.as_string());
  } else {
    text.append(describe_json_value(found));
  }
  text.append("`, ");
  if (variants.empty()) {
    text.append("there are no variants");
  } else if (variants.size() == 1) {
    text.append(fmt::format("expected `{}`", variants[0]));
  } else if (variants.size() == 2) {
    text.append(fmt::format("expected `{}` or `{}`", variants[0], variants[1]));
  } else {
    text.append("expected one of ");
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) text.append(", ");
      text.append(fmt::format("`{}`", variants[i]));
    }
  }
  return JsonError{std::move(text), found.position()};
}

JsonError json_custom_error(std::string description, const std::optional<JsonPosition>& at) {
  return JsonError{std::move(description), at};
}

namespace {

// A number stored as Float is a type error even when it is whole, such as 3.0, while an integer
// outside the range of T is a value error.
template <class T>
JsonResult<T> read_integer(const JsonValue& v, std::string_view expecting) {
  if (!v.is_number() || v.number_kind() == JsonValue::NumberKind::Float) {
    return json_invalid_type(v, expecting);
  }
  if (v.number_kind() == JsonValue::NumberKind::Unsigned) {
    // The comparison runs in 64 bits before the cast, so nothing is truncated first: for a u8, 255
    // passes and 256 is rejected.
    if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return json_invalid_value(v, expecting);
    }
    return static_cast<T>(v.as_uint());
  }
  // set_int stores only values below zero as Negative, so none of them fits an unsigned T.
  if constexpr (std::is_unsigned_v<T>) {
    return json_invalid_value(v, expecting);
  } else {
    // Being negative, the value can only miss the lower bound: for an i32, -2147483648 passes and
    // -2147483649 is rejected.
    if (v.as_int() < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
      return json_invalid_value(v, expecting);
    }
    return static_cast<T>(v.as_int());
  }
}

}  // namespace

JsonResult<std::uint32_t> json_read_u32(const JsonValue& v) {
  return read_integer<std::uint32_t>(v, "u32");
}
JsonResult<std::int32_t> json_read_i32(const JsonValue& v) {
  return read_integer<std::int32_t>(v, "i32");
}
JsonResult<std::uint64_t> json_read_u64(const JsonValue& v) {
  return read_integer<std::uint64_t>(v, "u64");
}
JsonResult<std::int64_t> json_read_i64(const JsonValue& v) {
  return read_integer<std::int64_t>(v, "i64");
}
JsonResult<std::uint8_t> json_read_u8(const JsonValue& v) {
  return read_integer<std::uint8_t>(v, "u8");
}
JsonResult<std::uint16_t> json_read_u16(const JsonValue& v) {
  return read_integer<std::uint16_t>(v, "u16");
}

// Integers are accepted too, but those beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
JsonResult<double> json_read_f64(const JsonValue& v) {
  if (!v.is_number()) return json_invalid_type(v, "f64");
  return v.as_double();
}

JsonResult<bool> json_read_bool(const JsonValue& v) {
  if (!v.is_bool()) return json_invalid_type(v, "a boolean");
  return v.as_bool();
}

JsonResult<std::string> json_read_string(const JsonValue& v) {
  if (!v.is_string()) return json_invalid_type(v, "a string");
  return v.as_string();
}

JsonResult<std::vector<std::string>> json_read_string_list(const JsonValue& v) {
  if (!v.is_array()) return json_invalid_type(v, "a sequence");
  std::vector<std::string> list;
  list.reserve(v.as_array().size());
  for (const JsonValue& element : v.as_array()) {
    // The error points at the offending element rather than the whole list, and the strings
    // gathered so far are dropped.
    if (!element.is_string()) return json_invalid_type(element, "a string");
    list.push_back(element.as_string());
  }
  return list;
}

// The text is not checked against the file system, and an empty string gives an empty path.
JsonResult<std::filesystem::path> json_read_path(const JsonValue& v) {
  MIROK_TRY_ASSIGN(std::string text, json_read_string(v));
  return std::filesystem::path(std::move(text));
}

// Returns the index of the first exact, case-sensitive match, so reordering the variants changes
// the results.
JsonResult<std::size_t> json_read_variant(const JsonValue& v,
                                          std::span<const std::string_view> variants) {
  if (!v.is_string()) return json_invalid_type(v, "variant identifier");
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == v.as_string()) return i;
  }
  return json_unknown_variant(v, variants);
}

// ---------------------------------------------------------------------------

JsonStructReader::JsonStructReader(std::string_view struct_name) : struct_name_(struct_name) {}

// Registration order matters: it sets the element index in the array form and which missing field
// is reported first.
JsonStructReader& JsonStructReader::field(std::string_view name, FieldFn read) {
  fields_.push_back(Field{name, std::move(read), true});
  return *this;
}

JsonStructReader& JsonStructReader::optional_field(std::string_view name, FieldFn read) {
  fields_.push_back(Field{name, std::move(read), false});
  return *this;
}

JsonResult<void> JsonStructReader::read(const JsonValue& value) const {
  if (value.is_object()) {
    // Runs parallel to fields_: seen[i] tells whether field i has turned up in this object.
    std::vector<bool> seen(fields_.size(), false);
    for (const JsonValue::Member& m : value.as_object()) {
      std::size_t i = 0;
      while (i < fields_.size() && fields_[i].name != m.key) ++i;
      if (i == fields_.size()) continue;  // unknown members are skipped
      // Checked before the callback runs, so a repeated value never overwrites the first. Unknown
      // members were skipped above and may repeat freely.
      if (seen[i]) return json_duplicate_field(fields_[i].name, m.key_position);
      seen[i] = true;
      MIROK_TRY(fields_[i].read(m.value));
    }
    // Absence is known only once all members have been visited. An optional field that is absent
    // simply never has its callback called.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen[i]) {
        return json_missing_field(fields_[i].name, value.position());
      }
    }
    return {};
  }
  if (value.is_array()) {
    const JsonValue::Array& elements = value.as_array();
    // In the array form element i belongs to field i, so a gap cannot be expressed. With a
    // required, b optional and c required, two elements fill a and b, and c then fails with
    // "invalid length 2" and an expected count of 3.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i < elements.size()) {
        MIROK_TRY(fields_[i].read(elements[i]));
      } else if (fields_[i].required) {
        return json_invalid_length(
            elements.size(),
            fmt::format("struct {} with {} elements", struct_name_, fields_.size()),
            value.position());
      }
    }
    // Surplus elements are an error here, unlike unknown object members, and are reported only
    // after the callbacks have run.
    if (elements.size() > fields_.size()) {
      return json_invalid_length(elements.size(), "fewer elements in array", value.position());
    }
    return {};
  }
  return json_invalid_type(value, fmt::format("struct {}", struct_name_));
}

}  // namespace mirok::core
