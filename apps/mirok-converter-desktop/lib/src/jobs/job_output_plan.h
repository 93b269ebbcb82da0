// Every path a conversion job will read or write, computed from the stored job alone
// before it starts, so that start_job can claim them against other running tasks. Path
// arithmetic only: the claim must be possible before the output directory exists.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/job_settings.h"
#include "mirok/desktop/job_manager.h"
#include "mirok/desktop/resource_claims.h"
#include "mirok/jobs/job_record.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {

// The FXT segment files of one timeframe under the "split" overflow policy, whose number
// is open until the run ends: every file of `directory` whose name begins with `prefix`
// ("{symbol}{minutes}_0.seg-").
struct FxtSegmentPrefix {
  std::filesystem::path directory;
  std::string prefix;

  friend bool operator==(const FxtSegmentPrefix&, const FxtSegmentPrefix&) = default;
};

struct JobOutputPlan {
  // The input file and the Profile file, as stored.
  std::vector<std::filesystem::path> inputs;
  // The final outputs in the run's planning order: HST files, MT5 tick CSV, MT5 M1 CSV,
  // conversion report, verification report, FXT segment manifest, reject file, single
  // FXT files.
  std::vector<std::filesystem::path> outputs;
  // The job work directory: absolute output directory / ".mirok-jobs" / job id. It
  // covers the work files, checkpoints and the failed-verification summary.
  std::vector<std::filesystem::path> workAreas;
  // One per FXT timeframe under "split", else none.
  std::vector<FxtSegmentPrefix> segmentPrefixes;

  friend bool operator==(const JobOutputPlan&, const JobOutputPlan&) = default;
};

// The plan of a job whose settings were read and validated. The output directory is
// made absolute against the current directory (kept as stored when that cannot be
// read), never canonicalised; a stored reject path is taken exactly as written.
JobOutputPlan compute_job_output_plan(const jobs::JobRecord& job,
                                      const core::JobExecutionSettings& settings);
// The same from the request a start already built for the job (any start mode: the
// mode changes no name).
JobOutputPlan compute_job_output_plan(const jobs::JobRecord& job,
                                      const core::JobExecutionSettings& settings,
                                      const JobConversion& conversion);

// Reads the job (JobStore error, "job not found: {}" included), its stored settings
// (Json error) and validates them (the settings check's error unchanged), then plans.
JobManagerResult<JobOutputPlan> plan_job_outputs(const jobs::JobStore& store,
                                                 std::string_view job_id);
// The plan of a start, from the request it built.
JobOutputPlan plan_job_outputs(const PreparedJobStart& start);

// The claims of a plan, in this order: inputs as input files, outputs as output files,
// work areas as output trees, segment prefixes as output name prefixes.
std::vector<ClaimedPath> job_claim_paths(JobOutputPlan plan);

}  // namespace mirok::desktop
