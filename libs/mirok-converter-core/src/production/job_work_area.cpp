#include "production/job_work_area.h"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/saturating.h"
#include "mirok/core/checkpoint_files.h"
#include "mirok/core/job_work_area.h"
#include "mirok/core/json.h"
#include "production/checkpoint_writing_internal.h"
#include "production/finalization.h"
#include "production/output_plan_internal.h"
#include "work_area/checkpoint_pair.h"
#include "work_area/commit_conclusion.h"
#include "work_area/commit_journal.h"
#include "work_area/run_publication.h"
#include "work_area/run_work_area.h"
#include "work_area/staged_commit.h"

namespace mirok::core::production_detail {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

std::optional<std::uint64_t> report_counter(const JsonValue& report, std::string_view key) {
  const JsonValue* value = report.find(key);
  if (value == nullptr || !value->is_number() ||
      value->number_kind() != JsonValue::NumberKind::Unsigned) {
    return std::nullopt;
  }
  return value->as_uint();
}

}  // namespace

Result<std::optional<platform::DirectoryLock>> lock_job_work_area(
    PreparedStart& start, const ConversionJobOptions& options) {
  auto held = hold_and_lock_work_area(start.paths, options.resume);
  if (!held) {
    const auto* io = held.error().get<ConverterError::Io>();
    if (options.resume && io != nullptr && io->source.is_not_found()) {
      return std::optional<platform::DirectoryLock>();
    }
    return std::move(held).error();
  }
  if (held->outcome == WorkAreaHold::Outcome::Missing) {
    return std::optional<platform::DirectoryLock>();
  }
  if (held->outcome == WorkAreaHold::Outcome::Busy) {
    return ConverterError::resume(
        fmt::format("job {} is running in another process (its work area {} is locked)",
                    start.job_id, path_display(start.work_dir)));
  }
  if (options.restart) MIROK_TRY(conclude_commit_and_clear(start.paths));
  if (options.resume) MIROK_TRY(refuse_links_in_work_area(start.work_dir, "job work area"));
  return std::move(held->lock);
}

bool holds_checkpoint_of_job(const CheckpointPaths& paths, std::string_view job_id) {
  for (const fs::path* file : {&paths.current, &paths.previous}) {
    auto checkpoint = read_job_checkpoint_file(*file);
    if (checkpoint && checkpoint->job_id == job_id) return true;
  }
  return false;
}

void abandon_fresh_work_area(const PreparedStart& start) noexcept {
  if (start.work_dir.empty() || has_checkpoint_files(start.paths)) return;
  // What undoing an interrupted commit needs stays.
  if (start.paths.held && (start.paths.held->area.entry(kCommitJournalName) ||
                           start.paths.held->area.entry(kSetAsideFolderName))) {
    return;
  }
  (void)remove_checkpoint_dir(start.paths);
  (void)remove_empty_work_root(start.jobs_root);
}

std::uint64_t checkpoint_work_bytes(const JobCheckpoint& checkpoint) {
  std::uint64_t bytes = 0;
  auto add = [&bytes](const fs::path& work_path, std::uint64_t work_len) {
    if (regular_file(work_path)) bytes = saturating_add(bytes, work_len);
  };
  for (const FxtWriterCheckpoint& writer : checkpoint.fxt) {
    for (const FxtSegmentState& segment : writer.segments) add(segment.work_path, segment.work_len);
  }
  for (const HstWriterState& hst : checkpoint.hst) add(hst.work_path, hst.work_len);
  if (checkpoint.mt5_tick) add(checkpoint.mt5_tick->work_path, checkpoint.mt5_tick->work_len);
  if (checkpoint.mt5_bar) add(checkpoint.mt5_bar->work_path, checkpoint.mt5_bar->work_len);
  return bytes;
}

namespace {

// The fingerprint of the context's request over a recorded input identity and Profile
// digest: what the request was when that record was made, whatever became of the input's
// times since.
std::optional<std::string> fingerprint_over(const ResumeContext& context,
                                            const InputIdentity& identity,
                                            std::string_view profile_sha256) {
  if (!platform::paths_equal(identity.canonicalPath, context.input_identity.canonicalPath)) {
    return std::nullopt;
  }
  auto fingerprint = conversion_request_fingerprint(context.request, context.options,
                                                    context.output_dir, identity, profile_sha256);
  if (!fingerprint) return std::nullopt;
  return std::move(fingerprint).value();
}

// The published conversion report of the job when it is a successful report of the
// request fingerprint `fingerprint`.
std::optional<PublishedReport> published_report_with(
    const ResumeContext& context, const std::optional<InputIdentity>& identity,
    const std::optional<std::string>& fingerprint, const std::optional<JobCheckpoint>& checkpoint) {
  const ConversionRequest& request = context.request;
  const fs::path path = context.dirs.reports_dir / conversion_report_final_name(request.symbol);
  if (!regular_file(path)) return std::nullopt;
  auto text = platform::read_text_file(path);
  if (!text) return std::nullopt;
  auto document = parse_json(*text);
  if (!document || !document->is_object()) return std::nullopt;
  auto text_member = [&document](std::string_view key) -> std::string_view {
    const JsonValue* value = document->find(key);
    return value != nullptr && value->is_string() ? std::string_view(value->as_string())
                                                  : std::string_view();
  };
  // Without a checkpoint the report's own input record stands for it.
  std::optional<InputIdentity> input = identity;
  std::optional<std::string> expected = fingerprint;
  if (!input) {
    const JsonValue* recorded = document->find("inputIdentity");
    if (recorded == nullptr) return std::nullopt;
    auto read = input_identity_from_value(*recorded);
    const JsonValue* profile = document->find("profileSha256");
    if (!read || profile == nullptr || !profile->is_string()) return std::nullopt;
    input = std::move(read).value();
    expected = fingerprint_over(context, *input, profile->as_string());
    if (!expected) return std::nullopt;
  }
  if (text_member("jobId") != context.job_id || text_member("requestFingerprint") != *expected ||
      text_member("status") != kConversionReportStatus) {
    return std::nullopt;
  }
  const auto valid_ticks = report_counter(*document, "validTicks");
  const auto skipped_rows = report_counter(*document, "skippedRows");
  const auto parsed_bytes = report_counter(*document, "parsedBytesRead");
  if (!valid_ticks || !skipped_rows || !parsed_bytes) return std::nullopt;
  if (checkpoint &&
      (*valid_ticks != checkpoint->valid_ticks || *skipped_rows != checkpoint->skipped_rows)) {
    return std::nullopt;
  }

  PublishedReport published{path, {}};
  ConversionReport& report = published.report;
  report.job_id = context.job_id;
  report.request_fingerprint = *expected;
  report.resumed = true;
  report.input_identity = *input;
  report.symbol = request.symbol;
  report.currency = request.currency;
  report.digits = request.digits;
  report.valid_ticks = *valid_ticks;
  report.skipped_rows = *skipped_rows;
  report.parsed_bytes_read = *parsed_bytes;
  return published;
}

// What the checkpoint's commit publishes: every output, then the reports from work files
// of their own.
RunCommit commit_of(const ResumeContext& context, const JobCheckpoint& checkpoint) {
  RunCommit commit;
  commit.finalizing = checkpoint.status == JobCheckpointStatus::Finalizing;
  auto add = [&commit](const fs::path& final_path, const fs::path& work_path,
                       std::uint64_t work_len) {
    commit.outputs.push_back({final_path, work_path, work_len});
  };
  for (const FxtWriterCheckpoint& writer : checkpoint.fxt) {
    for (const FxtSegmentState& s : writer.segments) add(s.final_path, s.work_path, s.work_len);
  }
  for (const HstWriterState& s : checkpoint.hst) add(s.final_path, s.work_path, s.work_len);
  if (const auto& s = checkpoint.mt5_tick) add(s->final_path, s->work_path, s->work_len);
  if (const auto& s = checkpoint.mt5_bar) add(s->final_path, s->work_path, s->work_len);
  if (const auto& s = checkpoint.reject) add(s->final_path, s->work_path, s->work_len);
  for (std::string_view name :
       {kConversionReportWorkName, kOutputVerificationWorkName, kFxtSegmentsManifestWorkName}) {
    commit.staged.push_back(context.work_dir / name);
  }
  return commit;
}

}  // namespace

std::optional<PublishedReport> published_report_of_job(const ResumeContext& context) {
  return published_report_with(context, std::nullopt, std::nullopt, std::nullopt);
}

std::optional<PublishedReport> published_by_checkpoint_run(const ResumeContext& context,
                                                           const JobCheckpoint& checkpoint) {
  if (checkpoint.job_id != context.job_id) return std::nullopt;
  auto fingerprint =
      fingerprint_over(context, checkpoint.input_identity, checkpoint.profile_sha256);
  if (!fingerprint || *fingerprint != checkpoint.request_fingerprint) return std::nullopt;
  const RunCommit commit = commit_of(context, checkpoint);
  return published_by_run(commit, [&]() -> std::optional<PublishedReport> {
    auto published =
        published_report_with(context, checkpoint.input_identity, fingerprint, checkpoint);
    if (!published) return std::nullopt;
    for (const PublishedOutput& output : commit.outputs) {
      published->outputs.push_back(output.final_path);
    }
    published->outputs.push_back(published->path);
    return published;
  });
}

Result<ResumePoint> locate_resume_point(const CheckpointPaths& paths,
                                        const ResumeContext& context) {
  // The first checkpoint that reads tells whether its run published everything; a
  // checkpoint refused only because the input's times changed since is then no obstacle.
  if (auto first = first_readable_checkpoint<JobCheckpoint>(paths, read_job_checkpoint_file)) {
    if (auto published = published_by_checkpoint_run(context, first->record)) {
      return ResumePoint(std::move(*published));
    }
  }
  auto located = locate_resume_checkpoint(paths, context);
  if (located) return ResumePoint(std::move(located).value());
  if (auto published = published_report_of_job(context)) return ResumePoint(std::move(*published));
  return std::move(located).error();
}

}  // namespace mirok::core::production_detail

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

ConverterError work_area_kept(std::string_view why) {
  return ConverterError::argument(fmt::format("job work area not removed: {}", why));
}

// A folder of the record's work area, opened from its parent's descriptor: a link or
// another entry at its name keeps the area (and the record) as they are.
Result<std::optional<platform::HeldDir>> open_area_folder(const platform::HeldDir& parent,
                                                          std::string_view name) {
  auto opened = parent.child_if_present(name);
  if (opened) return opened;
  const fs::path path = parent.entry_path(name);
  const auto st = parent.entry(name);
  if (st && S_ISLNK(st->st_mode)) {
    return work_area_kept(fmt::format("{} is a symbolic link", path_display(path)));
  }
  if (st && !S_ISDIR(st->st_mode)) {
    return work_area_kept(fmt::format("{} is not a folder", path_display(path)));
  }
  return std::move(opened).error();
}

}  // namespace

bool job_id_names_work_area(std::string_view job_id) noexcept {
  return platform::is_plain_name(job_id) && job_id.size() <= NAME_MAX;
}

Status remove_job_work_area(const fs::path& output_dir, std::string_view job_id) {
  // An id that cannot be one folder name never had a work area: nothing to remove.
  if (!job_id_names_work_area(job_id)) return {};
  const fs::path area_path = job_work_dir_path(output_dir, job_id);

  auto output = platform::HeldDir::open_following(output_dir);
  if (!output) {
    // A missing output directory (or a file in its place) holds no work area.
    const auto* io = output.error().get<ConverterError::Io>();
    if (io != nullptr && (io->source.os_code == ENOENT || io->source.os_code == ENOTDIR)) return {};
    return std::move(output).error();
  }
  MIROK_TRY_ASSIGN(auto root, open_area_folder(*output, kJobsRootName));
  if (!root) return {};
  MIROK_TRY_ASSIGN(auto area, open_area_folder(*root, job_id));
  if (!area) return {};

  MIROK_TRY_ASSIGN(const bool locked, area->try_lock());
  if (!locked) {
    return work_area_kept(
        fmt::format("job {} is running in another process (its work area {} is locked)", job_id,
                    path_display(area_path)));
  }

  // A run only ever puts plain files here, and its commit the set-aside folder; anything
  // else was put there by someone else.
  MIROK_TRY_ASSIGN(const auto entries, area->entries());
  for (const platform::FolderEntry& entry : entries) {
    const bool set_aside =
        entry.kind == platform::EntryKind::Folder && entry.name == kSetAsideFolderName;
    if (entry.kind != platform::EntryKind::File && !set_aside) {
      return work_area_kept(
          fmt::format("{} holds {}, which no run writes", path_display(area_path), entry.name));
    }
  }
  const CheckpointPaths paths = checkpoint_paths(area_path);
  for (const fs::path* file : {&paths.current, &paths.previous}) {
    auto checkpoint = read_job_checkpoint_file(*file);
    if (checkpoint && checkpoint->job_id != job_id) {
      return work_area_kept(fmt::format("{} holds a checkpoint of job {}", path_display(area_path),
                                        checkpoint->job_id));
    }
  }

  // A job killed inside its commit: the older outputs go back to their names and what the
  // commit published goes, before the only record of which is which.
  if (Status concluded = conclude_interrupted_commit(*area); !concluded) {
    const auto* refused = concluded.error().get<ConverterError::Resume>();
    return work_area_kept(refused != nullptr ? refused->text : concluded.error().message());
  }

  // Everything goes through the descriptors opened above: the folder emptied is the one
  // checked, and its name goes only while it is an empty folder.
  if (Status cleared = area->clear(); !cleared) {
    const auto* io = cleared.error().get<ConverterError::Io>();
    return ConverterError::io(
        area_path, io != nullptr ? io->source : IoError::custom(cleared.error().message()));
  }
  MIROK_TRY(root->remove_child_if_empty(job_id));
  (void)root->flush();
  // The jobs root goes with its last area; one that stays (a read-only output folder)
  // is no reason to keep the record.
  (void)output->remove_child_if_empty(kJobsRootName);
  return {};
}

}  // namespace mirok::core
