// The `create_job` command: checks a new-job request against its input file, CSV
// Profile and symbol specification, runs a numeric preflight on a sample under the job's
// error policy and stores the job as "queued".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mirok/core/conversion_request.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/job_settings.h"
#include "mirok/core/profile_preflight.h"
#include "mirok/desktop/job_manager.h"
#include "mirok/jobs/job_record.h"

namespace mirok::desktop {

// Runs the Profile on a sample of the input at the job's digits. Numeric issues fail
// the gate under "stop"; under "skip" only when the sample covered the whole input and
// none of its rows was valid (core::check_numeric_preflight, whose texts and sample
// bounds sit beside it). The failure is `Converter` with an `Argument` error.
JobManagerStatus numeric_preflight_gate(const core::CsvProfile& profile,
                                        const std::filesystem::path& input, std::uint32_t digits,
                                        std::uint64_t sample_bytes, core::ErrorPolicy policy);

// "{symbol}-{Unix milliseconds now}" (0 for a clock before 1970).
std::string generate_job_id(std::string_view symbol);

// Checks the request (file name, Profile, market contract, symbol specification, FXT
// header, settings, numeric gate), then stores it as a queued job with its FXT header
// always set. The first failure is answered and nothing is stored.
JobManagerResult<jobs::JobRecord> create_job_from_request(const JobManager& manager,
                                                          core::CreateJobRequest request);

}  // namespace mirok::desktop
