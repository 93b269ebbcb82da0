// Start-up recovery: jobs that were running when an earlier process ended become
// interrupted, and the checkpoint of every failed, cancelled or interrupted job is
// checked again, so that the store's resumability agrees with the disk. The pages are
// offered the jobs that can be resumed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mirok/core/json.h"
#include "mirok/desktop/job_manager.h"

namespace mirok::desktop {

// One job whose checkpoint passed the full resume check.
struct RecoveryCandidate {
  std::string jobId;
  std::filesystem::path outputDir;       // as stored
  std::filesystem::path checkpointPath;  // the file that passed
  std::string status;                    // the checkpoint's: "in_progress" or "finalizing"
  std::uint64_t validTicks = 0;
  std::uint64_t skippedRows = 0;
  std::uint64_t nextInputByte = 0;
  std::uint64_t inputBytes = 0;
  std::string symbol;

  friend bool operator==(const RecoveryCandidate&, const RecoveryCandidate&) = default;
};

struct RecoveryReport {
  // Rows turned from running into interrupted.
  std::uint64_t interruptedJobs = 0;
  // Ascending by job id (byte order).
  std::vector<RecoveryCandidate> candidates;

  friend bool operator==(const RecoveryReport&, const RecoveryReport&) = default;
};

// "interruptedJobs" and "candidates", each candidate with its nine members in
// declaration order, paths as text.
core::JsonValue recovery_candidate_to_json(const RecoveryCandidate& candidate);
core::JsonValue recovery_report_to_json(const RecoveryReport& report);
// The compact text the `startup_recovery` command answers.
std::string serialize_recovery_report(const RecoveryReport& report);

// Starts and the interruption of leftover running jobs exclude each other: a start
// holds this shared from before its admission until it was marked running, the
// recovery holds it exclusively while it decides which rows to interrupt and
// interrupts them. One per process, like the job store.
std::shared_mutex& job_admission_gate();

// Turns leftover running jobs into interrupted ones and re-checks the checkpoint of
// every failed, cancelled and interrupted job, storing its path when it passes (the
// job becomes a candidate) and clearing it otherwise. Jobs that are active in this
// process are left alone: their running rows are not interrupted, and an active job is
// neither re-checked nor a candidate; a job whose row changed during the check keeps
// it. The first store failure ends the recovery; what was written stays.
JobManagerResult<RecoveryReport> recover_jobs_at_startup(const JobManager& manager);

}  // namespace mirok::desktop
