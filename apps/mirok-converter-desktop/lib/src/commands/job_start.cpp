#include "commands/job_start.h"

#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "jobs/job_output_plan.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/job_request.h"
#include "mirok/core/job_settings.h"
#include "mirok/core/start_dry_run.h"
#include "mirok/desktop/conversion_worker.h"
#include "mirok/desktop/startup_recovery.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {

std::string job_claim_label(std::string_view job_id) { return fmt::format(kJobClaimLabel, job_id); }

JobManagerStatus preflight_job_start(const PreparedJobStart& start) {
  const jobs::JobRecord& job = start.job;
  if (!job_start_mode_allowed(start.mode, job.status, job.resumable)) {
    return JobManagerError(JobManagerError::InvalidTransition{job.id, job.status, start.mode});
  }
  MIROK_TRY_ASSIGN(auto profile, core::load_csv_profile(job.profile));
  MIROK_TRY(core::check_numeric_preflight(profile, job.input, job.digits,
                                          start.settings.preflight_sample_bytes,
                                          start.settings.error_policy));
  MIROK_TRY(core::prepare_conversion_job(start.conversion.request, start.conversion.options));
  return {};
}

core::Expected<jobs::JobRecord, std::string> start_job(const JobManager& manager,
                                                       const ResourceClaims& claims,
                                                       std::string_view job_id, StartMode mode,
                                                       std::shared_ptr<JobNotificationShell> shell,
                                                       JobEventChannel on_event) {
  auto start = prepare_job_start(manager.store(), job_id, mode);
  if (!start) return start.error().message();

  // The outputs are named from the request the run itself will get.
  auto claim = claim_task_resources(claims, job_claim_label(start->job.id),
                                    job_claim_paths(plan_job_outputs(*start)));
  if (!claim) return std::move(claim).error();

  // Read again with the paths held: a run of this job that just ended gave them back
  // only after it stored its outcome, which the start must judge.
  auto claimed = jobs::get_job_record(manager.store(), start->job.id);
  if (!claimed) {
    claim->release();
    return claimed.error().message();
  }
  start->job = std::move(claimed).value();
  if (auto checked = preflight_job_start(*start); !checked) {
    claim->release();
    return checked.error().message();
  }

  auto slot = std::make_shared<ClaimSlot>(std::move(claim).value());
  JobNotificationCallback callback =
      make_job_notification_callback({std::move(shell), std::move(on_event), slot});

  JobManagerResult<jobs::JobRecord> started = [&] {
    // A recovery running meanwhile must not see the job between its admission and its
    // running mark.
    std::shared_lock gate(job_admission_gate());
    return manager.start_job_run(std::move(start).value(), std::move(callback));
  }();
  if (!started) {
    release_claim_slot(*slot);
    return started.error().message();
  }
  return std::move(started).value();
}

}  // namespace mirok::desktop
