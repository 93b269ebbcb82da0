// What the split's stages need to report progress: the sink, the run's counters and the
// attempt's start instant, from which every report gets its elapsed time.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/saturating.h"
#include "mirok/core/csv_split.h"
#include "mirok/core/platform.h"

namespace mirok::core {

struct SplitProgressContext {
  const CsvSplitProgressSink* sink = nullptr;
  std::uint64_t records_read = 0;
  std::uint64_t records_written = 0;
  std::uint64_t records_skipped = 0;
  std::uint64_t output_bytes = 0;  // recorded lengths of all written partitions
  std::uint64_t total_bytes = 0;   // of the stage
  std::uint64_t partitions = 0;    // written partitions
  platform::MonotonicClock::time_point started{};

  // Fills the counters and the elapsed time into `progress` and hands it to the sink.
  void report(CsvSplitProgress progress) const {
    if (sink == nullptr || !*sink) return;
    progress.recordsRead = records_read;
    progress.recordsWritten = records_written;
    progress.recordsSkipped = records_skipped;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             platform::MonotonicClock::now() - started)
                             .count();
    progress.elapsedMillis = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    (*sink)(progress);
  }
};

// Passes every report on to a sink, except one that would move its stage's bytes or
// completed partitions backwards: the checks at the end report the same stage, and the
// one that finishes later may be behind what the other already reported.
class ForwardOnlySplitProgress {
 public:
  explicit ForwardOnlySplitProgress(const CsvSplitProgressSink& sink)
      : sink_(sink), guarded_([this](const CsvSplitProgress& p) { pass(p); }) {}
  ForwardOnlySplitProgress(const ForwardOnlySplitProgress&) = delete;
  ForwardOnlySplitProgress& operator=(const ForwardOnlySplitProgress&) = delete;

  const CsvSplitProgressSink& sink() const { return guarded_; }

 private:
  struct Reached {
    CsvSplitStage stage;
    std::uint64_t bytes;
    std::uint64_t partitions;
  };

  void pass(const CsvSplitProgress& p) {
    std::lock_guard lock(mutex_);
    if (reached_ && reached_->stage == p.stage &&
        (p.bytesRead < reached_->bytes || p.completedPartitions < reached_->partitions)) {
      return;
    }
    reached_ = Reached{p.stage, p.bytesRead, p.completedPartitions};
    if (sink_) sink_(p);
  }

  const CsvSplitProgressSink& sink_;
  CsvSplitProgressSink guarded_;
  std::mutex mutex_;
  std::optional<Reached> reached_;
};

}  // namespace mirok::core
