// Where every output of a conversion run goes, as callers see it before the run: the
// output folders, the final names, the final paths a fresh run will publish and the
// hidden job work area. Path arithmetic only; nothing here touches the disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/conversion_request.h"

namespace mirok::core {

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

// "{symbol}-conversion-report.json", "{symbol}-output-verification.json",
// "{symbol}-fxt-segments.json".
std::string conversion_report_final_name(std::string_view symbol);
std::string output_verification_final_name(std::string_view symbol);
std::string fxt_segments_manifest_final_name(std::string_view symbol);

// The start of every FXT segment file name of one timeframe under the "split" overflow
// policy, whose segment count is open until the run ends: "{symbol}{minutes}_0.seg-".
std::string fxt_segment_name_prefix(std::string_view symbol, Timeframe timeframe);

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
// "HST", "MT5 Tick", "MT5 M1" and "报告".
OutputDirectories output_directories(const std::filesystem::path& output_dir,
                                     bool categorized_output);

// `reports_dir` joined with "{symbol}-rejects.csv".
std::filesystem::path default_reject_path(const std::filesystem::path& reports_dir,
                                          const ConversionRequest& request);
// The request's reject path when given, else the default one.
std::filesystem::path resolved_reject_path(const OutputDirectories& dirs,
                                           const ConversionRequest& request);

// ---------------------------------------------------------------------------
// Final outputs

// The final paths a fresh run will publish, in planning order: HST files, MT5 tick CSV,
// MT5 M1 CSV, conversion report, verification report, FXT manifest (with FXT output),
// reject file (under "skip"), then the single FXT files (not under "split", whose
// segment count is open until the run ends).
std::vector<std::filesystem::path> planned_final_outputs(const ConversionRequest& request,
                                                         const ConversionJobOptions& options,
                                                         const OutputDirectories& dirs,
                                                         const std::filesystem::path& reject_path);

// ---------------------------------------------------------------------------
// Job work area

// `output_dir` joined with ".mirok-jobs", and that joined with `job_id`.
std::filesystem::path jobs_root_path(const std::filesystem::path& output_dir);
std::filesystem::path job_work_dir_path(const std::filesystem::path& output_dir,
                                        std::string_view job_id);

}  // namespace mirok::core
