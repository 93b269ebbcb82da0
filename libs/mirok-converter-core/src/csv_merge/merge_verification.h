// The re-read of the merged work file (BOM, header, encoding of every field, time
// order, record count, first and last timestamps, optional SHA-256 in the same pass)
// and the merge report file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "mirok/core/csv_merge.h"
#include "mirok/core/csv_profile.h"
#include "work_area/staged_commit.h"

namespace mirok::core::csv_merge {

inline constexpr std::size_t kMergeVerifyBufferBytes = 8 * 1024 * 1024;

struct MergeVerifyExpectation {
  std::uint64_t records = 0;
  std::optional<std::int64_t> firstEpochMillis;
  std::optional<std::int64_t> lastEpochMillis;
};

// The work output while the merge still writes it, shared between the merge thread
// (which publishes how far the file holds final bytes, then finishes it) and a
// verification that reads behind it.
class MergeOutputFollow {
 public:
  // The file holds final bytes up to `length`.
  void publish(std::uint64_t length);
  // The file is complete at `length`; the merge's results and counters come with it.
  void finish(std::uint64_t length, const MergeVerifyExpectation& expected,
              const MergeCounters& counters);
  // The merge failed: the reader sees the end of the file at once.
  void stop();

  // How far the file may be read from `offset`, waiting until that is past `offset` or
  // the file is complete (or stopped).
  std::uint64_t readable_end(std::uint64_t offset);
  bool finished();
  bool stopped();
  // Meaningful once finished() is true.
  std::uint64_t length() const noexcept { return length_; }
  const MergeVerifyExpectation& expected() const noexcept { return expected_; }
  const MergeCounters& counters() const noexcept { return counters_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t length_ = 0;
  bool finished_ = false;
  bool stopped_ = false;
  MergeVerifyExpectation expected_;
  MergeCounters counters_;
};

// How a followed re-read without a digest checks the records after the header: in
// chunks of whole lines side by side, joined in file order. A chunk that would not pass
// as it stands (any error, a record longer than a chunk) is read again record by record
// from its first byte, so results and progress are those of the plain re-read.
struct MergeVerifyChunking {
  std::size_t chunk_bytes = 4 * 1024 * 1024;
  std::size_t threads = 4;  // none: record by record throughout
};

// Re-reads the merged work output. With `follow` the file is read while the merge
// writes it; progress is reported only once it is finished, and the expectation and
// counters are the ones it was finished with (`expected` and `counters` are unused).
Result<std::optional<std::string>> verify_csv_merge_output(
    const std::filesystem::path& path, const CsvProfile& profile,
    const MergeVerifyExpectation& expected, bool hash_output, std::uint64_t progress_every_records,
    const std::atomic<bool>& cancel, const CsvMergeProgressFn& progress,
    std::chrono::steady_clock::time_point started, MergeCounters counters,
    MergeOutputFollow* follow = nullptr, const MergeVerifyChunking& chunking = {});

// Writes the report into `work_path` in the run's work area (JSON, one line feed,
// synced), so that an attempt killed before its commit leaves nothing beside the
// outputs, and returns the closed work file that publishes it.
Result<ClosedWorkFile> stage_csv_merge_report(const CsvMergeReport& report,
                                              const std::filesystem::path& work_path);

}  // namespace mirok::core::csv_merge
