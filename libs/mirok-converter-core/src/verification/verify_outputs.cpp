// The verification driver: every finished output once, at the requested level, with
// progress reported to the job and the cancel flag polled between outputs.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "mirok/core/platform.h"

#include "common/saturating.h"
#include "verification/mt5_output_facts.h"
#include "verification/output_verification.h"
#include "verification/verification_reader.h"

namespace mirok::core {

namespace {

constexpr std::uint64_t kVerifyMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Gives no value rather than a wrapped one: 2147483647 converts, 2147483648 gives nullopt.
// Comparing in the unsigned type before the cast keeps the test itself free of overflow.
std::optional<std::int32_t> header_int(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// The same rule at the 64-bit limit: a count above 9223372036854775807 leaves the field empty
// instead of turning negative.
std::optional<std::int64_t> header_int64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Progress

VerificationProgress::VerificationProgress(JobProgressSink& sink,
                                           const VerificationRunCounters& counters,
                                           std::chrono::steady_clock::time_point run_start,
                                           std::uint64_t total_bytes, std::uint64_t total_outputs)
    : sink_(&sink), run_start_(run_start) {
  // The counters are copied once, as the conversion left them, and go out with each report of this
  // stage. Both byte fields take the same counter, so the input shows as read in full. The sink is
  // held by pointer and has to outlive this object.
  progress_.valid_ticks = counters.valid_ticks;
  progress_.skipped_rows = counters.skipped_rows;
  progress_.bytes_read = counters.bytes_read;
  progress_.input_bytes = counters.bytes_read;
  progress_.stage = ConversionStage::Verifying;
  progress_.stage_total_bytes = total_bytes;
  progress_.stage_total_items = total_outputs;
}

// Sets the name and sends nothing; it reaches the sink with the next report.
void VerificationProgress::begin_output(const std::filesystem::path& final_path) {
  progress_.current_output = path_display(final_path);
}

// The argument is the total for the stage so far, not an increment, so callers add the bytes of
// the finished outputs themselves.
void VerificationProgress::report_completed(std::uint64_t completed_bytes) {
  const auto now = std::chrono::steady_clock::now();
  progress_.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - run_start_);
  progress_.stage_completed_bytes = completed_bytes;
  progress_.stage_completed_items = outputs_done_;
  sink_->report_job_progress(progress_);
}

// The position counts within the current output. Capping it at the size keeps a reader that ends
// past the expected size from overstating progress: 1000 bytes done, size 200 and position 250
// report 1200.
void report_verification_progress(VerificationProgress& progress, std::uint64_t position,
                                  std::uint64_t size) {
  progress.report_completed(saturating_add(progress.completed_bytes(), std::min(position, size)));
}

// ---------------------------------------------------------------------------
// Expectations

OutputExpectation fxt_output_expectation(const FinishedOutput& output,
                                         const ConversionRequest& request) {
  // Takes what the writer counted from its state and the rest from the request. Without an FXT
  // state the timeframe stays empty, and check_header_identity then leaves out that comparison.
  OutputExpectation e;
  e.bytes = output.bytes;
  if (const auto* segment = output.state_as<FxtSegmentState>()) {
    e.record_count = segment->record_count;
    e.bar_count = segment->bar_count;
    e.first_time = segment->first_tick_sec;
    e.last_time = segment->last_tick_sec;
    e.timeframe = segment->timeframe;
  }
  e.symbol = request.symbol;
  e.currency = request.currency;
  e.digits = request.digits;
  return e;
}

// One HST record is one bar, so the writer's record count serves as both counts. No times and no
// currency are set here, as the HST state and header offer none to compare.
OutputExpectation hst_output_expectation(const FinishedOutput& output,
                                         const ConversionRequest& request) {
  OutputExpectation e;
  e.bytes = output.bytes;
  if (const auto* state = output.state_as<HstWriterState>()) {
    e.record_count = state->record_count;
    e.bar_count = state->record_count;
    e.timeframe = state->timeframe;
  }
  e.symbol = request.symbol;
  e.digits = request.digits;
  return e;
}

// ---------------------------------------------------------------------------
// Fast level

OutputVerification build_fast_output_verification(
    OutputFormat format, const std::filesystem::path& final_path, std::uint64_t writer_bytes,
    std::uint64_t header_bytes, std::uint64_t record_bytes, VerifiedHeader header,
    std::uint64_t record_count, std::uint64_t bar_count,
    std::optional<std::int64_t> first_epoch_seconds, std::optional<std::int64_t> last_epoch_seconds,
    std::vector<VerificationIssue> structural_issues) {
  // Builds the record from the figures it is given, without opening the file. The output passes
  // exactly when the list of structural issues is empty.
  OutputVerification o;
  o.schema_version = kOutputVerificationSchemaVersion;
  o.contract = std::string(kFastVerificationContract);
  o.format = format;
  o.path = final_path;
  o.bytes = writer_bytes;
  o.header_bytes = header_bytes;
  o.record_bytes = record_bytes;
  o.header = std::move(header);
  o.record_count = record_count;
  o.bar_count = bar_count;
  o.first_epoch_seconds = first_epoch_seconds;
  o.last_epoch_seconds = last_epoch_seconds;
  // One row per structural issue, in the order found: the checks never repeat a code.
  for (const VerificationIssue& issue : structural_issues) {
    o.issue_counts.push_back(IssueCountRow{IssueSeverity::Error, issue.code, 1});
  }
  o.error_count = structural_issues.size();
  o.warning_count = 0;
  o.passed = structural_issues.empty();
  // Moved last, because the rows, the error count and the verdict above still read the list.
  o.issue_examples = std::move(structural_issues);
  return o;
}

namespace {

// What the structural check asks of a format and what its record reports.
struct FastShape {
  // The size limits and the line end flag go to check_output_structure, while the format and the
  // last two sizes are merely copied into the record. That is why FXT and HST name their sizes
  // twice.
  OutputFormat format;
  std::uint64_t minimum_bytes;
  std::uint64_t alignment_bytes;
  bool final_line_end;
  std::uint64_t header_bytes;
  std::uint64_t record_bytes;
};

// Looks at the file under its work path but records the final path, under which the output is
// reported. A structural fault in the file comes back as an issue inside a successful result; an
// error result means the check itself could not be carried out.
Result<OutputVerification> verify_fast(const FinishedOutput& output, const FastShape& shape,
                                       VerifiedHeader header, std::uint64_t record_count,
                                       std::uint64_t bar_count, std::optional<std::int64_t> first,
                                       std::optional<std::int64_t> last) {
  MIROK_TRY_ASSIGN(auto issues,
                   check_output_structure(output.work_path, output.bytes, shape.minimum_bytes,
                                          shape.alignment_bytes, shape.final_line_end));
  return build_fast_output_verification(shape.format, output.final_path, output.bytes,
                                        shape.header_bytes, shape.record_bytes, std::move(header),
                                        record_count, bar_count, first, last, std::move(issues));
}

// The header in this record is put together from the writer's state and the request, not read back
// from the file, so it shows what was meant to be written. Without a segment state the counts stay
// 0 and the times stay empty.
Result<OutputVerification> verify_fast_fxt(const FinishedOutput& output,
                                           const ConversionRequest& request) {
  VerifiedHeader header;
  std::uint64_t records = 0;
  std::uint64_t bars = 0;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  if (const auto* segment = output.state_as<FxtSegmentState>()) {
    header.header_bar_count = header_int64(segment->bar_count);
    header.timeframe_minutes = timeframe_minutes(segment->timeframe);
    records = segment->record_count;
    bars = segment->bar_count;
    first = segment->first_tick_sec;
    last = segment->last_tick_sec;
  }
  header.symbol = request.symbol;
  header.currency = request.currency;
  header.digits = header_int(request.digits);
  return verify_fast(output,
                     {OutputFormat::Fxt, kFxtHeaderBytes, kFxtRecordBytes, false, kFxtHeaderBytes,
                      kFxtRecordBytes},
                     std::move(header), records, bars, first, last);
}

Result<OutputVerification> verify_fast_hst(const FinishedOutput& output,
                                           const ConversionRequest& request) {
  VerifiedHeader header;
  std::uint64_t bars = 0;
  if (const auto* state = output.state_as<HstWriterState>()) {
    header.timeframe_minutes = timeframe_minutes(state->timeframe);
    bars = state->record_count;
  }
  header.symbol = request.symbol;
  header.digits = header_int(request.digits);
  // The bar count is passed twice, as records and as bars, and the times are left empty because
  // the state is not asked for them.
  return verify_fast(output,
                     {OutputFormat::Hst, kHstHeaderBytes, kHstRecordBytes, false, kHstHeaderBytes,
                      kHstRecordBytes},
                     std::move(header), bars, bars, std::nullopt, std::nullopt);
}

Result<OutputVerification> verify_fast_mt5(const FinishedOutput& output,
                                           const ConversionRequest& request) {
  MIROK_TRY_ASSIGN(const Mt5OutputFacts facts, mt5_output_facts(output));
  VerifiedHeader header;
  header.symbol = request.symbol;
  // Bar output is one-minute by format. Tick output has no timeframe, so the field stays empty and
  // the bar count below is 0.
  if (facts.bars) header.timeframe_minutes = timeframe_minutes(Timeframe::M1);
  header.digits = header_int(request.digits);
  const OutputFormat format = facts.bars ? OutputFormat::Mt5M1Csv : OutputFormat::Mt5TickCsv;
  // Text rows have no fixed length, hence no alignment and zero header and record sizes. What is
  // asked for instead is at least one byte and a line end at the close.
  return verify_fast(output, {format, 1, 0, true, 0, 0}, std::move(header), facts.record_count,
                     facts.bars ? facts.record_count : 0,
                     epoch_seconds_of_millis(facts.first_epoch_millis),
                     epoch_seconds_of_millis(facts.last_epoch_millis));
}

enum class OutputKind : std::uint8_t { Fxt, Hst, Mt5Csv };

// Points into the caller's spans without owning anything, so those outputs must stay in place
// until verify_outputs returns.
struct Pending {
  const FinishedOutput* output;
  OutputKind kind;
};

// Re-reads run side by side, at most this many at once.
constexpr std::size_t kMaxRereadThreads = 4;
// Nothing signals the condition variable when the run's cancel flag is raised, so the waiting
// thread wakes at this interval to look at it. A longer slice means a slower response to
// cancelling.
constexpr auto kRereadWaitSlice = std::chrono::milliseconds(50);
constexpr const char* kRereadPanicked = "verification thread panicked";

// One output re-read on a helper thread. The helper's progress reports count from zero
// and are kept; the run's thread replays them when it comes to this output, so the
// stage reports exactly what re-reading one output after another reports, from the
// run's thread alone.
struct Reread final : JobProgressSink {
  // Not guarded by the mutex: it is set before the helper threads start and just read afterwards.
  const Pending* pending = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> reported;               // guarded by mutex
  std::optional<Result<OutputVerification>> result;  // guarded by mutex

  void report_job_progress(const JobProgress& progress) override {
    {
      std::lock_guard lock(mutex);
      // The byte position is all that is kept. The remaining fields are filled in afresh by the
      // run's own progress object when the report is replayed.
      reported.push_back(progress.stage_completed_bytes);
    }
    changed.notify_all();
  }
  void finish(Result<OutputVerification> outcome) {
    {
      // Storing the outcome under the same mutex as the reports fixes their order: whoever sees
      // the result also sees every report made before it.
      std::lock_guard lock(mutex);
      result.emplace(std::move(outcome));
    }
    changed.notify_all();
  }
};

// The helper threads over a list of re-reads, taken in order. Leaving stops and joins
// them: `stop` stands in for the run's cancel flag, which the run's thread passes on.
class RereadPool {
 public:
  RereadPool(std::vector<std::unique_ptr<Reread>>& jobs, const ConversionRequest& request,
             const VerificationOptions& options, const VerificationRunCounters& counters,
             std::chrono::steady_clock::time_point run_start)
      : jobs_(jobs),
        request_(request),
        options_(options),
        counters_(counters),
        run_start_(run_start) {
    // The options are a copy, so this does not touch the caller's. Helpers watch the pool's own
    // flag, which lets the destructor end them on an error as well as on a cancelled run.
    options_.cancel = &stop_;
  }
  // The threads hold the address of this object and the options point at its flag, so a copy would
  // refer back to the first pool.
  RereadPool(const RereadPool&) = delete;
  RereadPool& operator=(const RereadPool&) = delete;
  // Raises the flag before joining; in the other order an early return would wait for the
  // remaining re-reads to run their full length. The joins happen in the body, while the flag, the
  // index and the options still exist.
  ~RereadPool() {
    stop_.store(true, std::memory_order_release);
    for (platform::NamedThread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  Status start() {
    // Two jobs start two threads, nine start four; the surplus is picked up as threads become
    // free.
    const std::size_t count = std::min(jobs_.size(), kMaxRereadThreads);
    for (std::size_t i = 0; i < count; ++i) {
      auto thread =
          platform::NamedThread::spawn(fmt::format("mirok-verify-{}", i), 0, [this] { work(); });
      // Threads spawned before the failure are already at work. They stay in the list, and the
      // destructor stops and joins them.
      if (!thread.ok()) {
        return ConverterError::batch(
            fmt::format("spawn verification thread: {}", thread.error().message()));
      }
      threads_.push_back(std::move(thread).value());
    }
    return {};
  }

  void stop() noexcept { stop_.store(true, std::memory_order_release); }

 private:
  void work() {
    for (;;) {
      // The atomic step hands each index to one thread. Relaxed order is enough, as the jobs are
      // set up before the threads start and the results travel under the job's mutex. Each thread
      // ends on its first index past the list. A stop does not break this loop; it acts through
      // the cancel flag in the options.
      const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
      if (index >= jobs_.size()) return;
      Reread& job = *jobs_[index];
      // Every job taken must be finished. An exception that got past here would leave the job
      // without a result, and await_reread loops until it finds one.
      try {
        job.finish(reread(job));
      } catch (...) {
        job.finish(ConverterError::batch(kRereadPanicked));
      }
    }
  }

  Result<OutputVerification> reread(Reread& job) {
    const FinishedOutput& output = *job.pending->output;
    // The job itself is the sink. The totals are 0 because a Reread keeps nothing of a report but
    // the completed bytes.
    VerificationProgress progress(job, counters_, run_start_, 0, 0);
    switch (job.pending->kind) {
      case OutputKind::Fxt:
        return verify_fxt_output(output, fxt_output_expectation(output, request_), options_,
                                 progress);
      case OutputKind::Hst:
        return verify_hst_output(output, hst_output_expectation(output, request_), options_,
                                 progress);
      case OutputKind::Mt5Csv:
        break;
    }
    return verify_mt5_csv_output(output, request_.digits, options_, progress);
  }

  std::vector<std::unique_ptr<Reread>>& jobs_;
  const ConversionRequest& request_;
  VerificationOptions options_;
  const VerificationRunCounters& counters_;
  std::chrono::steady_clock::time_point run_start_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> next_{0};
  std::vector<platform::NamedThread> threads_;
};

// Replays the reports of `job` into `progress` until its outcome is in, passing the
// run's cancel flag on to the helpers. A re-read on the run's thread sees a flag raised
// at one of its reports before it reports again, and finishes normally only after its
// last report: a flag seen with a further report waiting is therefore Cancelled.
Result<OutputVerification> await_reread(Reread& job, VerificationProgress& progress,
                                        RereadPool& pool, const std::atomic<bool>* cancel) {
  const auto raised = [cancel] {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
  };
  bool cancelled = false;
  std::size_t replayed = 0;
  std::unique_lock lock(job.mutex);
  for (;;) {
    while (replayed < job.reported.size()) {
      if (cancelled) return ConverterError::cancelled();
      const std::uint64_t bytes = job.reported[replayed++];
      // The lock is released while the sink runs, so a slow sink does not hold up the helper. The
      // value was copied out beforehand, because the helper may grow the vector and move its
      // storage in the meantime.
      lock.unlock();
      // The helper counted from zero, so the finished outputs are added here: 1000 bytes done and
      // a replayed 300 report 1300.
      progress.report_completed(saturating_add(progress.completed_bytes(), bytes));
      lock.lock();
      cancelled = raised();
    }
    // Reached with the lock held since the replay loop found nothing left. A helper finishes after
    // its last report, so a result seen here means that no report was missed.
    if (job.result) return std::move(*job.result);
    cancelled = cancelled || raised();
    // Stops the helpers of all outputs, not just this one, since the run ends with it. The loop
    // still goes on until this job delivers its result or a further report.
    if (cancelled) pool.stop();
    // No predicate is needed: a notification, a timeout and a spurious wake-up alike lead back to
    // the top, where both conditions are looked at again.
    job.changed.wait_for(lock, kRereadWaitSlice);
  }
}

OutputVerificationReport build_report(std::vector<OutputVerification> outputs) {
  OutputVerificationReport report;
  report.total_outputs = outputs.size();
  report.failed_outputs = static_cast<std::uint64_t>(
      std::count_if(outputs.begin(), outputs.end(), [](const auto& o) { return !o.passed; }));
  // A run without outputs does not pass, although nothing in it failed.
  report.passed = report.failed_outputs == 0 && report.total_outputs != 0;
  report.outputs = std::move(outputs);
  return report;
}

}  // namespace

// ---------------------------------------------------------------------------
// Driver

Result<OutputVerificationReport> verify_outputs(
    std::span<const FinishedOutput> fxt_outputs, std::span<const FinishedOutput> hst_outputs,
    std::span<const FinishedOutput> mt5_csv_outputs, const ConversionRequest& request,
    VerificationLevel level, const VerificationRunCounters& counters,
    std::chrono::steady_clock::time_point run_start, JobProgressSink& sink) {
  const bool reread = level != VerificationLevel::Fast;
  std::vector<Pending> pending;
  pending.reserve(fxt_outputs.size() + hst_outputs.size() + mt5_csv_outputs.size());
  // This order, FXT then HST then MT5, is also the order of progress and of the records in the
  // report.
  for (const auto& o : fxt_outputs) pending.push_back({&o, OutputKind::Fxt});
  for (const auto& o : hst_outputs) pending.push_back({&o, OutputKind::Hst});
  for (const auto& o : mt5_csv_outputs) pending.push_back({&o, OutputKind::Mt5Csv});

  std::uint64_t total_bytes = 0;
  for (const Pending& p : pending) {
    // For re-reads a total that does not fit is an error, while the fast level lets it saturate
    // below. Subtracting from the maximum makes the test without overflowing itself.
    if (reread && p.output->bytes > kVerifyMaxU64 - total_bytes) {
      return ConverterError::overflow("verification total bytes");
    }
    total_bytes = saturating_add(total_bytes, p.output->bytes);
  }

  VerificationOptions options;
  // A plain pointer that may be null, for a run that cannot be cancelled; the request keeps the
  // flag alive.
  options.cancel = request.cancel.get();
  options.example_limit = kVerificationExampleLimit;
  options.progress_interval = request.progress_every_records;
  // Hashing is switched on for the strict level alone; the other re-reading levels go without it.
  options.hash = level == VerificationLevel::Strict;

  VerificationProgress progress(sink, counters, run_start, total_bytes, pending.size());
  std::vector<OutputVerification> results;
  results.reserve(pending.size());

  // The outputs are independent files: their re-reads run side by side.
  std::vector<std::unique_ptr<Reread>> rereads;
  // Declared after the jobs and the pending list, and so destroyed before them. On every way out
  // the threads are joined while the data they use still exists; swapping the declarations would
  // break that.
  std::optional<RereadPool> pool;
  // With an interval of 0 no pool is made. The loop below then returns its argument error before
  // it touches the pool or the jobs.
  if (reread && options.progress_interval != 0 && !pending.empty()) {
    for (const Pending& p : pending) {
      rereads.push_back(std::make_unique<Reread>());
      // The pending list is complete by now and no longer grows, so pointers to its elements stay
      // valid.
      rereads.back()->pending = &p;
    }
    pool.emplace(rereads, request, options, counters, run_start);
    MIROK_TRY(pool->start());
  }

  for (std::size_t i = 0; i < pending.size(); ++i) {
    const Pending& p = pending[i];
    const FinishedOutput& output = *p.output;
    progress.begin_output(output.final_path);
    if (!reread) {
      Result<OutputVerification> fast = p.kind == OutputKind::Fxt ? verify_fast_fxt(output, request)
                                        : p.kind == OutputKind::Hst
                                            ? verify_fast_hst(output, request)
                                            : verify_fast_mt5(output, request);
      if (!fast) return std::move(fast).error();
      results.push_back(std::move(fast).value());
      // Updated before the report, so that the report already counts this output as done.
      progress.set_completed(saturating_add(progress.completed_bytes(), output.bytes),
                             progress.outputs_done() + 1);
      progress.report_completed(progress.completed_bytes());
      continue;
    }

    if (options.progress_interval == 0) {
      return ConverterError::argument("verification progress interval must be greater than zero");
    }
    // Looked at before each output, so a raised flag ends the run here even if a helper already
    // has the result ready.
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
      return ConverterError::cancelled();
    }
    // Jobs were created in the order of the pending list, so the same index fits both. Results are
    // collected in that order, whichever helper finishes first.
    Result<OutputVerification> verified =
        await_reread(*rereads[i], progress, *pool, options.cancel);
    if (!verified) return std::move(verified).error();
    OutputVerification record = std::move(verified).value();
    // Set here so that the record names the final path, whichever path the re-read put in.
    record.path = output.final_path;
    results.push_back(std::move(record));
    if (output.bytes > kVerifyMaxU64 - progress.completed_bytes()) {
      return ConverterError::overflow("verification completed bytes");
    }
    // Moves the base for the next output's replayed reports. It must wait until this output is
    // done, or its own bytes would be counted twice.
    progress.set_completed(progress.completed_bytes() + output.bytes, progress.outputs_done() + 1);
  }
  return build_report(std::move(results));
}

}  // namespace mirok::core
