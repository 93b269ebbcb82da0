// Where a resume starts: the checkpoint pair's current file, else the previous one, each
// through every check; and the stand-alone resume check the job manager asks.
#include "mirok/core/resume.h"
#include "production/resume_internal.h"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "mirok/core/csv_profile.h"
#include "mirok/core/platform.h"
#include "production/checkpoint_writing_internal.h"
#include "production/job_work_area.h"
#include "work_area/checkpoint_pair.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

// What the job manager is told of a job whose outputs were all published: its final
// counters, read from the report that proves it.
CheckpointSummary summarize_published_report(const production_detail::PublishedReport& published) {
  const ConversionReport& report = published.report;
  CheckpointSummary summary;
  // The report stands in for a checkpoint here, so the path handed back is the published one and
  // not a file of the checkpoint pair.
  summary.checkpoint_path = published.path;
  summary.job_id = report.job_id;
  // Set to finalizing rather than read from the report, so the caller sees the same status name as
  // for a job whose checkpoint stopped in its commit.
  summary.status = std::string(job_checkpoint_status_name(JobCheckpointStatus::Finalizing));
  summary.valid_ticks = report.valid_ticks;
  summary.skipped_rows = report.skipped_rows;
  summary.next_input_byte = report.parsed_bytes_read;
  summary.input_bytes = report.input_identity.bytes;
  return summary;
}

}  // namespace

// Failures come back as text instead of a `ConverterError`. The reader's reason passes through
// unchanged, while a failed comparison is first joined with the file it concerns.
Expected<AcceptedCheckpoint, std::string> resume_from_checkpoint(const fs::path& file,
                                                                 const ResumeContext& context) {
  auto checkpoint = read_job_checkpoint_file(file);
  if (!checkpoint) return std::move(checkpoint.error());
  if (Status checked = check_checkpoint_against(*checkpoint, context); !checked) {
    return checkpoint_refusal_reason(file, checked.error());
  }
  return AcceptedCheckpoint{file, std::move(checkpoint).value()};
}

Result<AcceptedCheckpoint> locate_resume_checkpoint(const CheckpointPaths& paths,
                                                    const ResumeContext& context) {
  const fs::path& work_dir = paths.dir;
  // The root is taken from the spelling alone: "/out/jobs/a" gives "/out/jobs". A bare "a" has an
  // empty parent and "/" is its own parent, so neither has a root to lie below, and both are
  // refused next.
  const fs::path jobs_root = work_dir.parent_path();
  if (jobs_root.empty() || jobs_root == work_dir) {
    return ConverterError::resume(
        fmt::format("checkpoint work directory has no jobs root: {}", path_display(work_dir)));
  }
  // Keys are compared because a directory is within its own parent by spelling whatever it links
  // to. If "/out/jobs/a" links to "/tmp/x", its key is "/tmp/x", which is outside "/out/jobs".
  MIROK_TRY_ASSIGN(const fs::path root_key, checkpoint_path_key(jobs_root));
  MIROK_TRY_ASSIGN(const fs::path work_key, checkpoint_path_key(work_dir));
  // Equality is refused on its own, since the directory must lie strictly below the root:
  // "/out/jobs/." has the parent "/out/jobs" and resolves to that same directory.
  if (platform::paths_equal(work_key, root_key) || !platform::path_is_within(work_key, root_key)) {
    return ConverterError::resume(
        fmt::format("checkpoint work directory escapes the jobs root: {}", path_display(work_dir)));
  }

  // The reader and the comparisons are passed separately, so a file that parses but belongs to
  // another request counts as a failed candidate too.
  auto chosen = choose_checkpoint<JobCheckpoint>(
      paths, read_job_checkpoint_file, [&context](const fs::path&, const JobCheckpoint& c) {
        return check_checkpoint_against(c, context);
      });
  if (!chosen) return chosen.error().both("no fully valid checkpoint");
  return std::move(chosen).value();
}

// Derives the whole `ResumeContext` from the request and the files as they are now, then asks for
// the resume point. Each step returns its own error, so nothing after a failed one runs.
Result<CheckpointSummary> validate_conversion_resume(const ConversionRequest& request,
                                                     const ConversionJobOptions& options) {
  MIROK_TRY(validate_conversion_request(request));
  MIROK_TRY(validate_conversion_job_options(options));
  if (!options.resume || options.restart) {
    return ConverterError::argument("resume validation requires resume=true and restart=false");
  }

  ResumeContext context;
  MIROK_TRY_ASSIGN(const fs::path output_dir, platform::canonical_path(request.output_dir));
  context.dirs = output_directories(output_dir, options.categorized_output);

  MIROK_TRY_ASSIGN(const CsvProfile profile, load_csv_profile(request.profile));
  MIROK_TRY_ASSIGN(context.profile_sha256, file_sha256_hex(request.profile));
  MIROK_TRY_ASSIGN(context.input_identity, compute_input_identity(request.input));

  // The output directory, input identity and Profile hash feed the fingerprint, and the
  // fingerprint feeds the job id, so these steps must keep their order.
  MIROK_TRY_ASSIGN(context.request_fingerprint,
                   conversion_request_fingerprint(request, options, output_dir,
                                                  context.input_identity, context.profile_sha256));
  MIROK_TRY_ASSIGN(context.job_id, resolve_job_id(request, options, context.request_fingerprint));

  // The header gives the first data byte, which becomes the lowest input offset a checkpoint may
  // name, and the column mapping needed to parse its last record again.
  MIROK_TRY_ASSIGN(const InputHeader header, check_input_header(request.input, profile));
  context.data_start_byte = header.data_start_byte;
  context.profile = profile;
  context.columns = header.columns;
  context.reject_path = resolved_reject_path(context.dirs, request);

  const fs::path jobs_root = jobs_root_path(output_dir);
  context.output_dir = output_dir;
  context.work_dir = job_work_dir_path(output_dir, context.job_id);
  // The work directory is built from the job id, so it is checked before the checkpoint paths are
  // formed beneath it.
  MIROK_TRY(check_job_work_path(jobs_root, context.work_dir));
  context.request = request;
  context.options = options;

  const CheckpointPaths paths = checkpoint_paths(context.work_dir);
  MIROK_TRY_ASSIGN(const production_detail::ResumePoint point,
                   production_detail::locate_resume_point(paths, context));
  // The resume point holds either an accepted checkpoint or a published report. `std::get_if`
  // yields null for the report, which is then handled below.
  if (const auto* accepted = std::get_if<AcceptedCheckpoint>(&point)) {
    return summarize_job_checkpoint(accepted->path, accepted->record);
  }
  // Interrupted in the clean-up after its commit: the resumed run only finishes that.
  return summarize_published_report(std::get<production_detail::PublishedReport>(point));
}

}  // namespace mirok::core
