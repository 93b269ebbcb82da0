/*
 * Runs one attempt of a CSV split, from its options to the point where finalize_csv_split takes
 * over. run_csv_split finds or refuses a checkpoint, takes the work area's lock, opens the source
 * and passes it with any reopened writer to SplitLoop, which sends each record to the work file of
 * the partition its timestamp falls in. They share one SplitRunState, from which checkpoints are
 * copied. So its counters and byte position must describe the same record, and the open partition
 * must be closed before a checkpoint is written.
 */
#include <fmt/format.h>

#include <system_error>

#include "csv_split/split_preflight.h"
#include "csv_split/split_run_state.h"
#include "csv_split/split_source_blocks.h"
#include "csv_split/split_source_reader.h"
#include "encoding/encoding.h"
#include "mirok/core/csv_profile.h"
#include "work_area/checkpoint_pair.h"
#include "work_area/run_work_area.h"

namespace mirok::core {
namespace {

namespace fs = std::filesystem;

// The record loop of one attempt: from the source's current position to its end (or
// to the end of a time range), writing every selected record into its partition.
class SplitLoop {
 public:
  // The position comes from the source, so a resumed attempt goes on counting where the checkpoint
  // stopped. Without a writer the first selected record opens a partition. State and source are
  // held by reference and must outlive the loop.
  SplitLoop(SplitRunState& state, SplitSourceBlocks& source, std::optional<PartitionWriter> writer)
      : state_(state), source_(source), writer_(std::move(writer)) {
    state_.records_read = source_.start_records_read();
    state_.next_input_byte = source_.start_byte();
    state_.previous_timestamp = source_.start_previous();
  }

  Status run() {
    const CsvSplitSpec& spec = *state_.spec;
    const std::int64_t start = state_.preview.selectedStartEpochMillis;
    const std::int64_t end = state_.preview.selectedEndEpochMillis;
    const std::uint64_t every_progress = spec.progressEveryRecords;
    const std::uint64_t every_checkpoint = state_.options->checkpointEveryRecords;
    // Counted from where this attempt starts: resumed at 2,500 records with an interval of 1,000,
    // the next checkpoint comes at 3,500.
    std::uint64_t last_checkpoint = state_.records_read;
    SourceBlock batch;
    for (;;) {
      MIROK_TRY(source_.next(batch));
      for (std::size_t i = 0; i < batch.records.size(); ++i) {
        // Asked before the record touches the state. Once the position has moved past a record, a
        // checkpoint taken before it was written would make the resume lose it.
        if (state_.cancel->load(std::memory_order_relaxed)) return cancel();
        const SourceBlockRecord& record = batch.records[i];
        // The end of the previous record is the start of this one; it is saved before the position
        // moves on, because a partition opened for this record keeps it.
        const std::uint64_t record_start = state_.next_input_byte;
        // The header is row 1, so the record in row 2 brings the count to 1.
        state_.records_read = record.row - 1;
        state_.next_input_byte = record.next_byte;
        state_.previous_timestamp = record.timestamp;
        if (record.timestamp < start) {
          state_.records_skipped = saturating_add(state_.records_skipped, 1);
        } else if (record.timestamp >= end) {
          // The end is exclusive. In a time range the first record at or after it ends the
          // reading; in the other modes such a record is an error.
          if (spec.mode != CsvSplitMode::TimeRange) {
            return record_past_selection_error(SplitRecord{{}, record.timestamp, record.row}, end);
          }
          // The record that ends the range counts as read and skipped, and its timestamp stays in
          // previous_timestamp. That is how run_csv_split sees after a resume that the range was
          // already read. source_fully_scanned stays false, as the rest of the source was not
          // looked at.
          state_.records_skipped = saturating_add(state_.records_skipped, 1);
          return close_partition_writer(writer_, state_.partitions);
        } else {
          MIROK_TRY(write_selected(record, batch.record_bytes(i), record_start));
        }
        const std::uint64_t read = state_.records_read;
        if (read % every_progress == 0) report_progress();
        // The min keeps the unsigned subtraction from wrapping: 5 read against a last checkpoint
        // at 8 gives 0, not a huge number.
        if (read - std::min(read, last_checkpoint) >= every_checkpoint) {
          // The order matters: closing settles the partition's state, the checkpoint copies it,
          // and only then is the partition reopened to take more records.
          MIROK_TRY(close_partition_writer(writer_, state_.partitions));
          MIROK_TRY(write_csv_split_checkpoint(
              state_.paths, state_.checkpoint(CsvSplitCheckpointStatus::InProgress)));
          MIROK_TRY_ASSIGN(writer_, reopen_last_partition(state_.partitions, state_.profile,
                                                          source_.line_terminator()));
          last_checkpoint = read;
        }
      }
      // Handled after the records of the same batch, so those before the fault are still written.
      // No checkpoint is made here; the latest one remains the point to resume from.
      if (batch.error) return std::move(*batch.error);
      if (batch.last) break;
    }
    // Catches a cancel that arrived after the last record, before the source is marked as fully
    // scanned.
    if (state_.cancel->load(std::memory_order_relaxed)) return cancel();
    state_.source_fully_scanned = true;
    return close_partition_writer(writer_, state_.partitions);
  }

 private:
  // A failure to close or to write the checkpoint is returned in place of the cancellation, so a
  // cancelled result means that the attempt can be resumed from here.
  Status cancel() {
    MIROK_TRY(close_partition_writer(writer_, state_.partitions));
    MIROK_TRY(write_csv_split_checkpoint(state_.paths,
                                         state_.checkpoint(CsvSplitCheckpointStatus::InProgress)));
    return ConverterError::cancelled();
  }

  // `bytes`: the record as written out, with its terminator.
  Status write_selected(const SourceBlockRecord& record, std::string_view bytes,
                        std::uint64_t record_start) {
    const std::vector<CsvSplitPreflightOutput>& plan = state_.preview.outputs;
    // Neighbouring records often share a partition, so the open one is tried before the plan is
    // searched. With a range of 0 to 1000, 999 stays in it and 1000 does not.
    const bool same =
        writer_ &&
        record.timestamp >= state_.partitions[writer_->partition].plan.startEpochMillis &&
        record.timestamp < state_.partitions[writer_->partition].plan.endEpochMillis;
    if (!same) {
      const CsvSplitPreflightOutput* entry = nullptr;
      for (const CsvSplitPreflightOutput& candidate : plan) {
        if (candidate.startEpochMillis <= record.timestamp &&
            record.timestamp < candidate.endEpochMillis) {
          entry = &candidate;
          break;
        }
      }
      if (entry == nullptr) {
        return ConverterError::argument(
            fmt::format("timestamp {} has no CSV split partition", record.timestamp));
      }
      // The old partition is closed while writer_ still refers to it; open_partition replaces the
      // writer.
      MIROK_TRY(close_partition_writer(writer_, state_.partitions));
      // Row minus 2 is the number of data records before this one: a partition starting at row 5
      // has rows 2, 3 and 4 before it, so 3.
      MIROK_TRY(open_partition(*entry, PartitionSourceStart{record_start, record.row - 2}));
    }
    // Looked up only now, since the push_back in open_partition can move the elements. The writer
    // holds an index for the same reason.
    PartitionState& partition = state_.partitions[writer_->partition];
    MIROK_TRY(writer_->file.write(bytes));
    partition.recordCount = saturating_add(partition.recordCount, 1);
    // Set once per partition; after a checkpoint or a resume the earlier value is kept, while
    // `last` moves with each record.
    if (!partition.first) partition.first = record.timestamp;
    partition.last = record.timestamp;
    state_.records_written = saturating_add(state_.records_written, 1);
    return {};
  }

  // The partition is entered in the state only after its file exists and the header is written, so
  // a failure on the way leaves the state without it.
  Status open_partition(const CsvSplitPreflightOutput& entry, PartitionSourceStart start) {
    const fs::path work_path = state_.paths.dir / (entry.partitionKey + ".csv.work");
    MIROK_TRY_ASSIGN(WorkFile file, create_work_file(entry.path, work_path));
    if (state_.profile.bom) MIROK_TRY(file.write(kUtf8Bom));
    // The index is the current size, the place the push_back below will fill. The byte order mark,
    // if any, is already in the file, ahead of the header.
    PartitionWriter writer{
        std::move(file),
        CsvByteWriter(split_delimiter(state_.profile), source_.line_terminator()),
        state_.partitions.size(),
        {}};
    writer.record.reserve(8 * 1024);
    MIROK_TRY(writer.write_record(source_.header()));
    // The counts start at zero because the header is not a record. partition_starts has to grow in
    // the same step, since both lists are matched by index.
    state_.partitions.push_back(PartitionState{entry, work_path, 0, 0, std::nullopt, std::nullopt});
    state_.partition_starts.push_back(start);
    writer_ = std::move(writer);
    return {};
  }

  void report_progress() {
    CsvSplitProgress p;
    p.stage = CsvSplitStage::Splitting;
    p.bytesRead = state_.next_input_byte;
    p.totalBytes = state_.preview.inputBytes;
    // The partition still being written is not complete: with three begun and a writer open, two
    // are reported.
    p.completedPartitions = state_.partitions.size() - (writer_ ? 1 : 0);
    p.totalPartitions = state_.preview.outputs.size();
    if (writer_) {
      const PartitionState& open = state_.partitions[writer_->partition];
      p.currentPartition = open.plan.partitionKey;
      p.currentOutput = open.plan.path;
    }
    state_.progress_context().report(std::move(p));
  }

  SplitRunState& state_;
  SplitSourceBlocks& source_;
  std::optional<PartitionWriter> writer_;
};

// The preflight for what the start found (a finalizing checkpoint skips the output
// absence check) and the request fingerprint.
Status prepare_split_run(SplitRunState& state, const CsvSplitSpec& spec,
                         const CsvSplitRunOptions& options) {
  // The start's check stands when it was made for the checkpoint found now.
  if (options.prepared && options.prepared->finalizing == state.finalizing_resume) {
    state.preview = options.prepared->preview;
    state.profile = options.prepared->profile;
  } else {
    // A finalizing attempt may already have moved some outputs to their final places, so their
    // presence must not be refused then.
    MIROK_TRY_ASSIGN(state.preview,
                     preflight_csv_split(spec, !state.finalizing_resume, state.profile));
  }
  // Needs the preview, so it comes after either branch.
  MIROK_TRY_ASSIGN(state.fingerprint, csv_split_request_fingerprint(spec, state.preview));
  return {};
}

}  // namespace

// Resume takes the lock before it looks at any checkpoint, while Fresh and Restart take it after
// the preflight. From there on, the presence of `checkpoint` decides whether work starts anew or
// is restored.
Result<CsvSplitReport> run_csv_split(const CsvSplitSpec& spec, const CsvSplitRunOptions& options,
                                     const std::atomic<bool>& cancel,
                                     const CsvSplitProgressSink& progress) {
  MIROK_TRY(check_csv_split_run_options(options));
  SplitRunState state;
  state.spec = &spec;
  state.options = &options;
  state.cancel = &cancel;
  // state.sink points into this object, so it has to live until finalize_csv_split returns.
  ForwardOnlySplitProgress forward_only(progress);
  state.sink = &forward_only.sink();
  MIROK_TRY_ASSIGN(const fs::path work_dir, csv_split_work_dir(spec.outputDir, options.runId));
  state.paths = checkpoint_paths(work_dir);
  const std::string run_name = fmt::format("CSV split run {}", options.runId);
  // Comes before the preflight, which then sees the output folder as the concluded commit left it.
  if (options.mode == CsvSplitStartMode::Restart) {
    MIROK_TRY(conclude_commit_before_restart(state.paths, kSplitWorkAreaLabel, run_name));
  }

  // Held until the run returns: a second run of the same id is refused, not interleaved.
  std::optional<platform::DirectoryLock> lock;
  std::optional<CsvSplitCheckpoint> checkpoint;
  if (options.mode == CsvSplitStartMode::Resume) {
    MIROK_TRY_ASSIGN(lock, lock_run_work_area(state.paths, WorkAreaStart::Resume,
                                              kSplitWorkAreaLabel, run_name));
    // A run killed in its clean-up, after it had published everything, left no
    // checkpoint: what is left of the clean-up is all there is to do.
    if (auto published = conclude_published_csv_split(spec, options.runId)) {
      return std::move(*published);
    }
    // A run that had published everything only cleans up: the checkpoint's own record says
    // so, and no input is read for it, so a touched input does not stand in the way.
    if (auto found = first_readable_checkpoint<CsvSplitCheckpoint>(
            state.paths, read_csv_split_checkpoint_file)) {
      if (auto published =
              published_by_checkpoint_run(spec, options.runId, state.paths, found->record)) {
        // The names its commit gave are made durable before the work area that proves them
        // goes.
        std::vector<fs::path> finals = {published->reportPath};
        for (const CsvSplitOutputReport& output : published->outputs) finals.push_back(output.path);
        MIROK_TRY(flush_published_names(finals));
        finish_split_clean_up(state.paths);
        return std::move(*published);
      }
    }
    // The current checkpoint is taken when it matches this run, else the previous one; a
    // failing preflight is the request's fault and ends the start.
    std::optional<ConverterError> request_error;
    auto accept = [&](const fs::path& file, const CsvSplitCheckpoint& candidate) -> Status {
      // Set for each candidate before the preparation, which uses it to decide whether the start's
      // own check still holds and whether outputs must be absent.
      state.finalizing_resume = candidate.status == CsvSplitCheckpointStatus::Finalizing;
      if (Status prepared = prepare_split_run(state, spec, options); !prepared) {
        request_error = prepared.error();
        return prepared;
      }
      MIROK_TRY(
          match_csv_split_checkpoint(candidate, options.runId, state.fingerprint, state.preview));
      return check_csv_split_checkpoint_offset(file, candidate, spec.input, state.profile);
    };
    auto loaded = load_csv_split_checkpoint(state.paths, accept);
    // Looked at first: a failed preflight also makes the load fail, and its own error is the one
    // to return.
    if (request_error) return std::move(*request_error);
    if (!loaded) return std::move(loaded).error();
    checkpoint = std::move(loaded).value();
    state.finalizing_resume = checkpoint->status == CsvSplitCheckpointStatus::Finalizing;
  } else {
    MIROK_TRY(prepare_split_run(state, spec, options));
  }
  if (options.mode != CsvSplitStartMode::Resume) {
    // After the preflight: a start it refuses leaves the work area as it was.
    const WorkAreaStart start =
        options.mode == CsvSplitStartMode::Restart ? WorkAreaStart::Restart : WorkAreaStart::Fresh;
    MIROK_TRY_ASSIGN(lock, lock_run_work_area(state.paths, start, kSplitWorkAreaLabel, run_name));
  }
  // Checked under the lock, so another run of the same id cannot add a checkpoint between this
  // test and the work that follows.
  if (options.mode == CsvSplitStartMode::Fresh && has_checkpoint_files(state.paths)) {
    return ConverterError::resume(
        fmt::format("CSV split work directory already exists: {}; use resume or restart",
                    path_display(work_dir)));
  }

  state.started = platform::MonotonicClock::now();
  {
    CsvSplitProgress p;
    p.stage = CsvSplitStage::Preflight;
    p.totalBytes = state.preview.inputBytes;
    p.totalPartitions = state.preview.outputs.size();
    state.progress_context().report(std::move(p));
  }

  std::optional<SplitSourceReader> source;
  std::optional<PartitionWriter> writer;
  if (!checkpoint) {
    std::error_code ec;
    fs::create_directories(work_dir, ec);
    if (ec) return ConverterError::io_errno(work_dir, ec.value());
    MIROK_TRY_ASSIGN(SplitSourceReader opened, open_split_source(spec.input, state.profile));
    source.emplace(std::move(opened));
    MIROK_TRY_ASSIGN(state.started_unix_millis, csv_split_unix_millis_now());
    state.next_input_byte = source->next_input_byte();
    platform::crash_point("first-checkpoint");
    // Written before any record is read, so a run killed early on can already be resumed.
    MIROK_TRY(write_csv_split_checkpoint(state.paths,
                                         state.checkpoint(CsvSplitCheckpointStatus::InProgress)));
  } else {
    // Comes before the source is opened and before finalizing, which expects the partitions at
    // their work paths.
    if (state.finalizing_resume)
      MIROK_TRY(restore_finalizing_split_outputs(checkpoint->partitions));
    state.records_read = checkpoint->recordsRead;
    state.records_written = checkpoint->recordsWritten;
    state.records_skipped = checkpoint->recordsSkipped;
    state.next_input_byte = checkpoint->nextInputByte;
    state.previous_timestamp = checkpoint->previousEpochMillis;
    state.source_fully_scanned = checkpoint->sourceFullyScanned;
    state.started_unix_millis = checkpoint->startedUnixMillis;
    state.partitions = checkpoint->partitions;
    // The starts are not in the checkpoint, so restored partitions get empty entries; these keep
    // the indexes level with `partitions` when new ones are added.
    state.partition_starts.assign(state.partitions.size(), std::nullopt);
    MIROK_TRY_ASSIGN(
        SplitSourceReader opened,
        open_split_source_at(spec.input, state.profile, checkpoint->nextInputByte,
                             checkpoint->recordsRead, checkpoint->previousEpochMillis));
    source.emplace(std::move(opened));
    if (!state.finalizing_resume) {
      MIROK_TRY_ASSIGN(writer, reopen_last_partition(state.partitions, state.profile,
                                                     source->line_terminator()));
    }
  }

  // A time range's reading ended at the first record at or after its end: a resume after
  // that reads nothing more, so that no record is counted twice.
  const bool range_read = spec.mode == CsvSplitMode::TimeRange && state.previous_timestamp &&
                          *state.previous_timestamp >= state.preview.selectedEndEpochMillis;
  if (!state.finalizing_resume) {
    if (range_read) {
      // The writer was reopened above, so it has to be closed again before the checkpoint below.
      MIROK_TRY(close_partition_writer(writer, state.partitions));
    } else {
      SplitSourceBlocks ahead(std::move(*source), split_delimiter(state.profile));
      source.reset();
      SplitLoop loop(state, ahead, std::move(writer));
      MIROK_TRY(loop.run());
    }
    // The count includes earlier attempts, as it was restored from the checkpoint. With nothing
    // written there is nothing to resume, so the checkpoint directory goes too.
    if (state.records_written == 0) {
      MIROK_TRY(remove_checkpoint_dir(state.paths));
      return ConverterError::argument("CSV split selected range contains zero records");
    }
    // Records that everything was read, so a run killed while finalizing does not go back to the
    // last periodic checkpoint and read again.
    MIROK_TRY(write_csv_split_checkpoint(state.paths,
                                         state.checkpoint(CsvSplitCheckpointStatus::InProgress)));
  }
  // Releases a source that no loop took over: that of a finalizing resume, or of a range already
  // read.
  source.reset();
  return finalize_csv_split(state);
}

}  // namespace mirok::core
