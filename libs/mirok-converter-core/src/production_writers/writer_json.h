// Small helpers for the JSON readers of the writers' checkpoint states.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirok/core/json.h"

namespace mirok::core {

// A JsonStructReader field function that stores what `read` gives into `target`.
template <class T, class Reader>
JsonStructReader::FieldFn json_assign(T& target, Reader read) {
  return [&target, read](const JsonValue& v) -> JsonResult<void> {
    auto r = read(v);
    if (!r) return std::move(r).error();
    target = std::move(r).value();
    return {};
  };
}

// An optional member: null (or absence, by the reader) is none.
template <class T, class Reader>
JsonStructReader::FieldFn json_assign_optional(std::optional<T>& target, Reader read) {
  return [&target, read](const JsonValue& v) -> JsonResult<void> {
    if (v.is_null()) {
      target.reset();
      return {};
    }
    auto r = read(v);
    if (!r) return std::move(r).error();
    target = std::move(r).value();
    return {};
  };
}

// An array member whose elements are read by `read_element`.
template <class T, class Reader>
JsonStructReader::FieldFn json_assign_list(std::vector<T>& target, Reader read_element) {
  return [&target, read_element](const JsonValue& v) -> JsonResult<void> {
    if (!v.is_array()) return json_invalid_type(v, "a sequence");
    target.clear();
    target.reserve(v.as_array().size());
    for (const JsonValue& element : v.as_array()) {
      auto item = read_element(element);
      if (!item) return std::move(item).error();
      target.push_back(std::move(item).value());
    }
    return {};
  };
}

inline JsonResult<std::filesystem::path> json_read_path(const JsonValue& v) {
  auto s = json_read_string(v);
  if (!s) return std::move(s).error();
  return std::filesystem::path(std::move(s).value());
}

inline JsonValue path_to_json(const std::filesystem::path& p) { return JsonValue(p.string()); }

template <class T>
JsonValue optional_to_json(const std::optional<T>& v) {
  return v ? JsonValue(*v) : JsonValue();
}

}  // namespace mirok::core
