// Paths travel in JSON as their bytes, which must be UTF-8; a path that is not is
// refused with one Json error text wherever it would be written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "mirok/core/text.h"

namespace mirok::core {

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

inline ConverterError invalid_path_error() {
  return ConverterError::json(JsonError{std::string(kInvalidPathText), std::nullopt});
}

// A path member: refused unless its bytes are UTF-8.
inline Result<JsonValue> path_json(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return invalid_path_error();
  return JsonValue(path.native());
}

}  // namespace mirok::core
