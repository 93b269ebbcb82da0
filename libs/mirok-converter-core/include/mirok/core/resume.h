// Checking that a stopped production run can be resumed, before it is started: the
// checkpoint must prove that it belongs to exactly the request being run now.
#pragma once

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/conversion_request.h"
#include "mirok/core/error.h"

namespace mirok::core {

// The stand-alone check before a resumed job starts: validates the request and the
// options, rebuilds the context as the run would and locates an acceptable checkpoint.
// Without one, a job whose outputs were all published (its own conversion report in
// place) passes as the run accepts it: the summary then names that report, with status
// "finalizing" and the report's counters. Reads files only. `Argument` "resume
// validation requires resume=true and restart=false" for other start modes.
Result<CheckpointSummary> validate_conversion_resume(const ConversionRequest& request,
                                                     const ConversionJobOptions& options);

}  // namespace mirok::core
