// The re-read of the merged work file (BOM, header, encoding of every field, time
// order, record count, first and last timestamps, optional SHA-256 in the same pass)
// and the merge report file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "mirok/core/csv_merge.h"
#include "mirok/core/csv_profile.h"
#include "production/staged_commit.h"

namespace mirok::core::csv_merge {

inline constexpr std::size_t kMergeVerifyBufferBytes = 8 * 1024 * 1024;

struct MergeVerifyExpectation {
  std::uint64_t records = 0;
  std::optional<std::int64_t> firstEpochMillis;
  std::optional<std::int64_t> lastEpochMillis;
};

Result<std::optional<std::string>> verify_csv_merge_output(
    const std::filesystem::path& path, const CsvProfile& profile,
    const MergeVerifyExpectation& expected, bool hash_output, std::uint64_t progress_every_records,
    const std::atomic<bool>& cancel, const CsvMergeProgressFn& progress,
    std::chrono::steady_clock::time_point started, MergeCounters counters);

// Writes the report beside its target as a staged file (JSON, one line feed, synced)
// and returns the item that publishes it.
Result<CommitItem> stage_csv_merge_report(const CsvMergeReport& report);

}  // namespace mirok::core::csv_merge
