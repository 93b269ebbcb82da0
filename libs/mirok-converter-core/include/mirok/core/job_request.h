// The run a stored conversion job asks for: its ConversionRequest, ConversionJobOptions
// and verification level, built from the job's columns and its execution settings. The
// desktop's conversion worker, its start check and the command-line driver share it.
#pragma once

#include <cstdint>
#include <string_view>

#include "mirok/core/conversion_request.h"
#include "mirok/core/fxt_header.h"
#include "mirok/core/job_settings.h"
#include "mirok/core/verification_level.h"

namespace mirok::core {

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
