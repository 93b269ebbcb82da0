// The error of the JSON reader and writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirok::core {

// 1-based line and column (columns count bytes) of a place in a JSON text.
struct JsonPosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const JsonPosition&, const JsonPosition&) = default;
};

struct JsonError {
  std::string description;               // e.g. "missing field `id`"
  std::optional<JsonPosition> position;  // set when the error came from a text

  // The description, then " at line L column C" when the error has a position.
  std::string message() const;
  std::string debug() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace mirok::core
