// Writing and reading the checkpoint files of a production run, and taking an
// in-progress checkpoint of a run's writers: every work file is made durable first, so a
// checkpoint never refers to bytes that are not on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/checkpoint_writing.h"
#include "mirok/core/error.h"
#include "mirok/core/input_identity.h"
#include "mirok/core/result.h"
#include "production/job_checkpoint.h"
#include "production/output_plan_internal.h"
#include "production_writers/finished_output.h"
#include "production_writers/fxt_writer.h"

namespace mirok::core {

// Writes the checkpoint to "checkpoint.next.json" with its final line feed, flushes it
// and rotates the files; a current file that does not read as a checkpoint of this
// schema and contract is deleted rather than kept as the previous one.
Status write_job_checkpoint(const CheckpointPaths& paths, const JobCheckpoint& checkpoint);

// One checkpoint file, or the plain reason it gives none: "{} is missing", "cannot read
// {}: {}", "invalid JSON in {}: {}" or "unsupported checkpoint contract in {}: schema={}
// contract={}".
Expected<JobCheckpoint, std::string> read_job_checkpoint_file(const std::filesystem::path& path);

// What the job manager shows of a checkpoint read from `path`.
CheckpointSummary summarize_job_checkpoint(const std::filesystem::path& path,
                                           const JobCheckpoint& checkpoint);

// A checkpoint of this converter with the run's identity and counters and no writer
// states yet.
JobCheckpoint new_job_checkpoint(std::string_view job_id, std::string_view request_fingerprint,
                                 const InputIdentity& input_identity,
                                 std::string_view profile_sha256, JobCheckpointStatus status,
                                 const ConversionState& state);

// Takes a checkpoint of an open run: checks that no work file lost its name (a deleted
// work area fails with `Io` "not found" naming the work file, before anything is
// written), then syncs every writer (FXT, HST, MT5 tick, MT5 M1, reject) and collects
// its state, counts the checkpoint in `state.checkpoints_written` (kept even when a
// later step fails) and writes the record with write_job_checkpoint. The first failure
// returns at once; later writers are not touched and the checkpoint files stay as they
// were.
Status write_conversion_checkpoint(const CheckpointPaths& paths, std::string_view job_id,
                                   std::string_view request_fingerprint,
                                   const InputIdentity& input_identity,
                                   std::string_view profile_sha256, JobCheckpointStatus status,
                                   ConversionState& state, WriterSet& writers);

// The record write_conversion_checkpoint writes, taken the same way but with the
// writers' device flushes left to `deferred`: the record may be written only once
// deferred->flush() succeeded.
Result<JobCheckpoint> capture_conversion_checkpoint(std::string_view job_id,
                                                    std::string_view request_fingerprint,
                                                    const InputIdentity& input_identity,
                                                    std::string_view profile_sha256,
                                                    JobCheckpointStatus status,
                                                    ConversionState& state, WriterSet& writers,
                                                    DeferredSyncs& deferred);

// Before a checkpoint: every open work file must still have its name. Linux lets a run
// write on into files whose work area was deleted, and a checkpoint would then describe
// bytes nobody can resume or publish. `Io` "No such file or directory" naming the first
// work file without a name.
Status require_work_files_linked(std::span<const WorkFile* const> files);

// The writer states of the final checkpoint from the finished FXT segments of all
// writers: one entry per timeframe in timeframe order, its segments by index. Outputs
// without an FXT segment state are not FXT segments and are skipped.
std::vector<FxtWriterCheckpoint> group_finished_fxt_segments(
    std::span<const FinishedOutput> fxt_outputs);

}  // namespace mirok::core
