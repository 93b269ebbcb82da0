// The conversion worker: the body of a job's thread "mirok-convert-{id}". It runs the
// production run with the job's cancel flag and progress sink, turns the outcome into
// the job's final status, sends the `terminal` notification and leaves the active-job
// registry. Also the small operations the manager, the start check and the recovery
// share: the run's request of a job and whether a job can be resumed.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/conversion_request.h"
#include "mirok/core/error.h"
#include "mirok/core/job_request.h"
#include "mirok/core/job_settings.h"
#include "mirok/core/verification_level.h"
#include "mirok/desktop/job_manager.h"
#include "mirok/desktop/job_notifications.h"
#include "mirok/jobs/job_record.h"
#include "mirok/jobs/job_store.h"

namespace mirok::desktop {

// The last error of a job whose work area vanished while it ran.
inline constexpr std::string_view kWorkAreaDeletedMessage =
    "任务工作文件已被删除，转换无法继续。请不要在任务运行时删除输出目录中的 .mirok-jobs "
    "临时工作区。你可以重新开始转换，或仅删除这条任务记录；删除任务记录不会删除已发布的输出文件。";

// Prefix of the last error of a run that ended by an unexpected fault.
inline constexpr std::string_view kWorkerPanicPrefix = "background worker panicked: ";
// The fault's text when it carries none.
inline constexpr std::string_view kUnknownPanicPayload = "unknown panic payload";

// The run's request and options from the job's stored fields and its settings, for the
// given start mode; the request carries a new, lowered cancel flag. Cannot fail.
JobConversion build_conversion_request(const jobs::JobRecord& job,
                                       const core::JobExecutionSettings& settings, StartMode mode);

// The checkpoint a resume of the job would continue from: the full resume check of the
// job's request as a `Resume` run would see it. Reads files only.
core::Result<core::CheckpointSummary> check_job_resume(const jobs::JobRecord& job,
                                                       const core::JobExecutionSettings& settings);
// The same check on a request already built for a `Resume` run.
core::Result<core::CheckpointSummary> check_job_resume(const JobConversion& resume);

// True when the job's checkpoint passes check_job_resume with these settings.
bool job_is_resumable(const jobs::JobRecord& job, const core::JobExecutionSettings& settings);
// The same with the job's stored settings; false when they do not read.
bool job_is_resumable(const jobs::JobRecord& job);

// Stores the counters of the newest usable checkpoint beside `checkpoint_path` (the
// current file, else the previous one), so that a failed or cancelled job shows the
// state a resume continues from. Every failure is ignored. False when no checkpoint
// could be read.
bool persist_final_progress(const jobs::JobStore& store, std::string_view job_id,
                            const std::filesystem::path& checkpoint_path);

// A path as comparable text: lossy UTF-8, '/'-separated components with empty and "."
// components dropped, no trailing separator, ASCII letters lower-cased.
std::string normalized_path_text(const std::filesystem::path& path);

// Whether an I/O error on `error_path` lies in the job's work area
// `output_dir`/.mirok-jobs/`job_id` (the area itself or anything below it).
bool path_is_in_job_work_area(const std::filesystem::path& error_path,
                              const std::filesystem::path& output_dir, std::string_view job_id);

// Where a successful run of the job published its conversion report:
// `output_dir`[/"报告"]/"{symbol}-conversion-report.json".
std::filesystem::path job_report_path(const jobs::JobRecord& job,
                                      const core::JobExecutionSettings& settings);

// Everything a worker receives from the start that admitted its job.
struct ConversionWorkerInputs {
  jobs::JobStore store;
  std::shared_ptr<ActiveJobRegistry> active;
  jobs::JobRecord job;  // as stored after it was marked running
  core::JobExecutionSettings settings;
  JobConversion conversion;  // the start's request; the run gets `cancel` as its flag
  std::shared_ptr<std::atomic<bool>> cancel;
  JobNotificationCallback callback;
  RunProductionFn run;     // empty: run_production
  MonotonicClockFn clock;  // empty: the steady clock
};

// The whole body of a job's thread; never fails and never throws.
void conversion_worker_main(ConversionWorkerInputs inputs) noexcept;

}  // namespace mirok::desktop
