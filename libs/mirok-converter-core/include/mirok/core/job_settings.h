// A conversion job's settings as the pages send them and the job store keeps them:
// the `create_job` request, its execution settings with their defaults, the lenient
// readers, the sorted writer and the settings check run at creation and every start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirok/core/conversion_request.h"
#include "mirok/core/error.h"
#include "mirok/core/fxt_header.h"
#include "mirok/core/json.h"
#include "mirok/core/timeframe.h"
#include "mirok/core/verification_level.h"

namespace mirok::core {

// Defaults of absent settings members.
inline constexpr std::uint64_t kDefaultFxtLimitBytes = 9007199254740991;  // 2^53 - 1
inline constexpr std::uint64_t kDefaultProgressEveryRecords = 100000;
inline constexpr std::uint64_t kDefaultCheckpointEveryRecords = 1000000;
inline constexpr std::uint64_t kDefaultPreflightSampleBytes = 4194304;  // 4 MiB
inline constexpr double kDefaultDiskSafetyRatio = 1.15;

// Everything about a conversion that is not a column of the job table. Every member
// has a default, so an empty JSON object reads as this record as constructed.
struct JobExecutionSettings {
  // None: the header derived from the job's currency and digits.
  std::optional<FxtHeaderProperties> fxt_header;
  FxtSpreadSettings fxt_spread;
  // The symbol specification the page took the header from, and its label; kept for
  // the pages only.
  std::optional<std::string> fxt_profile_id;
  std::optional<std::string> fxt_profile_label;
  bool fxt_customized = false;  // the user edited the header (pages only)
  ErrorPolicy error_policy = ErrorPolicy::Stop;
  std::optional<std::filesystem::path> reject_path;
  bool overwrite = false;
  FxtOverflowPolicy fxt_overflow_policy = FxtOverflowPolicy::Single;
  bool categorized_output = false;
  std::uint64_t fxt_limit_bytes = kDefaultFxtLimitBytes;
  std::optional<std::uint64_t> max_ticks;
  bool mt5_tick_csv = false;
  bool mt5_bar_csv = false;
  bool hash_outputs = false;
  VerificationLevel verification_level = VerificationLevel::Standard;
  std::uint64_t progress_every_records = kDefaultProgressEveryRecords;
  std::uint64_t checkpoint_every_records = kDefaultCheckpointEveryRecords;
  std::uint64_t preflight_sample_bytes = kDefaultPreflightSampleBytes;
  double disk_safety_ratio = kDefaultDiskSafetyRatio;

  friend bool operator==(const JobExecutionSettings&, const JobExecutionSettings&) = default;
};

// The argument `request` of the page command `create_job`.
struct CreateJobRequest {
  std::optional<std::string> id;  // none: create_job makes one
  std::filesystem::path input;
  std::filesystem::path profile;
  std::filesystem::path output_dir;
  std::string symbol;
  std::string currency;  // "USD" when absent
  std::uint32_t digits = 0;
  // Tested by create_job against the request, not kept.
  std::optional<std::filesystem::path> symbol_spec;
  std::vector<Timeframe> fxt_timeframes;
  std::vector<Timeframe> hst_timeframes;
  JobExecutionSettings settings;

  friend bool operator==(const CreateJobRequest&, const CreateJobRequest&) = default;
};

// ---------------------------------------------------------------------------
// Readers. Members in any order, unknown members skipped, a repeated member refused,
// absent members defaulted, null read as absent only where a member is optional;
// enumerations by exact name. Errors are the JSON layer's texts with the expecting
// texts "struct JobExecutionSettings", "struct CreateJobRequest",
// "struct FxtSpreadSettings" and "string or map" (enumerations).

JsonResult<FxtSpreadSettings> fxt_spread_settings_from_value(const JsonValue& value);

// The `settings` member of a CreateJobRequest as the page sent it.
JsonResult<JobExecutionSettings> job_execution_settings_from_request_value(const JsonValue& value);
// A job's stored request (the job record's requestJson). Same rules as above.
JsonResult<JobExecutionSettings> job_execution_settings_from_stored_request(const JsonValue& value);

// `input`, `profile`, `outputDir`, `symbol` and `digits` are required.
JsonResult<CreateJobRequest> create_job_request_from_value(const JsonValue& value);

// ---------------------------------------------------------------------------
// Writers

// "mode", "fixedPoints", "markupPoints" in this order (the fingerprint's form).
JsonValue fxt_spread_settings_to_json(const FxtSpreadSettings& settings);

// All 20 members, absent ones as null, with the members of every object (fxtHeader and
// fxtSpread included) sorted by key in byte order, as the job store keeps the value.
// Fails only with the `Json` error "path contains invalid UTF-8 characters" for a
// reject path that is not UTF-8.
Result<JsonValue> job_execution_settings_to_value(const JobExecutionSettings& settings);

// ---------------------------------------------------------------------------
// The first broken rule as an `Argument` error: the FXT header check (when a header is
// present), the spread values, the progress and checkpoint intervals, the FXT limit and
// the disk safety ratio. maxTicks, the sample size, the reject path, the booleans and
// the pages' bookkeeping are not looked at.
Status validate_job_execution_settings(const JobExecutionSettings& settings);

}  // namespace mirok::core
