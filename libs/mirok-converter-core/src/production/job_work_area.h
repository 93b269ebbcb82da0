// A run's hold on its job work area: one run of a job at a time, what a start may do
// with an area it finds, and the end of a job whose outputs were already published.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "mirok/core/conversion_report.h"
#include "mirok/core/error.h"
#include "mirok/core/platform.h"
#include "production/job_checkpoint.h"
#include "production/production_run_state.h"
#include "production/resume_internal.h"

namespace mirok::core::production_detail {

// Locks the job work area for the whole run, so that a second run of the job (another
// driver, or the application on the same request) is refused instead of writing the same
// files. A fresh start or a restart creates the jobs root and the job work directory when
// they are missing; a resume locks only a work area that exists (none when there is
// none). The lock is taken without waiting: `Resume` "job {} is running in another
// process (its work area {} is locked)". A restart then empties the area; a resume
// refuses an area holding a symbolic link (`Resume` "job work area holds a symbolic link:
// {}; remove it or use --restart").
// The area is held by descriptor from here on (`start.paths.held`).
Result<std::optional<platform::DirectoryLock>> lock_job_work_area(
    PreparedStart& start, const ConversionJobOptions& options);

// True when the current or the previous checkpoint file reads as a checkpoint of `job_id`.
bool holds_checkpoint_of_job(const CheckpointPaths& paths, std::string_view job_id);

// After a fresh start failed before its first checkpoint: the work area goes, and the
// jobs root with it when that is left empty. An area with checkpoint files is kept.
void abandon_fresh_work_area(const PreparedStart& start) noexcept;

// Bytes of the outputs that the work files of `checkpoint` hold (its recorded lengths,
// counting only work files that are present): what a resume need not write again.
std::uint64_t checkpoint_work_bytes(const JobCheckpoint& checkpoint);

struct PublishedReport {
  std::filesystem::path path;
  ConversionReport report;
  // Every file the checkpoint's commit published, when a checkpoint proved it.
  std::vector<std::filesystem::path> outputs;
};

// The published conversion report of this very job (same job id and request
// fingerprint), whose presence means every output was published: a resume that finds
// no usable checkpoint then only has the clean-up left. None otherwise.
std::optional<PublishedReport> published_report_of_job(const ResumeContext& context);

// The published report of a finalizing checkpoint's run whose commit went through before
// it was killed, known by the checkpoint's record: the request's fingerprint over the
// recorded input, every output at its final name with its recorded length and no work
// file of the commit left. Only the clean-up is left, which reads no input, so an input
// touched since does not stand in its way. None otherwise.
std::optional<PublishedReport> published_by_checkpoint_run(const ResumeContext& context,
                                                           const JobCheckpoint& checkpoint);

// Where a resume of the job starts, in the order split and merge follow too: the
// published report of a job interrupted in the clean-up after its commit (known by the
// first checkpoint that reads), else the checkpoint that passes every check, else a
// published report of the job without a checkpoint to prove it; the checkpoints'
// refusal otherwise.
// The run, its start check and the stand-alone resume check all ask this, so that they
// accept the same jobs.
using ResumePoint = std::variant<AcceptedCheckpoint, PublishedReport>;
Result<ResumePoint> locate_resume_point(const CheckpointPaths& paths, const ResumeContext& context);

}  // namespace mirok::core::production_detail
