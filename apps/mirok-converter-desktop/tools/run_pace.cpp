#include "run_pace.h"

#include <thread>

#include "mirok/core/csv_merge.h"
#include "mirok/core/csv_split.h"
#include "mirok/core/production_run.h"

namespace mirok::desktop::test_host {

namespace {

constexpr auto kSlice = std::chrono::milliseconds(10);

// Hands every report on first, then holds the run.
class PacedProgressSink : public core::JobProgressSink {
 public:
  PacedProgressSink(core::JobProgressSink& inner, std::uint64_t records_per_second,
                    const std::atomic<bool>& cancel)
      : inner_(inner), pace_(records_per_second), cancel_(cancel) {}

  void report_job_progress(const core::JobProgress& progress) override {
    inner_.report_job_progress(progress);
    if (progress.stage == core::ConversionStage::Converting) {
      pace_.hold(progress.valid_ticks + progress.skipped_rows, cancel_);
    }
  }

 private:
  core::JobProgressSink& inner_;
  RunPace pace_;
  const std::atomic<bool>& cancel_;
};

}  // namespace

void RunPace::hold(std::uint64_t records, const std::atomic<bool>& cancel) {
  if (!last_records_ || records < *last_records_) {
    last_records_ = records;
    last_at_ = Clock::now();
    return;
  }
  const auto share = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(records - *last_records_) / static_cast<double>(records_per_second_)));
  const Clock::time_point until = last_at_ + share;
  while (!cancel.load() && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, until - Clock::now()));
  }
  last_records_ = records;
  last_at_ = Clock::now();
}

RunProductionFn paced_production(std::uint64_t records_per_second) {
  return [records_per_second](const core::ConversionRequest& request,
                              const core::ConversionJobOptions& options,
                              core::VerificationLevel level, core::JobProgressSink& sink) {
    static const std::atomic<bool> kNeverCancelled{false};
    PacedProgressSink paced(sink, records_per_second,
                            request.cancel ? *request.cancel : kNeverCancelled);
    return core::run_production(request, options, level, paced);
  };
}

void pace_csv_tools(AppState& state, std::uint64_t records_per_second) {
  CsvSplitWorkerHooks split = state.csv_split_runtime->hooks();
  split.run = [records_per_second](
                  const core::CsvSplitSpec& spec, const core::CsvSplitRunOptions& options,
                  const std::atomic<bool>& cancel, const core::CsvSplitProgressSink& progress) {
    RunPace pace(records_per_second);
    const core::CsvSplitProgressSink paced = [&](const core::CsvSplitProgress& p) {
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
          if (stage == core::CsvMergeStage::Merging) pace.hold(counters.recordsRead, cancel);
        };
    return core::run_csv_merge(spec, options, cancel, paced);
  };
  state.csv_merge_runtime->set_hooks(std::move(merge));
}

}  // namespace mirok::desktop::test_host
