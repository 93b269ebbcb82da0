// Assembling and writing the conversion report at the end of a run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirok/core/checkpoint_cadence.h"
#include "mirok/core/conversion_report.h"
#include "work_area/work_file.h"

namespace mirok::core {

// The checkpoint block of the report from the run's cadence as it stood at the end.
CheckpointPerformance checkpoint_performance(const CheckpointCadence& cadence) noexcept;

// What the run hands over to assemble its report, beside the request and the options.
struct ConversionReportInputs {
  std::string job_id;                          // resolved job id
  std::string request_fingerprint;             // lower-case hex
  std::uint64_t resumed_from_valid_ticks = 0;  // checkpoint's validTicks; 0 when fresh
  std::uint64_t checkpoints_written = 0;       // from the state after the final checkpoint
  std::uint64_t started_unix_millis = 0;
  std::uint64_t finished_unix_millis = 0;
  std::uint64_t duration_millis = 0;
  std::uint64_t setup_millis = 0;
  std::uint64_t conversion_millis = 0;
  std::uint64_t writer_finalize_millis = 0;
  std::uint64_t verification_millis = 0;
  std::uint64_t pre_publish_millis = 0;
  StoragePlan execution_plan;           // from the storage probe
  CheckpointCadence cadence;            // the run's cadence as it stands at the end
  InputIdentity input_identity;         // computed at the start of this run
  std::uint64_t parsed_bytes_read = 0;  // next input byte after the last record
  std::uint64_t data_start_offset = 0;  // first data byte after BOM and header
  bool input_fully_consumed = false;    // false when stopped at maxTicks
  std::string profile_id;
  std::string profile_encoding;  // canonical name of the resolved encoding
  std::string profile_sha256;
  std::uint64_t valid_ticks = 0;   // state after the final checkpoint
  std::uint64_t skipped_rows = 0;  // likewise
  std::optional<std::int64_t> first_tick_epoch_millis;
  std::optional<std::int64_t> last_tick_epoch_millis;
  std::optional<std::filesystem::path> reject_file;       // final path of the reject output
  std::optional<std::filesystem::path> segment_manifest;  // final path, with FXT output only
  std::filesystem::path verification_report;              // final path
  VerificationLevel verification_level = VerificationLevel::Standard;  // effective level
  bool output_verification_passed = false;                             // the bundle's `passed`
  std::uint64_t verified_output_count = 0;  // the bundle's `totalOutputs`
  PreflightEstimate preflight;
  std::vector<ConversionOutputReport> outputs;  // any order; sorted by the builder
};

// Copies the request's and the options' values and `inputs` into a report, derives the
// checkpoint block and the throughput, and sorts the outputs.
ConversionReport build_conversion_report(const ConversionRequest& request,
                                         const ConversionJobOptions& options,
                                         ConversionReportInputs inputs);

// Writes the report into a new work file `work_path` (parents created), with one line
// feed after the closing brace, syncs and closes it. The closed work file is what the
// staged commit publishes under `published_path`.
Result<ClosedWorkFile> write_conversion_report(const ConversionReport& report,
                                               const std::filesystem::path& published_path,
                                               const std::filesystem::path& work_path);

}  // namespace mirok::core
