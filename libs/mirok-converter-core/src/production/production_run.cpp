// The spine of a conversion: preparation, the job work area, the loop that feeds every
// parsed item to the writers in input order, checkpoints and cancellation. The end of
// the input hands over to finalize_and_publish.
#include "mirok/core/production_run.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "csv/csv_source_blocks.h"
#include "mirok/core/json.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "production/background_checkpoint.h"
#include "production/checkpoint_writing_internal.h"
#include "production/finalization.h"
#include "production/job_work_area.h"
#include "production/production_run_state.h"
#include "production/resume_internal.h"
#include "production/storable_tick_times.h"
#include "production/writer_lanes.h"
#include "tick_pipeline/tick_pipeline.h"
#include "work_area/commit_conclusion.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace production_detail {

std::uint64_t millis_since(Clock::time_point from) noexcept {
  const auto elapsed = Clock::now() - from;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

namespace {

bool path_entry_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

}  // namespace

Result<PreparedStart> prepare_start(const ConversionRequest& request,
                                    const ConversionJobOptions& options, bool dry_run) {
  MIROK_TRY(validate_conversion_request(request));
  MIROK_TRY(validate_conversion_job_options(options));

  PreparedStart start;
  {
    std::error_code ec;
    fs::create_directories(request.output_dir, ec);
    if (ec) return ConverterError::io_errno(request.output_dir, ec.value());
    auto canonical = platform::canonical_path(request.output_dir);
    if (!canonical) {
      const auto* io = canonical.error().get<ConverterError::Io>();
      return ConverterError::io(
          request.output_dir,
          io != nullptr ? io->source : IoError::custom(canonical.error().message()));
    }
    start.output_dir = std::move(canonical).value();
  }
  start.dirs = output_directories(start.output_dir, options.categorized_output);
  if (!dry_run) start.storage = probe_storage_plan(request.input, start.output_dir);

  MIROK_TRY_ASSIGN(start.profile, load_csv_profile(request.profile));
  MIROK_TRY_ASSIGN(start.profile_sha256, file_sha256_hex(request.profile));
  MIROK_TRY_ASSIGN(start.identity, compute_input_identity(request.input));

  MIROK_TRY_ASSIGN(start.fingerprint,
                   conversion_request_fingerprint(request, options, start.output_dir,
                                                  start.identity, start.profile_sha256));
  MIROK_TRY_ASSIGN(start.job_id, resolve_job_id(request, options, start.fingerprint));

  start.jobs_root = jobs_root_path(start.output_dir);
  start.work_dir = job_work_dir_path(start.output_dir, start.job_id);
  MIROK_TRY(check_job_work_path(start.jobs_root, start.work_dir));
  start.paths = checkpoint_paths(start.work_dir);

  // A restart empties the work area once the run holds it (lock_job_work_area).
  if (!dry_run && options.resume) hide_job_workspace(start.jobs_root);

  // A resume checks the free space once it knows what its work files already hold.
  const bool fxt_split = options.fxt_overflow_policy == FxtOverflowPolicy::Split;
  MIROK_TRY_ASSIGN(start.estimate, options.resume
                                       ? estimate_output_sizes(request, fxt_split)
                                       : estimate_conversion_outputs(request, fxt_split));
  MIROK_TRY_ASSIGN(start.header, check_input_header(request.input, start.profile));
  start.reject_path = resolved_reject_path(start.dirs, request);
  return start;
}

ResumeContext resume_context_of(const PreparedStart& start, const ConversionRequest& request,
                                const ConversionJobOptions& options) {
  ResumeContext context;
  context.job_id = start.job_id;
  context.request_fingerprint = start.fingerprint;
  context.input_identity = start.identity;
  context.profile_sha256 = start.profile_sha256;
  context.data_start_byte = start.header.data_start_byte;
  context.profile = start.profile;
  context.columns = start.header.columns;
  context.request = request;
  context.options = options;
  context.dirs = start.dirs;
  context.output_dir = start.output_dir;
  context.work_dir = start.work_dir;
  context.reject_path = start.reject_path;
  return context;
}

Status refuse_existing_work_dir(const PreparedStart& start) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(start.work_dir, ec);
  const bool other_entry = path_entry_exists(start.work_dir) && !fs::is_directory(status);
  // What a published run left behind is no work to resume: a fresh start clears it.
  const bool live_checkpoint =
      !is_published_work_area(start.work_dir) && holds_checkpoint_of_job(start.paths, start.job_id);
  if (other_entry || live_checkpoint) {
    return ConverterError::resume(
        fmt::format("job work directory already exists: {}; use --resume or --restart",
                    path_display(start.work_dir)));
  }
  return {};
}

void report_converting(ProductionRun& run) {
  JobProgress progress;
  progress.valid_ticks = run.state.valid_ticks;
  progress.skipped_rows = run.state.skipped_rows;
  progress.bytes_read = run.state.next_input_byte;
  progress.input_bytes = run.input_size();
  progress.stage = ConversionStage::Converting;
  progress.stage_completed_bytes = run.state.next_input_byte;
  progress.stage_total_bytes = run.input_size();
  progress.elapsed = Clock::now() - run.conversion_start;
  progress.resumed_from_valid_ticks = run.resumed_from_valid_ticks;
  run.sink.report_job_progress(progress);
}

namespace {

bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Notes the outputs whose work files an interrupted commit of an earlier attempt has
// already moved onto their final names: the repeated commit may replace exactly those.
// The reports are published after every output, so a report whose work file is gone was
// published by that attempt only when every output was. The list is kept in the work
// area, because a resume copies the outputs back and a later resume could no longer
// tell them from files put there by someone else; every resume reads it, since a
// cancelled resume replaces the finalizing checkpoint by an in-progress one at the same
// position.
constexpr std::string_view kPublishedEarlierName = "published-by-earlier-attempt.json";

Status note_outputs_published_earlier(ProductionRun& run, const JobCheckpoint& checkpoint,
                                      bool finalizing) {
  const PreparedStart& start = run.start;
  const fs::path list_path = start.work_dir / kPublishedEarlierName;
  std::vector<fs::path> published;
  if (auto text = platform::read_file_no_follow(list_path)) {
    if (auto list = parse_json(*text); list && list->is_array()) {
      for (const JsonValue& item : list->as_array()) {
        if (item.is_string()) published.emplace_back(item.as_string());
      }
    }
  }
  const std::size_t known = published.size();

  bool every_output_published = finalizing;
  auto note = [&](const fs::path& final_path, const fs::path& work_path) {
    if (!finalizing || regular_file_exists(work_path) || !regular_file_exists(final_path)) {
      every_output_published = false;
    } else {
      published.push_back(final_path);
    }
  };
  for (const FxtWriterCheckpoint& writer : checkpoint.fxt) {
    for (const FxtSegmentState& segment : writer.segments)
      note(segment.final_path, segment.work_path);
  }
  for (const HstWriterState& hst : checkpoint.hst) note(hst.final_path, hst.work_path);
  if (checkpoint.mt5_tick) note(checkpoint.mt5_tick->final_path, checkpoint.mt5_tick->work_path);
  if (checkpoint.mt5_bar) note(checkpoint.mt5_bar->final_path, checkpoint.mt5_bar->work_path);
  if (checkpoint.reject) note(checkpoint.reject->final_path, checkpoint.reject->work_path);
  if (every_output_published) {
    const std::string& symbol = run.request.symbol;
    const std::pair<std::string_view, std::string> reports[] = {
        {kFxtSegmentsManifestWorkName, fxt_segments_manifest_final_name(symbol)},
        {kOutputVerificationWorkName, output_verification_final_name(symbol)},
        {kConversionReportWorkName, conversion_report_final_name(symbol)},
    };
    for (const auto& [work_name, final_name] : reports) {
      const fs::path final_path = start.dirs.reports_dir / final_name;
      if (!regular_file_exists(start.work_dir / work_name) && regular_file_exists(final_path)) {
        published.push_back(final_path);
      }
    }
  }

  if (published.size() > known) {
    JsonValue list = JsonValue::array();
    for (const fs::path& path : published) {
      // A name that is not UTF-8 cannot be listed; its target is then never replaced.
      if (is_valid_utf8(path.native())) list.push(JsonValue(path.native()));
    }
    MIROK_TRY(platform::write_file_atomic(list_path, write_json(list, {JsonStyle::Compact})));
  }
  for (const fs::path& path : published) {
    if (auto key = output_path_key(path))
      run.published_by_earlier_attempt.insert(std::move(key).value());
  }
  return {};
}

Status start_resumed(ProductionRun& run) {
  PreparedStart& start = run.start;
  MIROK_TRY_ASSIGN(
      ResumePoint point,
      locate_resume_point(start.paths, resume_context_of(start, run.request, run.options)));
  if (auto* published = std::get_if<PublishedReport>(&point)) {
    // Interrupted in the clean-up after its commit: only the clean-up is left, once the
    // names that commit gave are durable.
    MIROK_TRY(flush_published_names(published->outputs));
    run.published_earlier = std::move(published->report);
    return {};
  }
  const AcceptedCheckpoint& accepted = std::get<AcceptedCheckpoint>(point);
  const JobCheckpoint& checkpoint = accepted.record;
  MIROK_TRY(
      check_conversion_disk_space(start.estimate, run.request, checkpoint_work_bytes(checkpoint)));
  MIROK_TRY(create_output_directories(start.dirs, run.request));
  run.resumed_from_finalizing = checkpoint.status == JobCheckpointStatus::Finalizing;
  MIROK_TRY(note_outputs_published_earlier(run, checkpoint, run.resumed_from_finalizing));
  if (run.resumed_from_finalizing) MIROK_TRY(restore_finalizing_work_files(checkpoint));
  MIROK_TRY_ASSIGN(run.writers,
                   restore_writers_from_checkpoint(run.request, run.options, start.dirs,
                                                   start.work_dir, checkpoint));
  run.state = conversion_state_of(checkpoint);
  run.resumed_from_valid_ticks = checkpoint.valid_ticks;
  return {};
}

Status start_fresh(ProductionRun& run) {
  PreparedStart& start = run.start;
  MIROK_TRY(refuse_existing_work_dir(start));
  // What an attempt left before its first checkpoint, a published run or another job left
  // is of no use once a commit it was killed in is undone; the folder itself stays, since
  // the run's lock is held on it.
  MIROK_TRY(conclude_commit_and_clear(start.paths));
  MIROK_TRY(plan_final_outputs(run.request, run.options, start.dirs, start.reject_path));
  MIROK_TRY(create_output_directories(start.dirs, run.request));
  {
    std::error_code ec;
    fs::create_directories(start.work_dir, ec);
    if (ec) return ConverterError::io_errno(start.work_dir, ec.value());
  }
  hide_job_workspace(start.jobs_root);
  run.state = ConversionState{};
  run.state.next_input_byte = start.header.data_start_byte;
  run.state.next_source_row = 2;
  MIROK_TRY_ASSIGN(run.writers,
                   plan_conversion_outputs(run.request, run.options, start.dirs, start.work_dir));
  return write_in_progress_checkpoint(run);
}

// How the loop ended, when it did not fail.
enum class LoopEnd { InputComplete, MaxTicks, Cancelled };

class ConversionLoop {
 public:
  ConversionLoop(ProductionRun& run, TickPipeline& pipeline)
      : run_(run),
        pipeline_(pipeline),
        storable_(storable_tick_times(run.request)),
        progress_every_(run.request.progress_every_records),
        // Valid ticks to go until the next multiple of the interval, where progress is told.
        progress_countdown_(progress_every_ - run.state.valid_ticks % progress_every_) {}

  Result<LoopEnd> run() {
    MIROK_TRY_ASSIGN(lanes_, WriterLanes::start(run_.writers));
    Result<LoopEnd> end = feed();
    // Ticks already accepted are written before anything reads the writers; a writer's
    // failure comes before the loop's own, since it belongs to an earlier record.
    Status handed = hand_over_pending();
    current_.reset();
    Status written = lanes_.drain();
    lanes_ = WriterLanes();
    // A run that goes on to its end leaves the checkpoints under way to the final one,
    // which follows them; every other end waits for them here.
    const bool finishing = written && handed && end && *end != LoopEnd::Cancelled;
    if (finishing) return end;
    // The checkpoints under way came before every record still in the writers.
    if (Status durable = checkpoint().wait(); !durable) return std::move(durable).error();
    if (!written) return std::move(written).error();
    if (!handed) return std::move(handed).error();
    return end;
  }

 private:
  Result<LoopEnd> feed() {
    const ConversionRequest& request = run_.request;
    const std::atomic<bool>& cancel = *request.cancel;
    if (cancel.load(std::memory_order_acquire)) return stop(LoopEnd::Cancelled);
    for (;;) {
      if (max_ticks_reached()) return stop_at_max_ticks();
      auto received = receive_ordered_batch(pipeline_);
      if (!received) {
        if (received.error().is(ConverterError::Kind::Cancelled)) return stop(LoopEnd::Cancelled);
        return std::move(received).error();
      }
      std::optional<ParsedBatch> batch = std::move(received).value();
      if (!batch) {
        if (cancel.load(std::memory_order_acquire)) return LoopEnd::Cancelled;
        run_.state.next_input_byte = run_.input_size();
        return LoopEnd::InputComplete;
      }
      // The records and the bytes they point into are taken out of the batch, which goes
      // back to the pipeline at once with the storage of the batch before: the parsers
      // need not wait for this thread to work through it.
      std::swap(records_, batch->records);
      std::swap(arena_, batch->arena);
      batch.reset();
      // One clock reading serves the whole batch's time threshold: the time makes a
      // checkpoint due at the batch's first record or, within the batch, not at all.
      batch_time_due_ = checkpoint_time_due(run_.cadence, Clock::now());
      current_ = batch_pool_.take(records_.size());
      handed_ticks_ = 0;
      for (ParsedRecord& item : records_) {
        if (cancel.load(std::memory_order_acquire)) return stop(LoopEnd::Cancelled);
        if (max_ticks_reached()) return stop_at_max_ticks();
        MIROK_TRY(process(item));
      }
      MIROK_TRY(hand_over_pending());
      current_.reset();
      if (lanes_.failed()) return lanes_.drain().error();
      if (cancel.load(std::memory_order_acquire)) return stop(LoopEnd::Cancelled);
    }
  }

  // Gives the writers the ticks of the current batch they have not been given yet.
  Status hand_over_pending() {
    if (!current_ || handed_ticks_ == current_->tick_count) return {};
    const std::size_t begin = handed_ticks_;
    handed_ticks_ = current_->tick_count;
    return lanes_.hand_over(current_, begin, handed_ticks_);
  }

  BackgroundCheckpoint& checkpoint() noexcept { return run_.checkpoint; }

  bool max_ticks_reached() const noexcept {
    return run_.request.max_ticks && run_.state.valid_ticks >= *run_.request.max_ticks;
  }

  Result<LoopEnd> stop(LoopEnd end) {
    MIROK_TRY(finish_tick_pipeline(pipeline_));
    return end;
  }

  Result<LoopEnd> stop_at_max_ticks() {
    MIROK_TRY(finish_tick_pipeline(pipeline_));
    if (run_.request.cancel->load(std::memory_order_acquire)) return LoopEnd::Cancelled;
    return LoopEnd::MaxTicks;
  }

  Status process(ParsedRecord& item) {
    if (auto* tick = std::get_if<ParsedTick>(&item)) return process_tick(*tick);
    if (auto* rejected = std::get_if<RejectRow>(&item)) return process_rejected(*rejected);
    return std::get<FailedRecord>(item).error;
  }

  Status process_tick(const ParsedTick& tick) {
    ConversionState& state = run_.state;
    state.next_input_byte = tick.next_input_byte;
    state.next_source_row = tick.next_row;
    if (!storable_.contains(tick.timestamp)) {
      return process_bad_tick(tick,
                              unstorable_tick_time(storable_, tick.timestamp, tick.source_row));
    }
    if (state.previous_timestamp && tick.timestamp < *state.previous_timestamp) {
      return process_bad_tick(
          tick, ConverterError::data(tick.source_row, "time_order",
                                     fmt::format("timestamp {} is before previous {}",
                                                 tick.timestamp, *state.previous_timestamp)));
    }

    if (state.valid_ticks == UINT64_MAX) return ConverterError::overflow("valid tick index");
    const std::uint64_t index = state.valid_ticks + 1;
    current_->add(tick, index);
    state.previous_timestamp = tick.timestamp;
    state.last_tick_epoch_millis = tick.timestamp;
    if (!state.first_tick_epoch_millis) state.first_tick_epoch_millis = tick.timestamp;
    count_checkpoint_record(run_.cadence);
    state.valid_ticks = index;
    if (--progress_countdown_ == 0) {
      progress_countdown_ = progress_every_;
      report_converting(run_);
    }
    return checkpoint_step();
  }

  // A parsed tick that no writer may see: a bad row like one the parser rejected.
  Status process_bad_tick(const ParsedTick& tick, ConverterError error) {
    if (run_.request.error_policy == ErrorPolicy::Stop) return error;
    ++run_.state.skipped_rows;
    count_checkpoint_record(run_.cadence);
    auto [code, message] = reject_code_and_message(error);
    return reject(tick.source_row, code, message, reject_row_text(tick.record, run_.start.profile));
  }

  Status process_rejected(const RejectRow& row) {
    ConversionState& state = run_.state;
    state.next_input_byte = row.next_input_byte;
    state.next_source_row = row.next_row;
    if (run_.request.error_policy == ErrorPolicy::Stop) return row.error;
    ++state.skipped_rows;
    count_checkpoint_record(run_.cadence);
    std::string code;
    std::string message;
    if (row.error.get<ConverterError::Csv>() != nullptr) {
      code = "csv_parse";
      message = row.error.message();
    } else if (const auto* data = row.error.get<ConverterError::Data>()) {
      code = std::string(data->code);
      message = data->message;
    } else {
      return row.error;
    }
    std::string raw =
        row.record.empty() ? std::string() : reject_row_text(row.record, run_.start.profile);
    return reject(row.source_row, code, message, raw);
  }

  Status reject(std::uint64_t source_row, std::string_view code, std::string_view message,
                std::string_view raw) {
    MIROK_TRY_ASSIGN(RejectWriter * writer,
                     open_reject_writer(run_.writers, run_.start.reject_path, run_.start.work_dir));
    MIROK_TRY(append_reject_row(*writer, source_row, code, message, raw));
    return checkpoint_step();
  }

  Status checkpoint_step() {
    if (!batch_time_due_ && !checkpoint_count_due(run_.cadence, run_.state.next_input_byte)) {
      return {};
    }
    batch_time_due_ = false;  // a checkpoint now restarts the time
    MIROK_TRY(hand_over_pending());
    MIROK_TRY(lanes_.drain());
    const Clock::time_point started = Clock::now();
    // The writers go on while the disk catches up with this checkpoint and the one before.
    DeferredSyncs syncs;
    MIROK_TRY_ASSIGN(JobCheckpoint captured, capture_in_progress_checkpoint(run_, syncs));
    MIROK_TRY(checkpoint().start(run_.start.paths, std::move(captured), std::move(syncs)));
    if (std::holds_alternative<FaultInjection::AfterCheckpoint>(run_.options.fault.point)) {
      // The fault stands for a crash after a durable checkpoint.
      MIROK_TRY(checkpoint().wait());
      MIROK_TRY(inject_fault_after_checkpoint(run_.options, run_.state.valid_ticks));
    }
    record_periodic_checkpoint(run_.cadence, started, run_.state.next_input_byte);
    return {};
  }

  ProductionRun& run_;
  TickPipeline& pipeline_;
  StorableTickTimes storable_;
  // Counted down per tick instead of a division per tick on this thread.
  std::uint64_t progress_every_;
  std::uint64_t progress_countdown_;
  WriterLanes lanes_;
  LaneBatchPool batch_pool_;
  LargeVector<ParsedRecord> records_;   // the records being consumed
  CsvRecordArena arena_;                // the bytes they point into
  std::shared_ptr<LaneBatch> current_;  // the batch being consumed
  std::size_t handed_ticks_ = 0;        // of current_'s ticks, those the writers have
  bool batch_time_due_ = false;
};

}  // namespace

Status write_in_progress_checkpoint(ProductionRun& run) {
  const PreparedStart& start = run.start;
  return write_conversion_checkpoint(start.paths, start.job_id, start.fingerprint, start.identity,
                                     start.profile_sha256, JobCheckpointStatus::InProgress,
                                     run.state, run.writers);
}

Result<JobCheckpoint> capture_in_progress_checkpoint(ProductionRun& run, DeferredSyncs& syncs) {
  const PreparedStart& start = run.start;
  return capture_conversion_checkpoint(start.job_id, start.fingerprint, start.identity,
                                       start.profile_sha256, JobCheckpointStatus::InProgress,
                                       run.state, run.writers, syncs);
}

TickPipelineLimits pipeline_limits(const StoragePlan& plan) {
  TickPipelineLimits limits;
  limits.records_per_batch = plan.batch_records;
  limits.parser_threads = plan.parser_threads;
  limits.queue_capacity = plan.queue_batches;
  limits.record_byte_limit = kPipelineRecordByteLimit;
  limits.batch_byte_limit = kPipelineBatchByteLimit;
  limits.reorder_window = plan.queue_batches;
  limits.source_block_bytes = kCsvSourceBlockBytes;
  return limits;
}

Result<ConversionReport> run_production(ProductionRun& run) {
  run.run_start = Clock::now();
  const ConversionRequest& request = run.request;
  const ConversionJobOptions& options = run.options;
  if (request.hash_outputs) run.level = VerificationLevel::Strict;

  MIROK_TRY_ASSIGN(run.start, prepare_start(request, options, /*dry_run=*/false));
  MIROK_TRY_ASSIGN(run.work_area_lock, lock_job_work_area(run.start, options));
  if (options.resume) {
    MIROK_TRY(start_resumed(run));
    if (run.published_earlier) {
      MIROK_TRY(remove_checkpoint_dir(run.start.paths));
      remove_empty_jobs_root(run.start.jobs_root);
      return std::move(*run.published_earlier);
    }
  } else if (Status started = start_fresh(run); !started) {
    abandon_fresh_work_area(run.start);
    return std::move(started).error();
  }

  run.setup_millis = millis_since(run.run_start);
  run.started_unix_millis = platform::unix_millis_now();
  run.conversion_start = Clock::now();
  MIROK_TRY_ASSIGN(
      TickPipeline pipeline,
      start_tick_pipeline(request.input, run.state.next_input_byte, run.state.next_source_row,
                          run.start.profile, run.start.header.columns, request.digits,
                          request.cancel, pipeline_limits(run.start.storage)));
  run.cadence =
      checkpoint_cadence(options.checkpoint_interval, run.state.next_input_byte, run.start.storage);

  ConversionLoop loop(run, pipeline);
  MIROK_TRY_ASSIGN(LoopEnd end, loop.run());
  if (end == LoopEnd::Cancelled) {
    MIROK_TRY(write_in_progress_checkpoint(run));
    return ConverterError::cancelled();
  }
  run.input_complete = end == LoopEnd::InputComplete;
  return finalize_and_publish(run);
}

}  // namespace production_detail

Result<ConversionReport> run_production(const ConversionRequest& request,
                                        const ConversionJobOptions& options,
                                        VerificationLevel level, JobProgressSink& progress) {
  // A request without a cancel flag simply cannot be cancelled.
  std::optional<ConversionRequest> with_flag;
  if (!request.cancel) {
    with_flag.emplace(request);
    with_flag->cancel = std::make_shared<std::atomic<bool>>(false);
  }
  production_detail::ProductionRun run(with_flag ? *with_flag : request, options, level, progress);
  return production_detail::run_production(run);
}

}  // namespace mirok::core
