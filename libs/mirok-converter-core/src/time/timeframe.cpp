/*
 * Converts between JSON and timeframe values, for single values and for lists. The functions that
 * take JSON text parse it first and hand the result to their value-based counterparts, and every
 * name is finally looked up in match_timeframe_name. The first failure ends a read and is returned
 * as the error.
 */
#include "mirok/core/timeframe.h"

#include <optional>
#include <string>

namespace mirok::core {
namespace {

// Keys on the length first: two-byte and three-byte names only.
std::optional<Timeframe> match_timeframe_name(std::string_view text) noexcept {
  if (text.size() != 2 && text.size() != 3) {
    return std::nullopt;
  }
  for (const Timeframe tf : ALL_TIMEFRAMES) {
    if (timeframe_name(tf) == text) {
      return tf;
    }
  }
  return std::nullopt;
}

// The name of a string value; its position goes into the unknown-variant error.
JsonResult<Timeframe> timeframe_from_name_value(const JsonValue& name) {
  if (auto tf = match_timeframe_name(name.as_string())) {
    return *tf;
  }
  return json_unknown_variant(name, TIMEFRAME_NAMES);
}

}  // namespace

JsonError unknown_timeframe_variant(std::string_view text) {
  return json_unknown_variant(JsonValue(text), TIMEFRAME_NAMES);
}

JsonResult<Timeframe> parse_timeframe_name(std::string_view text) {
  if (auto tf = match_timeframe_name(text)) {
    return *tf;
  }
  return unknown_timeframe_variant(text);
}

// Accepts two spellings of a timeframe: the bare name string, or an object whose single key is the
// name and whose value is null, as in {"<name>": null}.
JsonResult<Timeframe> timeframe_from_value(const JsonValue& value) {
  if (value.is_string()) {
    return timeframe_from_name_value(value);
  }
  if (!value.is_object()) {
    return json_invalid_type(value, "string or map");
  }
  const JsonValue::Object& members = value.as_object();
  // An empty object stops here too, so front() below has a member to return.
  if (members.size() != 1) {
    return json_invalid_value(value, "map with a single key");
  }
  const JsonValue::Member& member = members.front();
  // The key is rewrapped with its own position so that an unknown name is reported at the key.
  JsonValue key(member.key);
  key.set_position(member.key_position);
  // The name is checked before the payload: with both wrong, the unknown name is the error
  // returned.
  MIROK_TRY_ASSIGN(const Timeframe tf, timeframe_from_name_value(key));
  if (!member.value.is_null()) {
    return json_invalid_type(member.value, "unit variant");
  }
  return tf;
}

JsonResult<Timeframe> read_timeframe_value(std::string_view json_text) {
  MIROK_TRY_ASSIGN(const JsonValue value, parse_json(json_text));
  return timeframe_from_value(value);
}

JsonResult<std::vector<Timeframe>> deserialize_timeframe_list(std::string_view json_text) {
  MIROK_TRY_ASSIGN(const JsonValue value, parse_json(json_text));
  return timeframe_list_from_value(value);
}

// Keeps input order and repeated entries; an empty array gives an empty list, and one bad element
// discards the whole list.
JsonResult<std::vector<Timeframe>> timeframe_list_from_value(const JsonValue& value) {
  if (!value.is_array()) {
    return json_invalid_type(value, "a sequence");
  }
  std::vector<Timeframe> list;
  list.reserve(value.as_array().size());
  for (const JsonValue& element : value.as_array()) {
    MIROK_TRY_ASSIGN(const Timeframe tf, timeframe_from_value(element));
    list.push_back(tf);
  }
  return list;
}

// Writes bare names only, so an entry read in the object form comes back out as a string.
JsonValue timeframe_list_to_json(std::span<const Timeframe> list) {
  JsonValue array = JsonValue::array();
  for (const Timeframe tf : list) {
    array.push(JsonValue(timeframe_name(tf)));
  }
  return array;
}

void write_timeframe_list_field(JsonValue& object, std::string_view key,
                                std::span<const Timeframe> list) {
  object.add(std::string(key), timeframe_list_to_json(list));
}

}  // namespace mirok::core
