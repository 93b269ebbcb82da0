// Field readers of the updater's records for JsonStructReader: a null member of an
// optional field reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mirok/core/json.h"

namespace mirok::desktop::update_fields {

// The returned reader runs later and writes through the captured reference, so target must outlive
// it.
inline core::JsonStructReader::FieldFn text(std::string& target) {
  return [&target](const core::JsonValue& v) -> core::JsonResult<void> {
    MIROK_TRY_ASSIGN(target, core::json_read_string(v));
    return {};
  };
}

inline core::JsonStructReader::FieldFn optional_text(std::optional<std::string>& target) {
  return [&target](const core::JsonValue& v) -> core::JsonResult<void> {
    // A null leaves target untouched rather than clearing it, so it reads as absent only when
    // target starts out empty.
    if (v.is_null()) return {};
    MIROK_TRY_ASSIGN(target, core::json_read_string(v));
    return {};
  };
}

inline core::JsonStructReader::FieldFn optional_u64(std::optional<std::uint64_t>& target) {
  return [&target](const core::JsonValue& v) -> core::JsonResult<void> {
    if (v.is_null()) return {};
    MIROK_TRY_ASSIGN(target, core::json_read_u64(v));
    return {};
  };
}

// The closure copies read but holds target by reference, so a temporary callable will do, while
// target must stay alive until the reading is done.
template <class T, class Read>
core::JsonStructReader::FieldFn value(T& target, Read read) {
  return [&target, read](const core::JsonValue& v) -> core::JsonResult<void> {
    MIROK_TRY_ASSIGN(target, read(v));
    return {};
  };
}

template <class T, class Read>
core::JsonStructReader::FieldFn optional_value(std::optional<T>& target, Read read) {
  return [&target, read](const core::JsonValue& v) -> core::JsonResult<void> {
    if (v.is_null()) return {};
    MIROK_TRY_ASSIGN(target, read(v));
    return {};
  };
}

inline core::JsonValue or_null(const std::optional<std::string>& v) {
  return v ? core::JsonValue(*v) : core::JsonValue();
}
// Presence is tested, not the value, so a present 0 is written as 0. An optional string picks the
// non-template overload above.
template <class N>
core::JsonValue or_null(const std::optional<N>& v) {
  return v ? core::JsonValue(*v) : core::JsonValue();
}

}  // namespace mirok::desktop::update_fields
