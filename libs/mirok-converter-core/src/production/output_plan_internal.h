// The run's side of the output plan: the work names in the job work area, the checks
// before anything is written, the writers of a fresh run, the job work area's safety
// check and the input header check that runs before every run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compiled_profile/compiled_profile.h"
#include "mirok/core/conversion_request.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/csv_record_reader.h"
#include "mirok/core/error.h"
#include "mirok/core/output_plan.h"
#include "production_writers/fxt_writer.h"
#include "production_writers/hst_writer.h"
#include "production_writers/minute_bars.h"
#include "production_writers/mt5_csv_writers.h"
#include "production_writers/reject_writer.h"

namespace mirok::core {

struct OutputVerification;

// ---------------------------------------------------------------------------
// Work names

// Work files of the reports inside the job work directory.
inline constexpr std::string_view kConversionReportWorkName = "conversion-report.work";
inline constexpr std::string_view kOutputVerificationWorkName = "output-verification.work";
inline constexpr std::string_view kFxtSegmentsManifestWorkName = "fxt-segments-manifest.work";
// Written after a failed verification; never published.
inline constexpr std::string_view kFailedVerificationSummaryName =
    "output-verification.failed.json";

// ---------------------------------------------------------------------------
// Output folders and pre-write checks

// Creates (with parents) only the folders that receive an output of `request`, each
// once; `Io` naming the first folder that cannot be created.
Status create_output_directories(const OutputDirectories& dirs, const ConversionRequest& request);

// The checks before a fresh or restarted run writes anything; changes nothing on disk.
// `Argument` for an output named twice, an output on the input or the Profile, a folder
// at an output path, a reject path that holds the input or an output, an output
// inside the jobs root, a reject file on another file system than the output directory
// (it could never be published by a rename) and FXT segment files of the other layout;
// `OutputExists` for an existing output without `overwrite`.
Status plan_final_outputs(const ConversionRequest& request, const ConversionJobOptions& options,
                          const OutputDirectories& dirs, const std::filesystem::path& reject_path);

// ---------------------------------------------------------------------------
// Writers of a run

// The run's writers, owned by the run's thread.
struct WriterSet {
  std::vector<FxtWriter> fxt;  // per FXT timeframe, in request order
  std::vector<HstWriter> hst;  // per HST timeframe, in request order
  // Present exactly when `hst` is not empty or `mt5_bar` exists.
  std::optional<SharedM1Builder> shared_m1;
  std::optional<Mt5TickCsvWriter> mt5_tick;
  std::optional<Mt5BarCsvWriter> mt5_bar;
  std::optional<RejectWriter> reject;  // opened at the first rejected row
};

// The FXT writer settings of a run, publishing into `dirs.fxt_dir`.
FxtWriterSettings fxt_writer_settings(const ConversionRequest& request,
                                      const ConversionJobOptions& options,
                                      const OutputDirectories& dirs,
                                      const std::filesystem::path& job_work_dir);
HstWriterSettings hst_writer_settings(const ConversionRequest& request,
                                      const OutputDirectories& dirs,
                                      const std::filesystem::path& job_work_dir);

// Opens every work file of a fresh run; the first failure drops what was built (the
// work files stay on disk).
Result<WriterSet> plan_conversion_outputs(const ConversionRequest& request,
                                          const ConversionJobOptions& options,
                                          const OutputDirectories& dirs,
                                          const std::filesystem::path& job_work_dir);

// ---------------------------------------------------------------------------
// Job work area

// `Argument` "unsafe job work path: {job work dir}" unless the job work directory lies
// strictly inside the jobs root with a last component other than "." or "..". On disk,
// neither the jobs root nor the job work directory may be a symbolic link, and where
// they exist their canonical forms must keep that nesting, so that removing the work
// area can never reach a folder elsewhere.
Status check_job_work_path(const std::filesystem::path& jobs_root,
                           const std::filesystem::path& job_work_dir);

// Hides the jobs root. On Linux its leading dot already does; never fails.
void hide_job_workspace(const std::filesystem::path& jobs_root) noexcept;

// ---------------------------------------------------------------------------
// Input header

struct InputHeader {
  ColumnIndexes columns;
  // Offset of the first data record: 3 after a UTF-8 BOM (else 0) plus the header
  // record with its line end.
  std::uint64_t data_start_byte = 0;
  friend bool operator==(const InputHeader&, const InputHeader&) = default;
};

inline constexpr std::size_t kInputHeaderRecordLimit = 1024 * 1024;

// Checks the input's BOM and header record against the Profile. Errors: `Io` naming the
// input, `Profile` "BOM mismatch: profile expects {}, input has {}", "CSV header is
// missing", the record reader's and resolve_header_columns' errors, `Overflow` "CSV
// header byte position".
Result<InputHeader> check_input_header(const std::filesystem::path& input,
                                       const CsvProfile& profile);

// ---------------------------------------------------------------------------
// Small helpers of the run

// The `raw` column of a reject row: the record's fields decoded (undecodable ones as
// "0x" + lower-case hex) and joined with the Profile's delimiter.
std::string reject_row_text(const CsvByteRecord& record, const CsvProfile& profile);

// The code and message columns: a `Data` error's own, else "unknown" and the display text.
std::pair<std::string, std::string> reject_code_and_message(const ConverterError& error);

// Without `strict`, nothing; with it, the SHA-256 that verification computed, or
// `Verification` "verification completed without required SHA-256" for the output.
Result<std::optional<std::string>> required_output_sha256(const OutputVerification& output,
                                                          bool strict);

}  // namespace mirok::core
