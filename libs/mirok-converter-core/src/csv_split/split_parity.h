// The last proof before publication: the source is read again from its start and every
// selected record must appear, in order and with the same fields, in the partition
// file that covers its timestamp, and the partition files must hold nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "csv_split/split_checkpoint.h"
#include "csv_split/split_progress.h"
#include "mirok/core/csv_profile.h"

namespace mirok::core {

inline constexpr std::uint64_t kSplitParityProgressRecords = 100000;

Status check_csv_split_parity(const CsvSplitSpec& spec, std::int64_t selected_start,
                              std::int64_t selected_end, const CsvProfile& profile,
                              const std::vector<PartitionState>& partitions,
                              const std::atomic<bool>& cancel,
                              const SplitProgressContext& progress);

}  // namespace mirok::core
