/*
 * Turns CSV tool values to and from their JSON form. A status is a plain index into a name table,
 * so table order must match the enum. Reading goes through read_unit_variant, which hands back
 * that index for the cast.
 */
#include "mirok/desktop/csv_tool_runs.h"

#include "mirok/core/error.h"
#include "mirok/core/text.h"

namespace mirok::desktop {

using core::JsonResult;
using core::JsonValue;

std::string_view csv_tool_run_status_name(CsvToolRunStatus status) noexcept {
  return kCsvToolRunStatusNames[static_cast<std::size_t>(status)];
}

JsonResult<CsvToolRunStatus> csv_tool_run_status_from_value(const JsonValue& value) {
  MIROK_TRY_ASSIGN(std::size_t index, read_unit_variant(value, kCsvToolRunStatusNames));
  return static_cast<CsvToolRunStatus>(index);
}

// Accepts "name" or {"name": null} and returns the name's index in names. The key is checked
// before its value, so an unknown name is reported first.
JsonResult<std::size_t> read_unit_variant(const JsonValue& value,
                                          std::span<const std::string_view> names) {
  if (value.is_object()) {
    const auto& members = value.as_object();
    if (members.size() != 1) return core::json_invalid_value(value, "map with a single key");
    JsonValue key(members[0].key);
    // Keeps errors about the key pointing at its place in the source text.
    key.set_position(members[0].key_position);
    MIROK_TRY_ASSIGN(std::size_t index, core::json_read_variant(key, names));
    if (!members[0].value.is_null())
      return core::json_invalid_type(members[0].value, "unit variant");
    return index;
  }
  if (!value.is_string()) return core::json_invalid_type(value, "string or map");
  return core::json_read_variant(value, names);
}

core::Result<JsonValue> json_path_value(const std::optional<std::filesystem::path>& path) {
  if (!path) return JsonValue();
  if (!core::is_valid_utf8(path->native())) {
    return core::ConverterError::json(core::JsonError{std::string(kPathNotUtf8Text), std::nullopt});
  }
  return JsonValue(path->native());
}

}  // namespace mirok::desktop
