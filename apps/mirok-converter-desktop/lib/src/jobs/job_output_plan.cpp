#include "mirok/desktop/job_output_plan.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/conversion_request.h"
#include "mirok/core/output_plan.h"
#include "mirok/core/timeframe.h"

namespace mirok::desktop {

namespace fs = std::filesystem;

namespace {

// The same rule as the collision key: absolute, not canonical, not created.
fs::path absolute_output_dir(const fs::path& stored) {
  if (stored.is_absolute()) return stored;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return stored;
  return cwd / stored;
}

}  // namespace

JobOutputPlan compute_job_output_plan(const jobs::JobRecord& job,
                                      const core::JobExecutionSettings& settings) {
  const fs::path output_dir = absolute_output_dir(job.output_dir);
  const core::OutputDirectories dirs =
      core::output_directories(output_dir, settings.categorized_output);

  // The run names its outputs from its request; only the members that decide names and
  // their selection matter here.
  core::ConversionRequest request;
  request.symbol = job.symbol;
  request.fxt_timeframes = job.fxt_timeframes;
  request.hst_timeframes = job.hst_timeframes;
  request.mt5_tick_csv = settings.mt5_tick_csv;
  request.mt5_bar_csv = settings.mt5_bar_csv;
  request.error_policy = settings.error_policy;
  request.reject_path = settings.reject_path;
  core::ConversionJobOptions options;
  options.categorized_output = settings.categorized_output;
  options.fxt_overflow_policy = settings.fxt_overflow_policy;

  JobOutputPlan plan;
  plan.inputs = {job.input, job.profile};
  plan.outputs = core::planned_final_outputs(request, options, dirs,
                                             core::resolved_reject_path(dirs, request));
  plan.workAreas = {core::job_work_dir_path(output_dir, job.id)};
  if (settings.fxt_overflow_policy == core::FxtOverflowPolicy::Split) {
    for (core::Timeframe timeframe : job.fxt_timeframes) {
      plan.segmentPrefixes.push_back(
          {dirs.fxt_dir,
           fmt::format("{}{}_0.seg-", job.symbol, core::timeframe_minutes(timeframe))});
    }
  }
  return plan;
}

JobManagerResult<JobOutputPlan> plan_job_outputs(const jobs::JobStore& store,
                                                 std::string_view job_id) {
  MIROK_TRY_ASSIGN(auto job, jobs::get_job_record(store, job_id));
  MIROK_TRY_ASSIGN(auto settings, core::job_execution_settings_from_stored_request(job.request));
  MIROK_TRY(core::validate_job_execution_settings(settings));
  return compute_job_output_plan(job, settings);
}

std::vector<ClaimedPath> job_claim_paths(JobOutputPlan plan) {
  std::vector<ClaimedPath> claims;
  claims.reserve(plan.inputs.size() + plan.outputs.size() + plan.workAreas.size() +
                 plan.segmentPrefixes.size());
  for (fs::path& input : plan.inputs) {
    claims.push_back({ClaimTarget::file(std::move(input)), false});
  }
  for (fs::path& output : plan.outputs) {
    claims.push_back({ClaimTarget::file(std::move(output)), true});
  }
  for (fs::path& work_area : plan.workAreas) {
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
