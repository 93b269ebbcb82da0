// The verification driver: every finished output once, at the requested level, with
// progress reported to the job and the cancel flag polled between outputs.
#include <algorithm>
#include <limits>

#include "mirok/core/output_verification.h"
#include "verification/mt5_output_facts.h"
#include "verification/verification_reader.h"

namespace mirok::core {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > kMaxU64 - a ? kMaxU64 : a + b;
}

std::optional<std::int32_t> header_int(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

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
  progress_.valid_ticks = counters.valid_ticks;
  progress_.skipped_rows = counters.skipped_rows;
  progress_.bytes_read = counters.bytes_read;
  progress_.input_bytes = counters.bytes_read;
  progress_.stage = ConversionStage::Verifying;
  progress_.stage_total_bytes = total_bytes;
  progress_.stage_total_items = total_outputs;
}

void VerificationProgress::begin_output(const std::filesystem::path& final_path) {
  progress_.current_output = path_display(final_path);
}

void VerificationProgress::report_completed(std::uint64_t completed_bytes) {
  const auto now = std::chrono::steady_clock::now();
  progress_.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - run_start_);
  progress_.stage_completed_bytes = completed_bytes;
  progress_.stage_completed_items = outputs_done_;
  sink_->report_job_progress(progress_);
}

void report_verification_progress(VerificationProgress& progress, std::uint64_t position,
                                  std::uint64_t size) {
  progress.report_completed(saturating_add(progress.completed_bytes(), std::min(position, size)));
}

// ---------------------------------------------------------------------------
// Expectations

OutputExpectation fxt_output_expectation(const FinishedOutput& output,
                                         const ConversionRequest& request) {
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
  o.issue_examples = std::move(structural_issues);
  return o;
}

namespace {

// What the structural check asks of a format and what its record reports.
struct FastShape {
  OutputFormat format;
  std::uint64_t minimum_bytes;
  std::uint64_t alignment_bytes;
  bool final_line_end;
  std::uint64_t header_bytes;
  std::uint64_t record_bytes;
};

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
  if (facts.bars) header.timeframe_minutes = timeframe_minutes(Timeframe::M1);
  header.digits = header_int(request.digits);
  const OutputFormat format = facts.bars ? OutputFormat::Mt5M1Csv : OutputFormat::Mt5TickCsv;
  return verify_fast(output, {format, 1, 0, true, 0, 0}, std::move(header), facts.record_count,
                     facts.bars ? facts.record_count : 0,
                     epoch_seconds_of_millis(facts.first_epoch_millis),
                     epoch_seconds_of_millis(facts.last_epoch_millis));
}

enum class OutputKind : std::uint8_t { Fxt, Hst, Mt5Csv };

struct Pending {
  const FinishedOutput* output;
  OutputKind kind;
};

OutputVerificationReport build_report(std::vector<OutputVerification> outputs) {
  OutputVerificationReport report;
  report.total_outputs = outputs.size();
  report.failed_outputs = static_cast<std::uint64_t>(
      std::count_if(outputs.begin(), outputs.end(), [](const auto& o) { return !o.passed; }));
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
  for (const auto& o : fxt_outputs) pending.push_back({&o, OutputKind::Fxt});
  for (const auto& o : hst_outputs) pending.push_back({&o, OutputKind::Hst});
  for (const auto& o : mt5_csv_outputs) pending.push_back({&o, OutputKind::Mt5Csv});

  std::uint64_t total_bytes = 0;
  for (const Pending& p : pending) {
    if (reread && p.output->bytes > kMaxU64 - total_bytes) {
      return ConverterError::overflow("verification total bytes");
    }
    total_bytes = saturating_add(total_bytes, p.output->bytes);
  }

  VerificationOptions options;
  options.cancel = request.cancel.get();
  options.example_limit = kVerificationExampleLimit;
  options.progress_interval = request.progress_every_records;
  options.hash = level == VerificationLevel::Strict;

  VerificationProgress progress(sink, counters, run_start, total_bytes, pending.size());
  std::vector<OutputVerification> results;
  results.reserve(pending.size());
  for (const Pending& p : pending) {
    const FinishedOutput& output = *p.output;
    progress.begin_output(output.final_path);
    if (!reread) {
      Result<OutputVerification> fast = p.kind == OutputKind::Fxt ? verify_fast_fxt(output, request)
                                        : p.kind == OutputKind::Hst
                                            ? verify_fast_hst(output, request)
                                            : verify_fast_mt5(output, request);
      if (!fast) return std::move(fast).error();
      results.push_back(std::move(fast).value());
      progress.set_completed(saturating_add(progress.completed_bytes(), output.bytes),
                             progress.outputs_done() + 1);
      progress.report_completed(progress.completed_bytes());
      continue;
    }

    if (options.progress_interval == 0) {
      return ConverterError::argument("verification progress interval must be greater than zero");
    }
    if (options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed)) {
      return ConverterError::cancelled();
    }
    Result<OutputVerification> verified =
        p.kind == OutputKind::Fxt
            ? verify_fxt_output(output, fxt_output_expectation(output, request), options, progress)
        : p.kind == OutputKind::Hst
            ? verify_hst_output(output, hst_output_expectation(output, request), options, progress)
            : verify_mt5_csv_output(output, request.digits, options, progress);
    if (!verified) return std::move(verified).error();
    OutputVerification record = std::move(verified).value();
    record.path = output.final_path;
    results.push_back(std::move(record));
    if (output.bytes > kMaxU64 - progress.completed_bytes()) {
      return ConverterError::overflow("verification completed bytes");
    }
    progress.set_completed(progress.completed_bytes() + output.bytes, progress.outputs_done() + 1);
  }
  return build_report(std::move(results));
}

}  // namespace mirok::core
