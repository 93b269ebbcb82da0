// Loading the newest checkpoint of a production run's work area, as the job manager
// shows it.
#pragma once

#include <filesystem>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/error.h"

namespace mirok::core {

// The summary of the current checkpoint of `work_dir`, else of the previous one;
// `Resume` "no usable checkpoint in {} (current: {}; previous: {})" when neither reads.
Result<CheckpointSummary> load_job_checkpoint(const std::filesystem::path& work_dir);

}  // namespace mirok::core
