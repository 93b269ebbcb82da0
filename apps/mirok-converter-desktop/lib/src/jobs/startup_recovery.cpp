#include "mirok/desktop/startup_recovery.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/error.h"
#include "mirok/core/job_settings.h"
#include "mirok/core/platform.h"
#include "mirok/desktop/conversion_worker.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {

core::JsonValue recovery_candidate_to_json(const RecoveryCandidate& candidate) {
  core::JsonValue object = core::JsonValue::object();
  object.add("jobId", candidate.jobId);
  // The paths' own bytes: one that is not UTF-8 must fail the answer with the writer's
  // error, not reach the page with replacement characters.
  object.add("outputDir", core::path_to_json(candidate.outputDir));
  object.add("checkpointPath", core::path_to_json(candidate.checkpointPath));
  object.add("status", candidate.status);
  object.add("validTicks", candidate.validTicks);
  object.add("skippedRows", candidate.skippedRows);
  object.add("nextInputByte", candidate.nextInputByte);
  object.add("inputBytes", candidate.inputBytes);
  object.add("symbol", candidate.symbol);
  return object;
}

core::JsonValue recovery_report_to_json(const RecoveryReport& report) {
  core::JsonValue candidates = core::JsonValue::array();
  for (const RecoveryCandidate& candidate : report.candidates) {
    candidates.push(recovery_candidate_to_json(candidate));
  }
  core::JsonValue object = core::JsonValue::object();
  object.add("interruptedJobs", report.interruptedJobs);
  object.add("candidates", std::move(candidates));
  return object;
}

std::string serialize_recovery_report(const RecoveryReport& report) {
  return core::write_json(recovery_report_to_json(report), {core::JsonStyle::Compact, false});
}

std::shared_mutex& job_admission_gate() {
  static std::shared_mutex gate;
  return gate;
}

namespace {

// Leftover running rows become interrupted; the rows of jobs this process runs say
// "running" as well and are left alone. The gate keeps a job from being admitted
// between reading the registry and changing the rows.
JobManagerResult<std::uint64_t> interrupt_leftover_jobs(const JobManager& manager) {
  std::unique_lock gate(job_admission_gate());
  const std::vector<std::string> active = manager.active()->ids();
  MIROK_TRY_ASSIGN(auto interrupted, jobs::interrupt_running_jobs_except(manager.store(), active));
  return interrupted;
}

RecoveryCandidate candidate_of(const jobs::JobRecord& job, const core::CheckpointSummary& summary) {
  RecoveryCandidate candidate;
  candidate.jobId = job.id;
  candidate.outputDir = job.output_dir;
  candidate.checkpointPath = summary.checkpoint_path;
  candidate.status = summary.status;
  candidate.validTicks = summary.valid_ticks;
  candidate.skippedRows = summary.skipped_rows;
  candidate.nextInputByte = summary.next_input_byte;
  candidate.inputBytes = summary.input_bytes;
  candidate.symbol = job.symbol;
  return candidate;
}

// The stored text of the checkpoint path when it names the file that passed, so that
// a job found as it was left is not written again.
std::filesystem::path stored_form_of(const jobs::JobRecord& job,
                                     const std::filesystem::path& passed) {
  if (job.checkpoint_path && core::platform::paths_equal(*job.checkpoint_path, passed)) {
    return *job.checkpoint_path;
  }
  return passed;
}

}  // namespace

JobManagerResult<RecoveryReport> recover_jobs_at_startup(const JobManager& manager) {
  const jobs::JobStore& store = manager.store();
  RecoveryReport report;

  MIROK_TRY_ASSIGN(auto interrupted, interrupt_leftover_jobs(manager));
  report.interruptedJobs = interrupted;

  MIROK_TRY_ASSIGN(auto listed, jobs::list_job_records(store, jobs::ALL_JOB_RECORDS, 0));

  for (const jobs::JobRecord& job : listed) {
    if (!job_status_may_restart(job.status)) continue;

    // The check reads files only and may take long (hashes of the input and Profile).
    // Its outcome is stored only when the job is not active and its row is still the
    // one listed: a job started, finished or deleted meanwhile keeps what it has. The
    // registry lock is not held across the store call.
    std::optional<core::CheckpointSummary> passed;
    if (auto settings = core::job_execution_settings_from_stored_request(job.request)) {
      if (auto summary = check_job_resume(job, *settings)) passed = std::move(summary).value();
    }

    if (!manager.active()->run_unless_active(job.id, [] {})) continue;
    // A job that passes shows where its resume starts: the checkpoint's counters, not
    // those of a progress write after it.
    std::optional<std::filesystem::path> checkpoint;
    std::optional<jobs::JobCounters> counters;
    if (passed) {
      checkpoint = stored_form_of(job, passed->checkpoint_path);
      counters = jobs::JobCounters{passed->valid_ticks, passed->skipped_rows,
                                   passed->next_input_byte, passed->input_bytes};
    }
    MIROK_TRY_ASSIGN(auto stored,
                     jobs::update_job_checkpoint_if_unchanged(store, job.id, checkpoint, counters,
                                                              job.status, job.updated_ms));
    if (stored && passed) report.candidates.push_back(candidate_of(job, *passed));
  }

  std::stable_sort(
      report.candidates.begin(), report.candidates.end(),
      [](const RecoveryCandidate& a, const RecoveryCandidate& b) { return a.jobId < b.jobId; });
  return report;
}

}  // namespace mirok::desktop
