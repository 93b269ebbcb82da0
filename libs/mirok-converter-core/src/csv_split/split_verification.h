// Re-reads one partition work file and checks it against what the run recorded while
// writing it: BOM, header, bounds, order, count, first and last timestamps.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "csv_split/split_checkpoint.h"
#include "csv_split/split_progress.h"
#include "mirok/core/csv_profile.h"

namespace mirok::core {

inline constexpr std::uint64_t kSplitVerifyProgressRecords = 100000;

struct VerifiedSplitOutput {
  std::uint64_t bytes = 0;  // the file's length when the check began
  std::optional<std::string> sha256;
};

// `verified_before`: bytes verified in earlier partitions; `index`: this partition's.
Result<VerifiedSplitOutput> verify_csv_split_output(const PartitionState& partition,
                                                    const CsvProfile& profile, bool hash_outputs,
                                                    const std::atomic<bool>& cancel,
                                                    const SplitProgressContext& progress,
                                                    std::uint64_t verified_before,
                                                    std::uint64_t index);

}  // namespace mirok::core
