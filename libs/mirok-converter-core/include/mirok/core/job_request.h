// A conversion job's request: the rules a new job must pass before it is stored, and
// the run a stored job asks for (its ConversionRequest, ConversionJobOptions and
// verification level, built from the job's columns and its execution settings). The
// desktop's job creation, its conversion worker, its start check and the command-line
// driver share it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "mirok/core/conversion_request.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/error.h"
#include "mirok/core/fxt_header.h"
#include "mirok/core/job_settings.h"
#include "mirok/core/profile_preflight.h"
#include "mirok/core/verification_level.h"

namespace mirok::core {

// The issue codes of a preflight that the numeric gate looks at; all others pass.
inline constexpr std::string_view kNumericPreflightIssueCodes[] = {
    kBadPriceIssue, kBadVolumeIssue, kPricePrecisionIssue, kVolumeFractionalIssue};

// The policy part of the gate's message.
inline constexpr std::string_view kGateStopPolicyText =
    "the task is configured to stop on the first invalid row";
inline constexpr std::string_view kGateSkipPolicyText = "the complete input contains no valid rows";
// Policy part, then the "code=count" summary.
inline constexpr std::string_view kNumericPreflightFailedText =
    "CSV numeric preflight failed ({}): {}. Fractional Volume is not representable by integer "
    "MT4/HST volume fields; prices may only exceed configured digits with trailing zeroes";

// The sample bounds of the creation and start checks besides the settings' sample size.
inline constexpr std::uint64_t kGateMaxRows = 100000;
inline constexpr std::uint64_t kGateMaxIssueExamples = 8;

// Runs the Profile on a sample of the input at the job's digits. Numeric issues fail
// the gate under "stop"; under "skip" only when the sample covered the whole input and
// none of its rows was valid. The failure is an `Argument` error.
Status check_numeric_preflight(const CsvProfile& profile, const std::filesystem::path& input,
                               std::uint32_t digits, std::uint64_t sample_bytes,
                               ErrorPolicy policy);

// Checks a new job's request in this order, answering the first broken rule: the
// contract its input's file name denotes, the CSV Profile, the market contract of a
// sample, the symbol spec (compared even when the settings bring a header),
// the execution settings, repeated timeframes, the numeric gate. On success, the
// settings the job stores: the request's, with the FXT header always set (the
// settings' own, else the symbol spec's, else the defaults). Errors are `Argument`
// errors except those of loading the Profile or the symbol spec and of the FXT header
// and spread checks, which come unchanged.
Result<JobExecutionSettings> validate_create_job_request(const CreateJobRequest& request);

struct JobConversion {
  ConversionRequest request;
  ConversionJobOptions options;
  VerificationLevel level = VerificationLevel::Standard;
};

// The FXT header of a job whose settings carry none: the defaults of no particular
// asset class, `tickSize` 10^-digits and `marginCurrency` the job's currency.
FxtHeaderProperties default_fxt_header_properties(std::string_view currency, std::uint32_t digits);

// `job` holds the job's stored columns and its settings. The request gets a new, unset
// cancel flag (callers that cancel the run replace it with their own), the options the
// job id, the start mode and no fault. The FXT limit is exempt exactly under the
// "single" overflow policy. Cannot fail; validation is the run's.
JobConversion conversion_for_job(std::string_view job_id, const CreateJobRequest& job, bool resume,
                                 bool restart);

}  // namespace mirok::core
