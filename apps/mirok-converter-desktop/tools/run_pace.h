// A records-per-second pace for the test host's runs, so that page tests can stop,
// resume, restart and interrupt conversions, splits and merges of small files. It goes
// in through the run hooks that the job manager and the CSV tool runtimes already take
// for tests; the program itself never links it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "mirok/desktop/app_state.h"
#include "mirok/desktop/job_manager.h"

namespace mirok::desktop::test_host {

// One run's pace. The run goes at full speed up to its first progress report; from then
// on each report waits until the records since the one before have taken their time.
class RunPace {
 public:
  explicit RunPace(std::uint64_t records_per_second) : records_per_second_(records_per_second) {}

  // Called on the run's thread at a progress report with its record count (which only
  // grows within the stage being paced). Waits in short slices and returns at once when
  // `cancel` is raised, so a paced run stops as promptly as an unpaced one.
  void hold(std::uint64_t records, const std::atomic<bool>& cancel);

 private:
  using Clock = std::chrono::steady_clock;
  std::uint64_t records_per_second_;
  std::optional<std::uint64_t> last_records_;
  Clock::time_point last_at_{};
};

// The job manager's production run with the pace applied to its converting stage and a
// short hold around the change into each later stage.
RunProductionFn paced_production(std::uint64_t records_per_second);

// Replaces the split and merge runs of `state` by paced ones (the splitting and the
// merging stage). Call before the first command is served.
void pace_csv_tools(AppState& state, std::uint64_t records_per_second);

}  // namespace mirok::desktop::test_host
