// One conversion run from request to published outputs: validation, the job work area,
// the tick pipeline feeding every writer in input order, checkpoints, cancellation, and
// at the end of the input verification, reports and one staged commit.
#pragma once

#include <mirok/core/conversion_report.h>
#include <mirok/core/conversion_request.h>
#include <mirok/core/error.h>
#include <mirok/core/job_progress.h>
#include "mirok/core/verification_level.h"

namespace mirok::core {

// Runs one attempt of a conversion job on the calling thread and returns after the
// pipeline threads have ended. Success: the conversion report, which was also
// published as "{symbol}-conversion-report.json". Cancellation (the request's cancel
// flag) ends with `Cancelled` after a checkpoint of the exact stopping point; any other
// failure ends with its error and leaves the last checkpoint as the resumable state.
// `progress` is called synchronously on this thread; it may raise the cancel flag.
Result<ConversionReport> run_production(const ConversionRequest& request,
                                        const ConversionJobOptions& options,
                                        VerificationLevel level, JobProgressSink& progress);

}  // namespace mirok::core
