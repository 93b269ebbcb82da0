// Output verification: every finished output is read back from its work file before
// anything is published. The fast level checks size and shape; standard re-reads every
// byte and checks headers, records, counts and times; strict also hashes every byte
// with SHA-256. Findings are VerificationIssue records; only a failure to read a file,
// a cancellation or a counter overflow is a ConverterError.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/conversion_request.h"
#include "mirok/core/error.h"
#include "mirok/core/job_progress.h"
#include "mirok/core/json.h"
#include "mirok/core/timeframe.h"
#include "mirok/core/verification_level.h"
#include "production_writers/finished_output.h"
#include "production_writers/fxt_writer.h"
#include "production_writers/hst_writer.h"
#include "verification/verification_issue.h"

namespace mirok::core {

inline constexpr std::string_view kOutputVerificationContract = "phase6-output-verification-v1";
inline constexpr std::string_view kFastVerificationContract =
    "converter-fast-structural-verification-v1";
inline constexpr std::string_view kMt5CsvVerificationContract = "phase6-mt5-csv-verification-v1";
inline constexpr std::string_view kVerificationReportContract =
    "phase6-output-verification-bundle-v1";
inline constexpr std::uint32_t kOutputVerificationSchemaVersion = 2;
inline constexpr std::uint32_t kMt5CsvVerificationSchemaVersion = 3;
inline constexpr std::uint32_t kVerificationReportSchemaVersion = 2;

// Issue examples kept per output; every issue is counted regardless.
inline constexpr std::size_t kVerificationExampleLimit = 50;
// Bytes read from an output at a time.
inline constexpr std::size_t kVerificationReadBufferBytes = 8 * 1024 * 1024;
// Records between two looks at the cancel flag in the binary re-reads.
inline constexpr std::uint64_t kVerificationCancelStride = 16384;

// ---------------------------------------------------------------------------
// Issue log of one output

// Counts ordered by (severity name, code); "error" sorts before "warning", as does the
// enum's order, so the key compares the enum first, then the code's bytes.
struct IssueCountKey {
  IssueSeverity severity = IssueSeverity::Error;
  std::string code;
};
struct IssueCountKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    if (a.severity != b.severity) return a.severity < b.severity;
    return std::string_view(a.code) < std::string_view(b.code);
  }
};
struct IssueCountKeyView {
  IssueSeverity severity = IssueSeverity::Error;
  std::string_view code;
};

struct VerificationIssueLog {
  std::map<IssueCountKey, std::uint64_t, IssueCountKeyLess> counts;
  std::vector<VerificationIssue> examples;  // in the order found
  std::size_t example_limit = kVerificationExampleLimit;

  // False once the examples are full: later messages are dropped, so callers on a hot
  // path may skip building them.
  bool keeps_examples() const noexcept { return examples.size() < example_limit; }
};

// Counts the issue under (severity, code) and keeps it while fewer than the limit are
// kept. Counts saturate at the largest u64.
void push_verification_issue(VerificationIssueLog& log, IssueSeverity severity,
                             std::string_view code, std::string message,
                             std::optional<std::uint64_t> record_index = std::nullopt,
                             std::optional<std::uint64_t> byte_offset = std::nullopt);

// ---------------------------------------------------------------------------
// Headers read back

// A header as read from an FXT (version 405) or HST (version 401) file. A field the
// format does not carry stays absent.
struct VerifiedHeader {
  std::optional<std::int32_t> version;
  std::optional<std::string> copyright;
  std::optional<std::string> server;
  std::optional<std::string> symbol;
  std::optional<std::string> currency;
  std::optional<std::int32_t> timeframe_minutes;
  std::optional<std::int32_t> model;
  std::optional<std::int64_t> header_bar_count;
  std::optional<std::int64_t> from_epoch_seconds;
  std::optional<std::int64_t> to_epoch_seconds;
  std::optional<std::int32_t> spread;
  std::optional<std::int32_t> digits;
  std::optional<double> point;
  std::optional<double> lot_min;
  std::optional<double> lot_max;
  std::optional<double> lot_step;
  std::optional<std::int32_t> stops_level;
  std::optional<double> contract_size;
  std::optional<double> tick_value;
  std::optional<double> tick_size;
  std::optional<std::int32_t> profit_mode;
  std::optional<std::int32_t> swap_enabled;
  std::optional<std::int32_t> swap_type;
  std::optional<double> swap_long;
  std::optional<double> swap_short;
  std::optional<std::int32_t> swap_rollover_3_days;
  std::optional<std::int32_t> leverage;
  std::optional<std::int32_t> free_margin_mode;
  std::optional<std::int32_t> margin_mode;
  std::optional<std::int32_t> margin_stopout;
  std::optional<std::int32_t> margin_stopout_mode;
  std::optional<double> margin_initial;
  std::optional<double> margin_maintenance;
  std::optional<double> margin_hedged;
  std::optional<double> margin_ratio;
  std::optional<std::string> margin_currency;
  std::optional<double> commission_base;
  std::optional<std::int32_t> commission_type;
  std::optional<std::int32_t> compatibility_marker;
  std::optional<std::int32_t> freeze_level;
  std::optional<std::int32_t> timesign;
  std::optional<std::int32_t> last_sync;
  friend bool operator==(const VerifiedHeader&, const VerifiedHeader&) = default;
};

// The text of a zero-filled slot: up to the first zero byte, invalid UTF-8 replaced by
// U+FFFD, Unicode white space trimmed from both ends. Bytes past the header's end are
// treated as absent.
std::string read_header_text(std::span<const unsigned char> header, std::size_t offset,
                             std::size_t width);

// Every FXT field present, timesign and lastSync absent.
VerifiedHeader parse_fxt_header(std::span<const unsigned char, kFxtHeaderBytes> header);
// version, copyright, symbol, timeframeMinutes, digits, timesign and lastSync present.
VerifiedHeader parse_hst_header(std::span<const unsigned char, kHstHeaderBytes> header);

// The inverse of timeframe_minutes; none for minutes that name no timeframe.
std::optional<Timeframe> timeframe_from_minutes(std::int32_t minutes) noexcept;

// What the run expects of one output; every member is optional.
struct OutputExpectation {
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> record_count;
  std::optional<std::uint64_t> bar_count;
  std::optional<std::int64_t> first_time;  // epoch seconds
  std::optional<std::int64_t> last_time;
  std::optional<std::string> symbol;
  std::optional<std::string> currency;
  std::optional<std::uint32_t> digits;
  std::optional<Timeframe> timeframe;
};

// From an FXT segment's or an HST file's FinishedOutput and the request. Members the
// output's state cannot give stay absent.
OutputExpectation fxt_output_expectation(const FinishedOutput& output,
                                         const ConversionRequest& request);
OutputExpectation hst_output_expectation(const FinishedOutput& output,
                                         const ConversionRequest& request);

// Header checks: they only add issues to the log.
void check_header_identity(const VerifiedHeader& header, const OutputExpectation& expectation,
                           VerificationIssueLog& log);
void check_fxt_header(const VerifiedHeader& header, const OutputExpectation& expectation,
                      VerificationIssueLog& log);
void check_hst_header(const VerifiedHeader& header, const OutputExpectation& expectation,
                      VerificationIssueLog& log);

// "{label} {actual} != expected {expected}" when an expected value is present and differs.
void check_expected_count(VerificationIssueLog& log, std::string_view code, std::string_view label,
                          std::optional<std::uint64_t> expected, std::uint64_t actual);
void check_expected_time(VerificationIssueLog& log, std::string_view code, std::string_view label,
                         std::optional<std::int64_t> expected, std::optional<std::int64_t> actual);

// The fast level's check of one file: size against the writer's count, minimum size,
// whole records and, for text files, a final line feed. Io errors name `path`.
Result<std::vector<VerificationIssue>> check_output_structure(const std::filesystem::path& path,
                                                              std::uint64_t expected_bytes,
                                                              std::uint64_t minimum_bytes,
                                                              std::uint64_t record_bytes,
                                                              bool require_final_line_end);

// ---------------------------------------------------------------------------
// Results

struct IssueCountRow {
  IssueSeverity severity = IssueSeverity::Error;
  std::string code;
  std::uint64_t count = 0;
  friend bool operator==(const IssueCountRow&, const IssueCountRow&) = default;
};

// The result for one output.
struct OutputVerification {
  std::uint32_t schema_version = kOutputVerificationSchemaVersion;
  std::string contract;
  OutputFormat format = OutputFormat::Fxt;
  std::filesystem::path path;  // the final path, not the work file that was read
  std::uint64_t bytes = 0;
  std::uint64_t header_bytes = 0;
  std::uint64_t record_bytes = 0;
  bool passed = false;
  VerifiedHeader header;
  std::uint64_t record_count = 0;
  std::uint64_t bar_count = 0;
  std::optional<std::int64_t> first_epoch_seconds;
  std::optional<std::int64_t> last_epoch_seconds;
  std::optional<double> min_price;
  std::optional<double> max_price;
  std::optional<std::string> sha256;  // 64 lower-case hex digits, strict only
  std::uint64_t error_count = 0;
  std::uint64_t warning_count = 0;
  std::vector<IssueCountRow> issue_counts;
  std::vector<VerificationIssue> issue_examples;
  friend bool operator==(const OutputVerification&, const OutputVerification&) = default;
};

struct OutputVerificationReport {
  std::uint32_t schema_version = kVerificationReportSchemaVersion;
  std::string contract{kVerificationReportContract};
  bool passed = false;  // no failed output and at least one output
  std::uint64_t total_outputs = 0;
  std::uint64_t failed_outputs = 0;
  std::vector<OutputVerification> outputs;  // FXT in the order given, then HST, then MT5 CSV
  friend bool operator==(const OutputVerificationReport&,
                         const OutputVerificationReport&) = default;
};

// The fast level's record: header and counts come from the run, not from the file.
OutputVerification build_fast_output_verification(
    OutputFormat format, const std::filesystem::path& final_path, std::uint64_t writer_bytes,
    std::uint64_t header_bytes, std::uint64_t record_bytes, VerifiedHeader header,
    std::uint64_t record_count, std::uint64_t bar_count,
    std::optional<std::int64_t> first_epoch_seconds, std::optional<std::int64_t> last_epoch_seconds,
    std::vector<VerificationIssue> structural_issues);

// A binary re-read's record (contract "phase6-output-verification-v1").
OutputVerification finish_output_verification(
    OutputFormat format, const std::filesystem::path& path, std::uint64_t actual_bytes,
    std::uint64_t header_bytes, std::uint64_t record_bytes, VerifiedHeader header,
    std::uint64_t record_count, std::uint64_t bar_count, std::optional<std::int64_t> first_time,
    std::optional<std::int64_t> last_time, std::optional<double> min_price,
    std::optional<double> max_price, std::optional<std::string> sha256, VerificationIssueLog log);

// ---------------------------------------------------------------------------
// Running a verification

// Fixed for one call of verify_outputs.
struct VerificationOptions {
  const std::atomic<bool>* cancel = nullptr;  // the run's flag; null: never cancelled
  std::size_t example_limit = kVerificationExampleLimit;
  std::uint64_t progress_interval = 100000;  // records between reports; re-reads refuse 0
  bool hash = false;                         // strict only
};

// The run's counters that every progress report carries unchanged.
struct VerificationRunCounters {
  std::uint64_t valid_ticks = 0;
  std::uint64_t skipped_rows = 0;
  std::uint64_t bytes_read = 0;
};

// Where the verification stands across outputs, and the sink its reports go to.
class VerificationProgress {
 public:
  VerificationProgress(JobProgressSink& sink, const VerificationRunCounters& counters,
                       std::chrono::steady_clock::time_point run_start, std::uint64_t total_bytes,
                       std::uint64_t total_outputs);

  // The output about to be verified; reports name it until the next one begins.
  void begin_output(const std::filesystem::path& final_path);
  // Sends one report with `completed_bytes` as the stage's completed bytes.
  void report_completed(std::uint64_t completed_bytes);

  std::uint64_t completed_bytes() const noexcept { return completed_bytes_; }
  std::uint64_t outputs_done() const noexcept { return outputs_done_; }
  void set_completed(std::uint64_t completed_bytes, std::uint64_t outputs_done) noexcept {
    completed_bytes_ = completed_bytes;
    outputs_done_ = outputs_done;
  }

 private:
  JobProgressSink* sink_;
  std::chrono::steady_clock::time_point run_start_;
  std::uint64_t completed_bytes_ = 0;  // of the outputs finished so far
  std::uint64_t outputs_done_ = 0;
  JobProgress progress_;  // reused: the current output's text is set once per output
};

// Reports position `position` of the current output of actual size `size`:
// completed = bytes before this output + min(position, size), saturating.
void report_verification_progress(VerificationProgress& progress, std::uint64_t position,
                                  std::uint64_t size);

// The content re-reads of one output. Errors: Io (work path), Cancelled, Argument for a
// progress interval of 0, Overflow for counters that leave u64.
Result<OutputVerification> verify_fxt_output(const FinishedOutput& output,
                                             const OutputExpectation& expectation,
                                             const VerificationOptions& options,
                                             VerificationProgress& progress);
Result<OutputVerification> verify_hst_output(const FinishedOutput& output,
                                             const OutputExpectation& expectation,
                                             const VerificationOptions& options,
                                             VerificationProgress& progress);
Result<OutputVerification> verify_mt5_csv_output(const FinishedOutput& output, std::uint32_t digits,
                                                 const VerificationOptions& options,
                                                 VerificationProgress& progress);

// Verifies every output once at `level`. The report holds one record per output, its
// path the output's final path. Any error ends the whole call without a report.
Result<OutputVerificationReport> verify_outputs(
    std::span<const FinishedOutput> fxt_outputs, std::span<const FinishedOutput> hst_outputs,
    std::span<const FinishedOutput> mt5_csv_outputs, const ConversionRequest& request,
    VerificationLevel level, const VerificationRunCounters& counters,
    std::chrono::steady_clock::time_point run_start, JobProgressSink& sink);

// ---------------------------------------------------------------------------
// JSON forms (keys in declaration order; absent values and non-finite floats as null)

JsonValue verification_issue_to_json(const VerificationIssue& issue);
JsonValue verified_header_to_json(const VerifiedHeader& header);
JsonValue output_verification_to_json(const OutputVerification& verification);
JsonValue output_verification_report_to_json(const OutputVerificationReport& report);
// The report file's text: pretty JSON with two-space indentation and one final line feed.
std::string output_verification_report_text(const OutputVerificationReport& report);

}  // namespace mirok::core
