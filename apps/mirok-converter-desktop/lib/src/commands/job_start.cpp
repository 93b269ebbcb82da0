#include "mirok/desktop/job_start.h"

#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/csv_profile.h"
#include "mirok/core/job_settings.h"
#include "mirok/core/start_dry_run.h"
#include "mirok/desktop/conversion_worker.h"
#include "mirok/desktop/job_creation.h"
#include "mirok/desktop/job_output_plan.h"
#include "mirok/desktop/startup_recovery.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {

namespace {

bool restartable(jobs::JobStatus status) {
  return status == jobs::JobStatus::Failed || status == jobs::JobStatus::Cancelled ||
         status == jobs::JobStatus::Interrupted;
}

bool mode_allowed(const jobs::JobRecord& job, StartMode mode) {
  switch (mode) {
    case StartMode::Fresh:
      return job.status == jobs::JobStatus::Queued;
    case StartMode::Restart:
      return restartable(job.status);
    case StartMode::Resume:
      return job.resumable && restartable(job.status);
  }
  return false;
}

}  // namespace

std::string job_claim_label(std::string_view job_id) { return fmt::format(kJobClaimLabel, job_id); }

JobManagerStatus preflight_job_start(const JobManager& manager, std::string_view job_id,
                                     StartMode mode) {
  MIROK_TRY_ASSIGN(auto job, jobs::get_job_record(manager.store(), job_id));

  if (!mode_allowed(job, mode)) {
    return JobManagerError(JobManagerError::InvalidTransition{job.id, job.status, mode});
  }

  MIROK_TRY_ASSIGN(auto settings, core::job_execution_settings_from_stored_request(job.request));
  MIROK_TRY(core::validate_job_execution_settings(settings));

  MIROK_TRY_ASSIGN(auto profile, core::load_csv_profile(job.profile));

  MIROK_TRY(numeric_preflight_gate(profile, job.input, job.digits, settings.preflight_sample_bytes,
                                   settings.error_policy));

  const JobConversion conversion = build_conversion_request(job, settings, mode);
  MIROK_TRY(core::prepare_conversion_job(conversion.request, conversion.options));
  return {};
}

core::Expected<jobs::JobRecord, std::string> start_job(const JobManager& manager,
                                                       const ResourceClaims& claims,
                                                       std::string_view job_id, StartMode mode,
                                                       std::shared_ptr<JobNotificationShell> shell,
                                                       JobEventChannel on_event) {
  auto job = jobs::get_job_record(manager.store(), job_id);
  if (!job) return job.error().message();

  auto plan = plan_job_outputs(manager.store(), job->id);
  if (!plan) return plan.error().message();

  auto claim =
      claim_task_resources(claims, job_claim_label(job->id), job_claim_paths(std::move(*plan)));
  if (!claim) return std::move(claim).error();

  if (auto checked = preflight_job_start(manager, job->id, mode); !checked) {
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
    return manager.start_job_run(job->id, mode, std::move(callback));
  }();
  if (!started) {
    release_claim_slot(*slot);
    return started.error().message();
  }
  return std::move(started).value();
}

}  // namespace mirok::desktop
