// JSON pieces the split's records share: a planned output and lists of records.
#pragma once

#include <utility>
#include <vector>

#include "mirok/core/csv_split.h"
#include "mirok/core/json.h"

namespace mirok::core {

// {partitionKey, startEpochMillis, endEpochMillis, path}; Json for a path that is not UTF-8.
Result<JsonValue> csv_split_preflight_output_to_json(const CsvSplitPreflightOutput& output);
// All four members required.
JsonResult<CsvSplitPreflightOutput> csv_split_preflight_output_from_value(const JsonValue& value);

// A JSON array read element by element with `read`.
template <class Read>
auto json_read_list(const JsonValue& value, Read read)
    -> JsonResult<std::vector<typename decltype(read(value))::value_type>> {
  using T = typename decltype(read(value))::value_type;
  if (!value.is_array()) return json_invalid_type(value, "a sequence");
  std::vector<T> list;
  list.reserve(value.as_array().size());
  for (const JsonValue& element : value.as_array()) {
    auto item = read(element);
    if (!item) return std::move(item).error();
    list.push_back(std::move(item).value());
  }
  return list;
}

}  // namespace mirok::core
