// The end of a run: last bars, finished writers, the final checkpoint, verification,
// reports and one commit of everything. From the final checkpoint on, no failure
// deletes a work file, so any later failure can be repeated by a resume. The final
// checkpoint is made durable on its own thread while the outputs are verified: both
// read what the writers handed to the kernel, and nothing is reported or published
// before the checkpoint is on the device.
#include <numeric>

#include <fmt/format.h>

#include "encoding/encoding.h"
#include "mirok/core/platform.h"
#include "production/checkpoint_writing_internal.h"
#include "production/conversion_report_internal.h"
#include "production/finalization.h"
#include "production/production_reports.h"
#include "production/production_run_state.h"
#include "production/resume_internal.h"

namespace mirok::core::production_detail {

namespace fs = std::filesystem;

namespace {

// Finishes every writer; their device flushes are left to `syncs`.
Result<FinishedOutputs> finish_writers(WriterSet& writers,
                                       std::optional<RejectWriterState>& reject_state,
                                       DeferredSyncs& syncs) {
  FinishedOutputs outputs;
  for (FxtWriter& writer : writers.fxt) {
    MIROK_TRY_ASSIGN(std::vector<FinishedOutput> segments,
                     finish_fxt_writer(std::move(writer), &syncs));
    for (FinishedOutput& segment : segments) outputs.fxt.push_back(std::move(segment));
  }
  for (HstWriter& writer : writers.hst) {
    MIROK_TRY_ASSIGN(FinishedOutput output, finish_hst_writer(std::move(writer), &syncs));
    outputs.hst.push_back(std::move(output));
  }
  if (writers.mt5_tick) {
    MIROK_TRY_ASSIGN(FinishedOutput output,
                     finish_mt5_tick_csv(std::move(*writers.mt5_tick), &syncs));
    outputs.mt5.push_back(std::move(output));
  }
  if (writers.mt5_bar) {
    MIROK_TRY_ASSIGN(FinishedOutput output,
                     finish_mt5_bar_csv(std::move(*writers.mt5_bar), &syncs));
    outputs.mt5.push_back(std::move(output));
  }
  if (writers.reject) {
    MIROK_TRY_ASSIGN(reject_state, checkpoint_reject_writer(*writers.reject, &syncs));
    MIROK_TRY_ASSIGN(FinishedOutput output,
                     finish_reject_writer(std::move(*writers.reject), &syncs));
    outputs.reject = std::move(output);
  }
  return outputs;
}

JobCheckpoint final_checkpoint(ProductionRun& run, const FinishedOutputs& outputs,
                               const std::optional<RejectWriterState>& reject_state) {
  const PreparedStart& start = run.start;
  ++run.state.checkpoints_written;
  JobCheckpoint checkpoint =
      new_job_checkpoint(start.job_id, start.fingerprint, start.identity, start.profile_sha256,
                         JobCheckpointStatus::Finalizing, run.state);
  checkpoint.fxt = group_finished_fxt_segments(outputs.fxt);
  for (const FinishedOutput& output : outputs.hst) {
    if (const auto* state = output.state_as<HstWriterState>()) checkpoint.hst.push_back(*state);
  }
  if (run.writers.shared_m1)
    checkpoint.shared_m1 = checkpoint_shared_m1_builder(*run.writers.shared_m1);
  for (const FinishedOutput& output : outputs.mt5) {
    if (const auto* state = output.state_as<Mt5TickCsvState>()) checkpoint.mt5_tick = *state;
    if (const auto* state = output.state_as<Mt5BarCsvState>()) checkpoint.mt5_bar = *state;
  }
  checkpoint.reject = reject_state;
  return checkpoint;
}

ConverterError failed_verification_error(const fs::path& summary,
                                         const OutputVerificationReport& report) {
  std::string message;
  for (const OutputVerification& output : report.outputs) {
    if (output.passed) continue;
    if (!message.empty()) message += "; ";
    message += fmt::format("{}: {} error(s)", path_display(output.path), output.error_count);
  }
  return ConverterError::verification(summary, std::move(message));
}

void report_finalizing(ProductionRun& run, const FinishedOutputs& outputs) {
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  for (const auto* list : {&outputs.fxt, &outputs.hst, &outputs.mt5}) {
    for (const FinishedOutput& output : *list) {
      bytes = bytes > UINT64_MAX - output.bytes ? UINT64_MAX : bytes + output.bytes;
      ++count;
    }
  }
  JobProgress progress;
  progress.valid_ticks = run.state.valid_ticks;
  progress.skipped_rows = run.state.skipped_rows;
  progress.bytes_read = run.input_size();
  progress.input_bytes = run.input_size();
  progress.stage = ConversionStage::Finalizing;
  progress.stage_completed_bytes = bytes;
  progress.stage_total_bytes = bytes;
  progress.stage_completed_items = count;
  progress.stage_total_items = count;
  progress.elapsed = Clock::now() - run.conversion_start;
  run.sink.report_job_progress(progress);
}

// Removes a published run's work area with its current checkpoint last, so that a
// crash in the middle leaves a resumable area: the finalizing checkpoint accepts
// outputs found at their final paths in place of their work files. The older
// checkpoints go first, since they would send a resume back to work files that no
// longer exist.
Status remove_published_work_area(const CheckpointPaths& paths) {
  // Through the run's held work area only: with none, the removal below opens it (and
  // refuses a link in its place).
  if (!paths.held) return remove_checkpoint_dir(paths);
  const platform::HeldDir& area = paths.held->area;
  remove_older_checkpoint_files(paths);
  if (auto entries = area.entries()) {
    for (const platform::FolderEntry& entry : *entries) {
      if (entry.name == kCurrentCheckpointFileName) continue;
      // A folder goes with the tree below it, descending by descriptor; a link as a link.
      (void)area.remove_tree(entry.name);
    }
  }
  (void)area.remove_file(kCurrentCheckpointFileName);
  return remove_checkpoint_dir(paths);
}

// Everything of the report that the run decides rather than the request, as the run
// ends: its identity, counters, timings, input, Profile, verification and outputs.
ConversionReportInputs report_inputs_of_run(const ProductionRun& run,
                                            const FinishedOutputs& outputs,
                                            const OutputVerificationReport& verification,
                                            std::vector<ConversionOutputReport> output_reports,
                                            std::uint64_t finished_unix_millis,
                                            std::string_view profile_encoding) {
  const PreparedStart& start = run.start;
  const std::string& symbol = run.request.symbol;
  ConversionReportInputs inputs;
  inputs.job_id = start.job_id;
  inputs.request_fingerprint = start.fingerprint;
  inputs.resumed_from_valid_ticks = run.resumed_from_valid_ticks;
  inputs.checkpoints_written = run.state.checkpoints_written;
  inputs.started_unix_millis = static_cast<std::uint64_t>(run.started_unix_millis);
  inputs.finished_unix_millis = finished_unix_millis;
  inputs.duration_millis = run.duration_millis;
  inputs.setup_millis = run.setup_millis;
  inputs.conversion_millis = run.conversion_millis;
  inputs.writer_finalize_millis = run.writer_finalize_millis;
  inputs.verification_millis = run.verification_millis;
  inputs.pre_publish_millis = run.pre_publish_millis;
  inputs.execution_plan = start.storage;
  inputs.cadence = run.cadence;
  inputs.input_identity = start.identity;
  inputs.parsed_bytes_read = run.state.next_input_byte;
  inputs.data_start_offset = start.header.data_start_byte;
  inputs.input_fully_consumed = run.input_complete;
  inputs.profile_id = start.profile.id;
  inputs.profile_encoding = std::string(profile_encoding);
  inputs.profile_sha256 = start.profile_sha256;
  inputs.valid_ticks = run.state.valid_ticks;
  inputs.skipped_rows = run.state.skipped_rows;
  inputs.first_tick_epoch_millis = run.state.first_tick_epoch_millis;
  inputs.last_tick_epoch_millis = run.state.last_tick_epoch_millis;
  if (outputs.reject) inputs.reject_file = outputs.reject->final_path;
  if (!outputs.fxt.empty()) {
    inputs.segment_manifest = start.dirs.reports_dir / fxt_segments_manifest_final_name(symbol);
  }
  inputs.verification_report = start.dirs.reports_dir / output_verification_final_name(symbol);
  inputs.verification_level = run.level;
  inputs.output_verification_passed = verification.passed;
  inputs.verified_output_count = verification.total_outputs;
  inputs.preflight = start.estimate;
  inputs.outputs = std::move(output_reports);
  return inputs;
}

// The finished outputs and what their verification found.
struct VerifiedOutputs {
  FinishedOutputs outputs;
  OutputVerificationReport verification;
};

// Finishes the writers, sets the final checkpoint going behind the ones under way and
// verifies the outputs meanwhile.
Result<VerifiedOutputs> finish_and_verify(ProductionRun& run) {
  const ConversionRequest& request = run.request;
  const ConversionJobOptions& options = run.options;
  const PreparedStart& start = run.start;

  if (run.state.valid_ticks == 0)
    return ConverterError::argument("input produced zero valid ticks");
  report_converting(run);
  run.conversion_millis = millis_since(run.conversion_start);
  const Clock::time_point finalize_start = Clock::now();

  if (run.writers.shared_m1 && run.writers.shared_m1->current) {
    HstBarState last = *run.writers.shared_m1->current;
    run.writers.shared_m1->current.reset();
    MIROK_TRY(write_completed_m1_bar(run.writers, last));
  }
  MIROK_TRY(verify_source_unchanged(request.input, start.identity, request.profile,
                                    start.profile_sha256));

  // The checkpoints still under way may find the FXT header already rewritten for the
  // end: harmless, since a resume checks only lengths and writes the header again.
  // Everything else finishing writes lies past the lengths those checkpoints record.
  std::optional<RejectWriterState> reject_state;
  DeferredSyncs syncs;
  MIROK_TRY_ASSIGN(FinishedOutputs outputs, finish_writers(run.writers, reject_state, syncs));
  run.checkpoint.follow(start.paths, final_checkpoint(run, outputs, reject_state),
                        std::move(syncs));
  run.writer_finalize_millis = millis_since(finalize_start);

  if (std::holds_alternative<FaultInjection::CorruptOutputBeforeVerification>(
          options.fault.point)) {
    // The damage stands for one done after a durable final checkpoint.
    MIROK_TRY(run.checkpoint.wait());
    MIROK_TRY(inject_output_corruption(outputs));
  }

  const Clock::time_point verification_start = Clock::now();
  VerificationRunCounters counters;
  counters.valid_ticks = run.state.valid_ticks;
  counters.skipped_rows = run.state.skipped_rows;
  counters.bytes_read = run.input_size();
  MIROK_TRY_ASSIGN(OutputVerificationReport verification,
                   verify_outputs(outputs.fxt, outputs.hst, outputs.mt5, request, run.level,
                                  counters, run.conversion_start, run.sink));
  run.verification_millis = millis_since(verification_start);
  return VerifiedOutputs{std::move(outputs), std::move(verification)};
}

}  // namespace

Result<ConversionReport> finalize_and_publish(ProductionRun& run) {
  const ConversionRequest& request = run.request;
  const ConversionJobOptions& options = run.options;
  const PreparedStart& start = run.start;

  Result<VerifiedOutputs> verified = finish_and_verify(run);
  // The checkpoints come first whatever happened since: a failure to make them durable
  // belongs to earlier work, and a resume needs the final one on the device.
  if (Status durable = run.checkpoint.wait(); !durable) return std::move(durable).error();
  if (!verified) return std::move(verified).error();
  FinishedOutputs& outputs = verified->outputs;
  const OutputVerificationReport& verification = verified->verification;

  if (!verification.passed) {
    const fs::path summary = start.work_dir / kFailedVerificationSummaryName;
    MIROK_TRY(write_failed_verification_summary(verification, summary));
    return failed_verification_error(summary, verification);
  }
  report_finalizing(run, outputs);

  const bool strict = run.level == VerificationLevel::Strict;
  MIROK_TRY_ASSIGN(
      std::vector<ConversionOutputReport> output_reports,
      collect_verification_results(outputs.fxt, outputs.hst, outputs.mt5, verification, strict));
  sort_conversion_outputs(output_reports);
  MIROK_TRY_ASSIGN(FxtSegmentManifest manifest,
                   check_fxt_segment_manifest(request, options.fxt_overflow_policy, outputs.fxt,
                                              run.state.valid_ticks));

  const std::string& symbol = request.symbol;
  const auto finished_unix_millis = static_cast<std::uint64_t>(platform::unix_millis_now());
  run.pre_publish_millis = millis_since(run.conversion_start);
  run.duration_millis = millis_since(run.conversion_start);
  MIROK_TRY_ASSIGN(Encoding encoding, resolve_profile_encoding(start.profile));
  ConversionReport report = build_conversion_report(
      request, options,
      report_inputs_of_run(run, outputs, verification, std::move(output_reports),
                           finished_unix_millis, encoding.name()));

  std::vector<CommitItem> items;
  for (const auto* list : {&outputs.fxt, &outputs.hst, &outputs.mt5}) {
    for (const FinishedOutput& output : *list) items.push_back(commit_item_for_output(output));
  }
  if (outputs.reject) items.push_back(commit_item_for_output(*outputs.reject));
  if (!outputs.fxt.empty()) {
    MIROK_TRY_ASSIGN(ClosedWorkFile file,
                     write_fxt_segment_manifest(manifest, *report.segment_manifest,
                                                start.work_dir / kFxtSegmentsManifestWorkName));
    items.push_back(commit_item_for_work_file(file));
  }
  {
    MIROK_TRY_ASSIGN(ClosedWorkFile file, write_output_verification_report(
                                              verification, report.verification_report,
                                              start.work_dir / kOutputVerificationWorkName));
    items.push_back(commit_item_for_work_file(file));
  }
  {
    MIROK_TRY_ASSIGN(ClosedWorkFile file,
                     write_conversion_report(
                         report, start.dirs.reports_dir / conversion_report_final_name(symbol),
                         start.work_dir / kConversionReportWorkName));
    items.push_back(commit_item_for_work_file(file));
  }

  std::vector<fs::path> finals;
  finals.reserve(items.size());
  for (const CommitItem& item : items) finals.push_back(item.final_path);
  if (Status conflicts = check_output_conflicts(finals, {request.input, request.profile});
      !conflicts) {
    release_commit_items(items);
    return std::move(conflicts).error();
  }
  if (Status unchanged = verify_source_unchanged(request.input, start.identity, request.profile,
                                                 start.profile_sha256);
      !unchanged) {
    release_commit_items(items);
    return std::move(unchanged).error();
  }

  // A resume after an interrupted commit may replace what that commit already
  // published, and nothing else: a file a user put at a target since then is kept
  // unless the request allows overwriting.
  if (!run.published_by_earlier_attempt.empty()) {
    for (CommitItem& item : items) {
      auto key = output_path_key(item.final_path);
      if (key && run.published_by_earlier_attempt.count(*key) != 0) item.replace_existing = true;
    }
  }
  if (const auto* partial = std::get_if<FaultInjection::PartialCommit>(&options.fault.point)) {
    return inject_partial_commit(items, partial->outputs,
                                 request.overwrite || run.resumed_from_finalizing);
  }
  MIROK_TRY(commit_outputs(items, request.overwrite, held_work_area(start.paths)));
  platform::crash_point("work-area-removal");
  // Once the commit has succeeded the run has succeeded: a work area left behind is a
  // warning, and the next start of the job removes it.
  Status removed =
      std::holds_alternative<FaultInjection::WorkAreaRemoval>(options.fault.point)
          ? Status(ConverterError::injected_fault("work area removal after publication"))
          : remove_published_work_area(start.paths);
  if (!removed) {
    mark_published_work_area(start.work_dir);
    report.warnings.push_back(published_work_area_warning(start.work_dir, removed.error()));
  }
  remove_empty_jobs_root(start.jobs_root);
  return report;
}

}  // namespace mirok::core::production_detail
