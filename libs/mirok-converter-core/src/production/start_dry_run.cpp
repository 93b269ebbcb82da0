// The start check of a job: the run's opening stages, reading only.
#include "mirok/core/start_dry_run.h"

#include <variant>

#include "mirok/core/checkpoint_files.h"
#include "production/job_work_area.h"
#include "production/output_plan_internal.h"
#include "production/production_run_state.h"
#include "production/resume_internal.h"

namespace mirok::core {

// Runs the shared start stage with `dry_run` set, then checks what the chosen mode needs: a resume
// locates its checkpoint, while the other modes plan the final outputs. With both flags set,
// `resume` wins over `restart`.
Result<PreparedConversionJob> prepare_conversion_job(const ConversionRequest& request,
                                                     const ConversionJobOptions& options) {
  using namespace production_detail;
  MIROK_TRY_ASSIGN(PreparedStart start, prepare_start(request, options, /*dry_run=*/true));
  if (options.resume) {
    MIROK_TRY_ASSIGN(const ResumePoint point,
                     locate_resume_point(start.paths, resume_context_of(start, request, options)));
    // A job whose outputs were all published writes nothing more.
    if (const auto* accepted = std::get_if<AcceptedCheckpoint>(&point)) {
      // The accepted record's work bytes go into the check, so a resumed job is measured
      // differently from a fresh one.
      MIROK_TRY(check_conversion_disk_space(start.estimate, request,
                                            checkpoint_work_bytes(accepted->record)));
    }
  } else if (options.restart) {
    // A restart tolerates an existing work directory, which a fresh job refuses before planning
    // anything.
    MIROK_TRY(plan_final_outputs(request, options, start.dirs, start.reject_path));
  } else {
    MIROK_TRY(refuse_existing_work_dir(start));
    MIROK_TRY(plan_final_outputs(request, options, start.dirs, start.reject_path));
  }
  PreparedConversionJob prepared;
  // The fields are moved out only now, since the checks above still read `start`.
  prepared.job_id = std::move(start.job_id);
  prepared.input_identity = std::move(start.identity);
  prepared.profile_sha256 = std::move(start.profile_sha256);
  prepared.output_dir = std::move(start.output_dir);
  prepared.reject_path = std::move(start.reject_path);
  prepared.checkpoint_path = start.paths.current;
  prepared.estimate = start.estimate;
  return prepared;
}

}  // namespace mirok::core
