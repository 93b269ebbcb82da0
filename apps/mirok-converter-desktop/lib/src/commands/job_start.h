// The `start_job` command: plans the job's paths and claims them against the other
// running tasks, repeats the creation checks and a dry run of the production start, and
// hands the job to the job manager with a callback that delivers its notifications to
// the starting page. A start refused after its claim always gives the claim back.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "jobs/job_output_plan.h"
#include "mirok/core/result.h"
#include "mirok/desktop/job_manager.h"
#include "mirok/desktop/job_notification_delivery.h"
#include "mirok/desktop/resource_claims.h"
#include "mirok/jobs/job_record.h"

namespace mirok::desktop {

// The key under which a job's paths are claimed, with the job id.
inline constexpr std::string_view kJobClaimLabel = "转换任务 {}";
std::string job_claim_label(std::string_view job_id);

// The checks of a start before the job is admitted, in this order, on the job and
// settings the start loaded: the mode is judged against its status as the manager does,
// without the checkpoint check (InvalidTransition); the Profile is loaded; the numeric
// gate runs; the dry run of the production start (prepare_conversion_job) runs on the
// request the worker will get. Writes nothing except an output directory that the dry
// run creates.
JobManagerStatus preflight_job_start(const PreparedJobStart& start);

// The body of the `start_job` command. The job is read and its settings read and
// checked once (prepare_job_start); its paths are planned and claimed; its row is read
// again under the claim; the start checks run; the manager gets the prepared start.
// Answers the job as marked running, or the text of the first failure: the store's,
// the settings', the claim's, the start check's or the manager's. From the admission on
// the claim belongs to the job's notification callback, whose `terminal` notification
// releases it.
core::Expected<jobs::JobRecord, std::string> start_job(const JobManager& manager,
                                                       const ResourceClaims& claims,
                                                       std::string_view job_id, StartMode mode,
                                                       std::shared_ptr<JobNotificationShell> shell,
                                                       JobEventChannel on_event);

}  // namespace mirok::desktop
