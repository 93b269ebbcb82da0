// The outputs of a split: one partition per local calendar year or month of the
// source's fixed offset, or one for a custom range, with their file names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/csv_split.h"

namespace mirok::core {

// The input's file name up to its last '.', the whole name when it has no '.' or only
// a leading one. `Argument` `error_text` for a path without a file name or a stem that
// is not UTF-8.
Result<std::string> csv_split_input_stem(const std::filesystem::path& input,
                                         std::string_view error_text);

// The partitions covering [selected_start, selected_end) in time order; they touch and
// together cover exactly the selection.
Result<std::vector<CsvSplitPreflightOutput>> plan_csv_split_partitions(
    const CsvSplitSpec& spec, std::string_view source_timezone, std::int64_t selected_start,
    std::int64_t selected_end);

}  // namespace mirok::core
