// The report files a production run writes beside its conversion report: the FXT
// segment manifest, the output verification report (both published with the outputs)
// and the failed-verification summary left in the job work area. Also the last
// consistency checks that pair finished outputs with their verification records and
// prove that the FXT segments cover every valid tick.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "mirok/core/conversion_report.h"
#include "mirok/core/conversion_request.h"
#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "production_writers/finished_output.h"
#include "production_writers/fxt_writer.h"
#include "verification/output_verification.h"
#include "work_area/work_file.h"

namespace mirok::core {

inline constexpr std::uint32_t kFxtSegmentManifestSchemaVersion = 1;
inline constexpr std::string_view kFxtSegmentManifestContract = "phase2-fxt-segments-v1";

// One FXT file of the run: timeframe, segment index, published path, size, counts, tick
// times and the run-wide valid tick indexes it holds.
using FxtSegmentManifestEntry = FxtSegmentSummary;

struct FxtSegmentManifest {
  std::string symbol;
  FxtOverflowPolicy overflow_policy = FxtOverflowPolicy::Single;
  std::uint64_t per_file_limit_bytes = 0;  // the request's FXT limit
  std::uint64_t total_valid_ticks = 0;
  // By timeframe minutes, then segment index.
  std::vector<FxtSegmentManifestEntry> segments;

  friend bool operator==(const FxtSegmentManifest&, const FxtSegmentManifest&) = default;
};

// The manifest as JSON; the Json error "path contains invalid UTF-8 characters" for a
// segment path that is not UTF-8.
Result<JsonValue> fxt_segment_manifest_to_json(const FxtSegmentManifest& manifest);

// The verification bundle as JSON, with the same path rule.
Result<JsonValue> verification_bundle_to_json(const OutputVerificationReport& report);

// Each writes the record into a new work file `work_path` (parents created), one line
// feed after the closing brace, syncs and closes it; the result is what the staged
// commit publishes under `published_path`. Errors: `create_work_file`'s; Json for a
// path that is not UTF-8 or a failed write of the text; Io naming the work path for
// the final line feed; `close_work_file`'s.
Result<ClosedWorkFile> write_fxt_segment_manifest(const FxtSegmentManifest& manifest,
                                                  const std::filesystem::path& published_path,
                                                  const std::filesystem::path& work_path);
Result<ClosedWorkFile> write_output_verification_report(const OutputVerificationReport& report,
                                                        const std::filesystem::path& published_path,
                                                        const std::filesystem::path& work_path);

// Writes the bundle to `file_path` (replacing an earlier summary, creating no folder)
// and flushes it to disk. Io naming the file for create, line feed and flush; Json for
// the text and its write.
Status write_failed_verification_summary(const OutputVerificationReport& report,
                                         const std::filesystem::path& file_path);

// The first record of `report` whose path equals `path` component by component;
// `Verification` "missing verification result for output" naming `path` when none.
Result<const OutputVerification*> find_verification_result(const OutputVerificationReport& report,
                                                           const std::filesystem::path& path);

// One report element per output, FXT outputs first, then HST, then MT5 (unsorted),
// each with its verification record's result and, when `strict`, its SHA-256
// (`Verification` "verification completed without required SHA-256" when missing).
Result<std::vector<ConversionOutputReport>> collect_verification_results(
    std::span<const FinishedOutput> fxt_outputs, std::span<const FinishedOutput> hst_outputs,
    std::span<const FinishedOutput> mt5_outputs, const OutputVerificationReport& report,
    bool strict);

// Builds the manifest from the finished FXT segments and checks that each requested FXT
// timeframe's segments cover valid ticks 1..=valid_ticks contiguously and in time
// order. Every failure is `Resume`.
Result<FxtSegmentManifest> check_fxt_segment_manifest(const ConversionRequest& request,
                                                      FxtOverflowPolicy overflow_policy,
                                                      std::span<const FinishedOutput> fxt_outputs,
                                                      std::uint64_t valid_ticks);

}  // namespace mirok::core
