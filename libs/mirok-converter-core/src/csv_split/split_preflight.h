// The measurements behind a split preflight, exposed for their own tests.
#pragma once

#include <cstdint>
#include <filesystem>

#include "mirok/core/csv_split.h"

namespace mirok::core {

inline constexpr std::string_view kSplitWorkAreaLabel = "CSV split work area";

// preflight_csv_split, also giving the Profile it read.
Result<CsvSplitPreview> preflight_csv_split(const CsvSplitSpec& spec, bool check_outputs_absent,
                                            CsvProfile& profile);

// Output bytes of a selection: the input's size when the selection covers the source,
// else twice the selected share of it, at least min(input, 64 MiB); plus 4096 a partition.
std::uint64_t estimate_split_output_bytes(std::uint64_t input_bytes, std::int64_t source_first,
                                          std::int64_t source_end, std::int64_t selected_start,
                                          std::int64_t selected_end, std::uint64_t partition_count);

// `DiskSpace` when the volume that will hold `output_dir` (its nearest existing folder)
// has less than ceil(estimate x ratio) bytes free.
Status check_split_disk_space(const std::filesystem::path& output_dir, std::uint64_t estimate,
                              double ratio);

// Lower-case hex SHA-256 of the request's compact JSON: what a checkpoint must match.
Result<std::string> csv_split_request_fingerprint(const CsvSplitSpec& spec,
                                                  const CsvSplitPreview& preview);

}  // namespace mirok::core
