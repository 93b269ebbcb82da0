/*
 * Turns the state of a running conversion into a checkpoint record on disk, and turns checkpoint
 * files back into records and summaries. Both ways of taking a checkpoint run through
 * take_conversion_checkpoint, which checks the work files, collects the writer states and fills a
 * record begun by new_job_checkpoint. write_conversion_checkpoint then writes that record at once,
 * while capture_conversion_checkpoint hands it back with flushes still owed. Loading a checkpoint
 * and deciding whether the current one may become the fallback both use read_job_checkpoint_file,
 * so the two apply one test.
 */
#include "mirok/core/checkpoint_writing.h"
#include "production/checkpoint_writing_internal.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "mirok/core/checkpoint_cadence.h"
#include "work_area/checkpoint_pair.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

// The work files a checkpoint of `writers` will describe.
std::vector<const WorkFile*> open_work_files(const WriterSet& writers) {
  // The pointers borrow from `writers`, so the list must be used before a writer is moved or
  // destroyed. Its order (FXT, HST, MT5 tick, MT5 bar, reject) also decides which file an error
  // names when several have lost their names.
  std::vector<const WorkFile*> files;
  auto add = [&files](const WorkFile& file) {
    if (file.is_open()) files.push_back(&file);
  };
  for (const FxtWriter& writer : writers.fxt) add(writer.file);
  for (const HstWriter& writer : writers.hst) add(writer.file);
  if (writers.mt5_tick) add(writers.mt5_tick->file);
  if (writers.mt5_bar) add(writers.mt5_bar->file);
  if (writers.reject) add(writers.reject->file);
  return files;
}

}  // namespace

Status write_job_checkpoint(const CheckpointPaths& paths, const JobCheckpoint& checkpoint) {
  // The whole text is built in memory first, so a record that cannot be encoded returns here
  // before the checkpoint files are touched.
  std::string text;
  MIROK_TRY(write_job_checkpoint_body(checkpoint, text));
  // Only a current file that is itself a usable checkpoint may become the fallback.
  return write_checkpoint_text(
      paths, text, [](const fs::path& current) { return read_job_checkpoint_file(current).ok(); });
}

Expected<JobCheckpoint, std::string> read_job_checkpoint_file(const fs::path& path) {
  // The callback decodes in three steps: text to JSON, JSON to record, then the check of schema
  // and contract. Failures come back as plain messages naming the file, not as a ConverterError.
  return read_sealed_checkpoint<JobCheckpoint>(
      path,
      [](const fs::path& file,
         std::string_view text) -> Expected<DecodedCheckpoint<JobCheckpoint>, std::string> {
        auto value = parse_json(text);
        if (!value) return invalid_checkpoint_json_message(file, value.error().message());
        auto checkpoint = job_checkpoint_from_json(*value);
        if (!checkpoint) return invalid_checkpoint_json_message(file, checkpoint.error().message());
        // Both values must match. The test needs a decoded record, so a file of another schema
        // whose fields do not decode is reported as invalid JSON, not as an unsupported contract.
        if (checkpoint->schema_version != kJobCheckpointSchemaVersion ||
            checkpoint->contract != kProductionContract) {
          return unsupported_checkpoint_contract_message(file, checkpoint->schema_version,
                                                         checkpoint->contract);
        }
        // The parsed JSON tree is handed back along with the typed record, so
        // read_sealed_checkpoint has both to work with.
        return DecodedCheckpoint<JobCheckpoint>{std::move(value).value(),
                                                std::move(checkpoint).value()};
      });
}

Result<CheckpointSummary> load_job_checkpoint(const fs::path& work_dir) {
  // The last callback accepts whatever record it is given: no job id or request fingerprint is
  // compared here. A caller that needs the checkpoint of one particular job has to compare the
  // job_id in the summary.
  auto chosen = choose_checkpoint<JobCheckpoint>(
      checkpoint_paths(work_dir), read_job_checkpoint_file,
      [](const fs::path&, const JobCheckpoint&) { return Status(); });
  if (!chosen) return chosen.error().both("no usable checkpoint");
  return summarize_job_checkpoint(chosen->path, chosen->record);
}

CheckpointSummary summarize_job_checkpoint(const fs::path& path, const JobCheckpoint& checkpoint) {
  CheckpointSummary summary;
  summary.checkpoint_path = path;
  summary.job_id = checkpoint.job_id;
  summary.status = std::string(job_checkpoint_status_name(checkpoint.status));
  summary.valid_ticks = checkpoint.valid_ticks;
  summary.skipped_rows = checkpoint.skipped_rows;
  summary.next_input_byte = checkpoint.next_input_byte;
  summary.input_bytes = checkpoint.input_identity.bytes;
  return summary;
}

JobCheckpoint new_job_checkpoint(std::string_view job_id, std::string_view request_fingerprint,
                                 const InputIdentity& input_identity,
                                 std::string_view profile_sha256, JobCheckpointStatus status,
                                 const ConversionState& state) {
  // The viewed strings and the input identity are copied into the record, so it does not depend on
  // the caller's buffers afterwards.
  JobCheckpoint checkpoint;
  checkpoint.status = status;
  checkpoint.job_id = std::string(job_id);
  checkpoint.request_fingerprint = std::string(request_fingerprint);
  checkpoint.input_identity = input_identity;
  checkpoint.profile_sha256 = std::string(profile_sha256);
  set_conversion_state(checkpoint, state);
  return checkpoint;
}

namespace {

// With a null `deferred` the writers flush before giving their state; otherwise their flushes are
// left to it. A failing writer returns before the counter is raised, but writers handled earlier
// in the call are not rolled back.
Result<JobCheckpoint> take_conversion_checkpoint(std::string_view job_id,
                                                 std::string_view request_fingerprint,
                                                 const InputIdentity& input_identity,
                                                 std::string_view profile_sha256,
                                                 JobCheckpointStatus status, ConversionState& state,
                                                 WriterSet& writers, DeferredSyncs* deferred) {
  // Linux keeps writing into files whose work area was deleted; a checkpoint over them
  // would describe bytes that no resume and no commit can reach.
  const std::vector<const WorkFile*> files = open_work_files(writers);
  MIROK_TRY(require_work_files_linked(files));

  std::vector<FxtWriterCheckpoint> fxt;
  fxt.reserve(writers.fxt.size());
  for (FxtWriter& writer : writers.fxt) {
    MIROK_TRY_ASSIGN(FxtWriterCheckpoint writer_state, checkpoint_fxt_writer(writer, deferred));
    fxt.push_back(std::move(writer_state));
  }
  std::vector<HstWriterState> hst;
  hst.reserve(writers.hst.size());
  for (HstWriter& writer : writers.hst) {
    MIROK_TRY_ASSIGN(HstWriterState writer_state, checkpoint_hst_writer(writer, deferred));
    hst.push_back(std::move(writer_state));
  }
  std::optional<SharedM1State> shared_m1;
  // Unlike the writers around it, the shared M1 builder takes no `deferred` and has no failure to
  // pass on.
  if (writers.shared_m1) shared_m1 = checkpoint_shared_m1_builder(*writers.shared_m1);
  std::optional<Mt5TickCsvState> mt5_tick;
  // A writer the run does not have leaves its optional empty in the record, rather than a default
  // state that would look like a writer with nothing written.
  if (writers.mt5_tick) {
    MIROK_TRY_ASSIGN(mt5_tick, checkpoint_mt5_tick_csv(*writers.mt5_tick, deferred));
  }
  std::optional<Mt5BarCsvState> mt5_bar;
  if (writers.mt5_bar) {
    MIROK_TRY_ASSIGN(mt5_bar, checkpoint_mt5_bar_csv(*writers.mt5_bar, deferred));
  }
  std::optional<RejectWriterState> reject;
  if (writers.reject) {
    MIROK_TRY_ASSIGN(reject, checkpoint_reject_writer(*writers.reject, deferred));
  }

  // Counted once the writers are durable (or their flushes handed on), even when writing
  // the file fails below.
  ++state.checkpoints_written;

  // Must follow the increment, because the counters are copied from `state` here: with 4
  // checkpoints before the call, the record counts itself and says 5.
  JobCheckpoint checkpoint = new_job_checkpoint(job_id, request_fingerprint, input_identity,
                                                profile_sha256, status, state);
  checkpoint.fxt = std::move(fxt);
  checkpoint.hst = std::move(hst);
  checkpoint.shared_m1 = std::move(shared_m1);
  checkpoint.mt5_tick = std::move(mt5_tick);
  checkpoint.mt5_bar = std::move(mt5_bar);
  checkpoint.reject = std::move(reject);
  return checkpoint;
}

}  // namespace

Status write_conversion_checkpoint(const CheckpointPaths& paths, std::string_view job_id,
                                   std::string_view request_fingerprint,
                                   const InputIdentity& input_identity,
                                   std::string_view profile_sha256, JobCheckpointStatus status,
                                   ConversionState& state, WriterSet& writers) {
  // The null argument leaves no flush pending, which is what allows the record to be written
  // directly after this step.
  MIROK_TRY_ASSIGN(JobCheckpoint checkpoint,
                   take_conversion_checkpoint(job_id, request_fingerprint, input_identity,
                                              profile_sha256, status, state, writers, nullptr));
  return write_job_checkpoint(paths, checkpoint);
}

Status require_work_files_linked(std::span<const WorkFile* const> files) {
  for (const WorkFile* file : files) {
    MIROK_TRY_ASSIGN(bool unlinked, file->is_unlinked());
    // is_unlinked succeeded and merely answered yes, so there is no system error to pass on and
    // ENOENT is supplied by hand. An error from is_unlinked itself is returned unchanged by the
    // line above.
    if (unlinked) return ConverterError::io_errno(file->work_path(), ENOENT);
  }
  return {};
}

// Collects segments into groups in order of first appearance, then sorts inside the groups and
// finally the groups themselves. For example M5 segment 1, M1 segment 0, M5 segment 0 first gives
// M5 {1, 0} and M1 {0}, and ends as M1 {0} and M5 {0, 1}.
std::vector<FxtWriterCheckpoint> group_finished_fxt_segments(
    std::span<const FinishedOutput> fxt_outputs) {
  std::vector<FxtWriterCheckpoint> groups;
  for (const FinishedOutput& output : fxt_outputs) {
    const FxtSegmentState* segment = output.state_as<FxtSegmentState>();
    if (segment == nullptr) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const FxtWriterCheckpoint& g) {
      return g.timeframe == segment->timeframe;
    });
    if (group == groups.end()) {
      groups.push_back(FxtWriterCheckpoint{segment->timeframe, {}});
      // push_back invalidates the old end iterator and may move the whole vector, so `group` has
      // to be taken again before it is used below.
      group = groups.end() - 1;
    }
    // The output is const and keeps its own state, so the group receives a clone.
    group->segments.push_back(clone_fxt_segment_state(*segment));
  }
  for (FxtWriterCheckpoint& group : groups) {
    std::stable_sort(group.segments.begin(), group.segments.end(),
                     [](const FxtSegmentState& a, const FxtSegmentState& b) {
                       return a.segment_index < b.segment_index;
                     });
  }
  // A plain sort is enough here: the search above allows one group per timeframe, so no two groups
  // compare equal.
  std::sort(groups.begin(), groups.end(),
            [](const FxtWriterCheckpoint& a, const FxtWriterCheckpoint& b) {
              return a.timeframe < b.timeframe;
            });
  return groups;
}

Result<JobCheckpoint> capture_conversion_checkpoint(std::string_view job_id,
                                                    std::string_view request_fingerprint,
                                                    const InputIdentity& input_identity,
                                                    std::string_view profile_sha256,
                                                    JobCheckpointStatus status,
                                                    ConversionState& state, WriterSet& writers,
                                                    DeferredSyncs& deferred) {
  // state.checkpoints_written has already risen when this returns successfully, although the
  // deferred flushes have not yet run.
  return take_conversion_checkpoint(job_id, request_fingerprint, input_identity, profile_sha256,
                                    status, state, writers, &deferred);
}

}  // namespace mirok::core
