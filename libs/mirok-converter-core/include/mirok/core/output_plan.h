// Where every output of a conversion run goes: the output folders, the final and work
// names, the pre-write checks, the writers of a fresh run, the hidden job work area and
// the input header check that runs before every run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirok/core/compiled_profile.h"
#include "mirok/core/conversion_request.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/csv_record_reader.h"
#include "mirok/core/error.h"
#include "mirok/core/fxt_writer.h"
#include "mirok/core/hst_writer.h"
#include "mirok/core/minute_bars.h"
#include "mirok/core/mt5_csv.h"
#include "mirok/core/reject_writer.h"

namespace mirok::core {

struct OutputVerification;

// ---------------------------------------------------------------------------
// Names

// The folder inside the output directory that holds one work directory per job; the
// leading dot hides it.
inline constexpr std::string_view kJobsRootName = ".mirok-jobs";

// Sub-folders of the categorized layout. "报告" (reports) also receives the default
// reject file.
inline constexpr std::string_view kFxtDirName = "FXT";
inline constexpr std::string_view kHstDirName = "HST";
inline constexpr std::string_view kMt5TickDirName = "MT5 Tick";
inline constexpr std::string_view kMt5M1DirName = "MT5 M1";
inline constexpr std::string_view kReportsDirName = "\xE6\x8A\xA5\xE5\x91\x8A";

// Work files of the reports inside the job work directory.
inline constexpr std::string_view kConversionReportWorkName = "conversion-report.work";
inline constexpr std::string_view kOutputVerificationWorkName = "output-verification.work";
inline constexpr std::string_view kFxtSegmentsManifestWorkName = "fxt-segments-manifest.work";
// Written after a failed verification; never published.
inline constexpr std::string_view kFailedVerificationSummaryName =
    "output-verification.failed.json";

// "{symbol}-conversion-report.json", "{symbol}-output-verification.json",
// "{symbol}-fxt-segments.json".
std::string conversion_report_final_name(std::string_view symbol);
std::string output_verification_final_name(std::string_view symbol);
std::string fxt_segments_manifest_final_name(std::string_view symbol);

// ---------------------------------------------------------------------------
// Output folders

struct OutputDirectories {
  std::filesystem::path fxt_dir;
  std::filesystem::path hst_dir;
  std::filesystem::path mt5_tick_dir;
  std::filesystem::path mt5_m1_dir;
  std::filesystem::path reports_dir;
  friend bool operator==(const OutputDirectories&, const OutputDirectories&) = default;
};

// All five are `output_dir` itself, or with `categorized_output` its sub-folders "FXT",
// "HST", "MT5 Tick", "MT5 M1" and "报告". Path arithmetic only.
OutputDirectories output_directories(const std::filesystem::path& output_dir,
                                     bool categorized_output);

// Creates (with parents) only the folders that receive an output of `request`, each
// once; `Io` naming the first folder that cannot be created.
Status create_output_directories(const OutputDirectories& dirs, const ConversionRequest& request);

// `reports_dir` joined with "{symbol}-rejects.csv".
std::filesystem::path default_reject_path(const std::filesystem::path& reports_dir,
                                          const ConversionRequest& request);
// The request's reject path when given, else the default one.
std::filesystem::path resolved_reject_path(const OutputDirectories& dirs,
                                           const ConversionRequest& request);

// ---------------------------------------------------------------------------
// Pre-write checks

// The final paths a fresh run will publish, in planning order: HST files, MT5 tick CSV,
// MT5 M1 CSV, conversion report, verification report, FXT manifest (with FXT output),
// reject file (under "skip"), then the single FXT files (not under "split", whose
// segment count is open until the run ends).
std::vector<std::filesystem::path> planned_final_outputs(const ConversionRequest& request,
                                                         const ConversionJobOptions& options,
                                                         const OutputDirectories& dirs,
                                                         const std::filesystem::path& reject_path);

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

// `output_dir` joined with ".mirok-jobs", and that joined with `job_id`.
std::filesystem::path jobs_root_path(const std::filesystem::path& output_dir);
std::filesystem::path job_work_dir_path(const std::filesystem::path& output_dir,
                                        std::string_view job_id);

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
