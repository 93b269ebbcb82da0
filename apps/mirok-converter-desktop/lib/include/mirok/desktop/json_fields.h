// Field functions for the JSON record readers of the application's own records: each
// stores what a value reader gives into one member.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "mirok/core/text.h"

namespace mirok::desktop {

template <class T, class Reader>
core::JsonStructReader::FieldFn json_assign(T& target, Reader read) {
  return [&target, read](const core::JsonValue& v) -> core::JsonResult<void> {
    auto r = read(v);
    if (!r) return std::move(r).error();
    target = std::move(r).value();
    return {};
  };
}

// JSON null is none.
template <class T, class Reader>
core::JsonStructReader::FieldFn json_assign_optional(std::optional<T>& target, Reader read) {
  return [&target, read](const core::JsonValue& v) -> core::JsonResult<void> {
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

inline core::JsonResult<std::filesystem::path> json_read_path(const core::JsonValue& v) {
  auto text = core::json_read_string(v);
  if (!text) return std::move(text).error();
  return std::filesystem::path(std::move(text).value());
}

inline constexpr std::string_view kPathNotUtf8Text = "path contains invalid UTF-8 characters";

// A path as a JSON string, or none as null; a path that is not UTF-8 cannot be written.
inline core::Result<core::JsonValue> json_path_value(
    const std::optional<std::filesystem::path>& path) {
  if (!path) return core::JsonValue();
  if (!core::is_valid_utf8(path->native())) {
    return core::ConverterError::json(core::JsonError{std::string(kPathNotUtf8Text), std::nullopt});
  }
  return core::JsonValue(path->native());
}

}  // namespace mirok::desktop
