// The check a job's start runs before the job is admitted: the opening stages of a
// production run in the same order and with the same messages, without touching the job
// work area and without writing any output.
#pragma once

#include <filesystem>
#include <string>

#include <mirok/core/conversion_estimate.h>
#include <mirok/core/conversion_request.h>
#include <mirok/core/error.h>
#include <mirok/core/input_identity.h>

namespace mirok::core {

struct PreparedConversionJob {
  std::string job_id;
  InputIdentity input_identity;
  std::string profile_sha256;        // lower-case hex
  std::filesystem::path output_dir;  // canonical
  std::filesystem::path reject_path;
  std::filesystem::path checkpoint_path;  // the job work directory's "checkpoint.json"
  PreflightEstimate estimate;
};

// Creates the output directory when it is missing and reads the input, the Profile and,
// on resume, the checkpoint files and the work files' lengths; nothing else on disk.
Result<PreparedConversionJob> prepare_conversion_job(const ConversionRequest& request,
                                                     const ConversionJobOptions& options);

}  // namespace mirok::core
