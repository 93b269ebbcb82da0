// The `create_job` command: checks a new-job request against its input file, CSV
// Profile and symbol specification, runs a numeric preflight on a sample under the job's
// error policy and stores the job as "queued".
#pragma once

#include <string>
#include <string_view>

#include "mirok/core/conversion_request.h"
#include "mirok/desktop/job_manager.h"
#include "mirok/jobs/job_record.h"

namespace mirok::desktop {

// "{symbol}-{Unix milliseconds now}" (0 for a clock before 1970).
std::string generate_job_id(std::string_view symbol);

// Checks the request (file name, Profile, market contract, symbol specification, FXT
// header, settings, numeric gate), then stores it as a queued job with its FXT header
// always set. The first failure is answered and nothing is stored.
JobManagerResult<jobs::JobRecord> create_job_from_request(const JobManager& manager,
                                                          core::CreateJobRequest request);

}  // namespace mirok::desktop
