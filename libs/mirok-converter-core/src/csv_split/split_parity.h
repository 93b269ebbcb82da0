// The last proof before publication: the source is read again from its start and every
// selected record must appear, in order and with the same fields, in the partition
// file that covers its timestamp, and the partition files must hold nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "csv_split/split_checkpoint.h"
#include "csv_split/split_progress.h"
#include "csv_split/split_verification.h"
#include "mirok/core/csv_profile.h"

namespace mirok::core {

inline constexpr std::uint64_t kSplitParityProgressRecords = 100000;

// Where a partition's first record starts in the source, as the run read it: the byte
// offset of the record and the records read before it.
struct PartitionSourceStart {
  std::uint64_t byte = 0;
  std::uint64_t records_before = 0;
};

// `starts`, when given, holds one entry per partition (none where the run does not know
// it, such as partitions opened before a resume). The stretches of the source between
// known starts are then compared side by side; when any of them fails, the check runs
// again in source order, which alone decides which failure is reported.
Status check_csv_split_parity(const CsvSplitSpec& spec, std::int64_t selected_start,
                              std::int64_t selected_end, const CsvProfile& profile,
                              const std::vector<PartitionState>& partitions,
                              const std::atomic<bool>& cancel, const SplitProgressContext& progress,
                              std::span<const std::optional<PartitionSourceStart>> starts = {});

// The same side by side, with every partition file also verified in the one reading
// that compares it. Answers each partition's verified output, or none when this could
// not prove them all (fewer than two stretches, any failure, a cancel): the caller then
// verifies and checks parity the ordinary way, which reports what failed, in order.
std::optional<std::vector<VerifiedSplitOutput>> verify_and_check_split_parity_side_by_side(
    const CsvSplitSpec& spec, std::int64_t selected_start, std::int64_t selected_end,
    const CsvProfile& profile, const std::vector<PartitionState>& partitions, bool hash_outputs,
    const std::atomic<bool>& cancel, const SplitProgressContext& progress,
    std::span<const std::optional<PartitionSourceStart>> starts);

}  // namespace mirok::core
