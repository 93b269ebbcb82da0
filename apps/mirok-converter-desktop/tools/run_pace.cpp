/*
 * Slows conversions, splits and merges by sleeping inside their progress callbacks, on the thread
 * that reports. A wrapper stands between the core run and the real receiver of its reports, and
 * passes the reports of the paced stage on before it blocks, so the page sees a state while the
 * run stands still in it. RunPace keeps the count and time of the last report and works out the
 * wait. Each run gets its own RunPace, so no count carries over, and the run's cancel flag ends a
 * wait early.
 */
#include "run_pace.h"

#include <thread>

#include "mirok/core/csv_merge.h"
#include "mirok/core/csv_split.h"
#include "mirok/core/production_run.h"

namespace mirok::desktop::test_host {

namespace {

// Bounds how late a raised cancel flag is noticed: about one slice.
constexpr auto kSlice = std::chrono::milliseconds(10);

// The verifying and finalizing stages of a small file pass in a few milliseconds, and a
// page that receives their reports in one frame renders only the last. Around a change
// into one of them the run waits this long, so each stage's first and last state shows.
constexpr auto kLaterStageDwell = std::chrono::milliseconds(600);

// A zero or negative span returns at once, which RunPace::hold relies on when the run is already
// slower than its pace.
void wait_unless_cancelled(std::chrono::steady_clock::duration span,
                           const std::atomic<bool>& cancel) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (!cancel.load() && std::chrono::steady_clock::now() < until) {
    // The last sleep is cut to the time left, so a 25 ms wait sleeps about 10, 10 and 5 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kSlice, until - std::chrono::steady_clock::now()));
  }
}

// Hands every report on first, then holds the run.
class PacedProgressSink : public core::JobProgressSink {
 public:
  PacedProgressSink(core::JobProgressSink& inner, std::uint64_t records_per_second,
                    const std::atomic<bool>& cancel)
      : inner_(inner), pace_(records_per_second), cancel_(cancel) {}

  void report_job_progress(const core::JobProgress& progress) override {
    // An empty last_stage_ counts as a change, so a run whose first report is already in a later
    // stage is held too.
    const bool later_stage_begins = progress.stage != core::ConversionStage::Converting &&
                                    (!last_stage_ || *last_stage_ != progress.stage);
    last_stage_ = progress.stage;
    // This wait keeps the previous stage's last report on show; the one after the report does the
    // same for the new stage's first.
    if (later_stage_begins) wait_unless_cancelled(kLaterStageDwell, cancel_);
    inner_.report_job_progress(progress);
    if (later_stage_begins) wait_unless_cancelled(kLaterStageDwell, cancel_);
    if (progress.stage == core::ConversionStage::Converting) {
      // Skipped rows count too, so a stretch of them is paced like valid ticks.
      pace_.hold(progress.valid_ticks + progress.skipped_rows, cancel_);
    }
  }

 private:
  core::JobProgressSink& inner_;
  RunPace pace_;
  const std::atomic<bool>& cancel_;
  std::optional<core::ConversionStage> last_stage_;
};

}  // namespace

void RunPace::hold(std::uint64_t records, const std::atomic<bool>& cancel) {
  // A first or smaller count only sets a new baseline; subtracting a larger last count would wrap
  // around in unsigned arithmetic.
  if (!last_records_ || records < *last_records_) {
    last_records_ = records;
    last_at_ = Clock::now();
    return;
  }
  // At 1000 records per second, 500 more records are due 0.5 s after the last report; if the run
  // itself took 0.2 s, 0.3 s is left to wait.
  const auto share = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(records - *last_records_) / static_cast<double>(records_per_second_)));
  wait_unless_cancelled(last_at_ + share - Clock::now(), cancel);
  last_records_ = records;
  // Read after the wait, so time lost in a slow stretch is not made up later.
  last_at_ = Clock::now();
}

RunProductionFn paced_production(std::uint64_t records_per_second) {
  return [records_per_second](const core::ConversionRequest& request,
                              const core::ConversionJobOptions& options,
                              core::VerificationLevel level, core::JobProgressSink& sink) {
    // Stands in for a null request.cancel, as the sink holds a reference; being static, it
    // outlives every run.
    static const std::atomic<bool> kNeverCancelled{false};
    PacedProgressSink paced(sink, records_per_second,
                            request.cancel ? *request.cancel : kNeverCancelled);
    return core::run_production(request, options, level, paced);
  };
}

void pace_csv_tools(AppState& state, std::uint64_t records_per_second) {
  // Starts from the current hooks so that only run changes. The new run calls the core function
  // directly, not the run hook it replaces.
  CsvSplitWorkerHooks split = state.csv_split_runtime->hooks();
  split.run = [records_per_second](
                  const core::CsvSplitSpec& spec, const core::CsvSplitRunOptions& options,
                  const std::atomic<bool>& cancel, const core::CsvSplitProgressSink& progress) {
    RunPace pace(records_per_second);
    const core::CsvSplitProgressSink paced = [&](const core::CsvSplitProgress& p) {
      // The callback may be empty, and calling an empty one would throw.
      if (progress) progress(p);
      if (p.stage == core::CsvSplitStage::Splitting) pace.hold(p.recordsRead, cancel);
    };
    return core::run_csv_split(spec, options, cancel, paced);
  };
  state.csv_split_runtime->set_hooks(std::move(split));

  CsvMergeWorkerHooks merge = state.csv_merge_runtime->hooks();
  merge.run = [records_per_second](
                  const core::CsvMergeSpec& spec, const core::CsvMergeRunOptions& options,
                  const std::atomic<bool>& cancel, const core::CsvMergeProgressFn& progress) {
    RunPace pace(records_per_second);
    const core::CsvMergeProgressFn paced =
        [&](core::CsvMergeStage stage, const core::MergeCounters& counters,
            const std::filesystem::path* current, std::chrono::steady_clock::time_point started) {
          if (progress) progress(stage, counters, current, started);
          // Reports of other stages pass through without a wait and leave the baseline alone.
          if (stage == core::CsvMergeStage::Merging) pace.hold(counters.recordsRead, cancel);
        };
    return core::run_csv_merge(spec, options, cancel, paced);
  };
  state.csv_merge_runtime->set_hooks(std::move(merge));
}

}  // namespace mirok::desktop::test_host
