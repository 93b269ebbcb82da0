// The conversion report: the record of one successful production run. What the run was
// asked to do, what it did (counters, every output with its verification result) and
// how it went (timings, throughput, execution plan, checkpoint cadence). Written once
// into a work file of the job work area and published with the outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/checkpoint_cadence.h"
#include "mirok/core/conversion_estimate.h"
#include "mirok/core/conversion_request.h"
#include "mirok/core/error.h"
#include "mirok/core/fxt_header.h"
#include "mirok/core/input_identity.h"
#include "mirok/core/json.h"
#include "mirok/core/storage_plan.h"
#include "mirok/core/timeframe.h"
#include "mirok/core/verification_level.h"

namespace mirok::core {

inline constexpr std::uint32_t kConversionReportSchemaVersion = 7;
inline constexpr std::string_view kConversionReportContract = "phase6-production-v1";
inline constexpr std::string_view kConversionReportEngine = "mirok-converter-core";
inline constexpr std::string_view kConversionReportEngineVersion = "0.11.9";
inline constexpr std::string_view kConversionReportStatus = "success";
inline constexpr std::string_view kConversionReportParser = "parallel-compiled-profile-v1";

// One published output of the run with its verification result.
struct ConversionOutputReport {
  OutputFormat format = OutputFormat::Fxt;
  Timeframe timeframe = Timeframe::M1;         // M1 for both MT5 CSV files
  std::optional<std::uint32_t> segment_index;  // FXT only, from 1
  std::filesystem::path path;                  // published path
  std::uint64_t bytes = 0;
  std::uint64_t record_count = 0;  // ticks (FXT, MT5 tick CSV) or bars (HST, MT5 M1 CSV)
  std::uint64_t bar_count = 0;     // 0 for the MT5 tick CSV
  std::optional<std::int64_t> first_tick_epoch_millis;  // none for HST
  std::optional<std::int64_t> last_tick_epoch_millis;
  std::optional<std::uint64_t> first_valid_tick_index;  // FXT only, run-wide from 1
  std::optional<std::uint64_t> last_valid_tick_index;
  std::optional<std::string> sha256;  // only at the strict level
  bool verification_passed = false;
  std::uint64_t verification_error_count = 0;
  std::uint64_t verification_warning_count = 0;

  friend bool operator==(const ConversionOutputReport&, const ConversionOutputReport&) = default;
};

// The run's checkpoint cadence as it stood at the end.
struct CheckpointPerformance {
  CheckpointProfile profile = CheckpointProfile::Safety;
  std::uint64_t effective_record_interval = 0;
  std::uint64_t byte_interval = 0;
  std::uint64_t maximum_interval_millis = 0;
  // Periodic checkpoints of this attempt only; the first and the final one not counted.
  std::uint64_t total_pause_millis = 0;
  std::uint64_t maximum_pause_millis = 0;

  friend bool operator==(const CheckpointPerformance&, const CheckpointPerformance&) = default;
};

struct ConversionPerformance {
  StoragePlan execution_plan;
  CheckpointPerformance checkpoint;
  std::uint64_t setup_millis = 0;            // entry of the run to the conversion phase
  std::uint64_t conversion_millis = 0;       // conversion phase to the end of the input loop
  std::uint64_t writer_finalize_millis = 0;  // end of the loop to the final checkpoint
  std::uint64_t verification_millis = 0;
  std::uint64_t pre_publish_millis = 0;  // conversion phase to the assembly of the report
  double valid_ticks_per_second = 0.0;
  double parsed_mib_per_second = 0.0;

  friend bool operator==(const ConversionPerformance&, const ConversionPerformance&) = default;
};

// Throughput of the conversion phase: ticks and parsed MiB (past the data start) per
// second of `conversion_millis`; both 0.0 when the phase took under a millisecond.
struct ConversionThroughput {
  double valid_ticks_per_second = 0.0;
  double parsed_mib_per_second = 0.0;
};
ConversionThroughput conversion_throughput(std::uint64_t valid_ticks,
                                           std::uint64_t parsed_bytes_read,
                                           std::uint64_t data_start_offset,
                                           std::uint64_t conversion_millis) noexcept;

// The report record; the fixed members (schema version, contract, engine, engine
// version, status, parser) are written by the writer and not held here.
struct ConversionReport {
  std::string job_id;
  std::string request_fingerprint;
  bool resumed = false;
  std::uint64_t resumed_from_valid_ticks = 0;  // 0 for a fresh run
  std::uint64_t checkpoints_written = 0;       // final checkpoint included
  std::uint64_t started_unix_millis = 0;
  std::uint64_t finished_unix_millis = 0;
  std::uint64_t duration_millis = 0;
  ConversionPerformance performance;
  InputIdentity input_identity;
  std::uint64_t parsed_bytes_read = 0;
  bool input_fully_consumed = false;
  std::filesystem::path profile;  // as the request gives it
  std::string profile_id;
  std::string profile_encoding;  // canonical encoding name
  std::string profile_sha256;
  std::string symbol;
  std::string currency;
  std::uint32_t digits = 0;
  FxtHeaderProperties fxt_header;
  FxtSpreadSettings fxt_spread;
  ErrorPolicy error_policy = ErrorPolicy::Stop;
  FxtOverflowPolicy fxt_overflow_policy = FxtOverflowPolicy::Single;
  bool categorized_output = false;
  std::uint64_t valid_ticks = 0;   // for the job, earlier attempts included
  std::uint64_t skipped_rows = 0;  // likewise
  std::optional<std::int64_t> first_tick_epoch_millis;
  std::optional<std::int64_t> last_tick_epoch_millis;
  std::optional<std::filesystem::path> reject_file;       // none when no row was rejected
  std::optional<std::filesystem::path> segment_manifest;  // none without FXT output
  std::filesystem::path verification_report;
  VerificationLevel verification_level = VerificationLevel::Standard;  // effective
  bool output_verification_passed = false;
  std::uint64_t verified_output_count = 0;
  PreflightEstimate preflight;
  std::vector<ConversionOutputReport> outputs;  // in report order
  // What went wrong after the outputs and this report were published (the job's work
  // area left behind). Handed to the caller only, never written to the report file.
  std::vector<std::string> warnings;

  friend bool operator==(const ConversionReport&, const ConversionReport&) = default;
};

// Stable sort by format name (byte order), timeframe minutes, then segment index (none
// first).
void sort_conversion_outputs(std::vector<ConversionOutputReport>& outputs);

// The report as JSON (members in the file's order). Fails only with the Json error
// "path contains invalid UTF-8 characters".
Result<JsonValue> conversion_report_to_json(const ConversionReport& report);

}  // namespace mirok::core
