/*
 * Derives from a job record and its settings the paths a conversion will touch, then turns them
 * into claims. The names come from the same kind of request the run receives, so the plan and the
 * run agree on them. Both ways of planning, from a stored job id or from a prepared start, end in
 * the compute_job_output_plan that takes a JobConversion, and job_claim_paths consumes its result.
 */
#include "jobs/job_output_plan.h"

#include <system_error>
#include <utility>

#include "mirok/core/conversion_request.h"
#include "mirok/core/output_plan.h"
#include "mirok/desktop/conversion_worker.h"

namespace mirok::desktop {

namespace fs = std::filesystem;

namespace {

// The same rule as the collision key: absolute, not canonical, not created.
fs::path absolute_output_dir(const fs::path& stored) {
  // The join is purely textual: "../out" under /data/a becomes /data/a/../out, with no folder
  // looked up.
  if (stored.is_absolute()) return stored;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return stored;
  return cwd / stored;
}

}  // namespace

JobOutputPlan compute_job_output_plan(const jobs::JobRecord& job,
                                      const core::JobExecutionSettings& settings) {
  // The outputs are named from the request the run itself will get; the start mode
  // changes no name.
  return compute_job_output_plan(job, settings,
                                 build_conversion_request(job, settings, StartMode::Fresh));
}

JobOutputPlan compute_job_output_plan(const jobs::JobRecord& job,
                                      const core::JobExecutionSettings& settings,
                                      const JobConversion& conversion) {
  const fs::path output_dir = absolute_output_dir(job.output_dir);
  // Built from the absolute directory, as is the work area below, so that the claims do not depend
  // on a later change of the current directory.
  const core::OutputDirectories dirs =
      core::output_directories(output_dir, settings.categorized_output);
  const core::ConversionRequest& request = conversion.request;

  JobOutputPlan plan;
  plan.inputs = {job.input, job.profile};
  plan.outputs = core::planned_final_outputs(request, conversion.options, dirs,
                                             core::resolved_reject_path(dirs, request));
  plan.workAreas = {core::job_work_dir_path(output_dir, job.id)};
  // Other policies leave the prefix list empty. Under Split one prefix stands for however many
  // segment files a timeframe ends up with.
  if (conversion.options.fxt_overflow_policy == core::FxtOverflowPolicy::Split) {
    for (core::Timeframe timeframe : request.fxt_timeframes) {
      plan.segmentPrefixes.push_back(
          {dirs.fxt_dir, core::fxt_segment_name_prefix(request.symbol, timeframe)});
    }
  }
  return plan;
}

JobManagerResult<JobOutputPlan> plan_job_outputs(const jobs::JobStore& store,
                                                 std::string_view job_id) {
  // A failure to prepare the start is returned as it is, before any path is computed.
  MIROK_TRY_ASSIGN(PreparedJobStart start, prepare_job_start(store, job_id, StartMode::Fresh));
  return plan_job_outputs(start);
}

JobOutputPlan plan_job_outputs(const PreparedJobStart& start) {
  return compute_job_output_plan(start.job, start.settings, start.conversion);
}

// Takes the plan by value and moves its paths out; a caller that still needs the plan must pass a
// copy.
std::vector<ClaimedPath> job_claim_paths(JobOutputPlan plan) {
  std::vector<ClaimedPath> claims;
  claims.reserve(plan.inputs.size() + plan.outputs.size() + plan.workAreas.size() +
                 plan.segmentPrefixes.size());
  for (fs::path& input : plan.inputs) {
    // The flag separates paths that are read from those that are written: false for inputs, true
    // for the three groups below.
    claims.push_back({ClaimTarget::file(std::move(input)), false});
  }
  for (fs::path& output : plan.outputs) {
    claims.push_back({ClaimTarget::file(std::move(output)), true});
  }
  for (fs::path& work_area : plan.workAreas) {
    // Claimed as a tree because the files inside the work directory are not listed one by one in
    // the plan.
    claims.push_back({ClaimTarget::tree(std::move(work_area)), true});
  }
  for (FxtSegmentPrefix& segments : plan.segmentPrefixes) {
    claims.push_back(
        {ClaimTarget::name_prefix(std::move(segments.directory), std::move(segments.prefix)),
         true});
  }
  return claims;
}

}  // namespace mirok::desktop
