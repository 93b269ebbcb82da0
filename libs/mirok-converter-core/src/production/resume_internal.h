// Resuming a production run from its newest checkpoint. Before a byte is converted the
// checkpoint must prove that it belongs to exactly the request being run now: same job,
// request fingerprint, input file, CSV Profile, outputs and paths, and work files that
// still hold every byte it records. No check changes the work area; only the writer
// restore cuts work files back, after every check passed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "compiled_profile/compiled_profile.h"
#include "mirok/core/checkpoint_files.h"
#include "mirok/core/conversion_request.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/error.h"
#include "mirok/core/input_identity.h"
#include "mirok/core/result.h"
#include "mirok/core/resume.h"
#include "production/job_checkpoint.h"
#include "production/output_plan_internal.h"

namespace mirok::core {

// What the current request implies, computed before a checkpoint is read.
struct ResumeContext {
  std::string job_id;
  std::string request_fingerprint;
  InputIdentity input_identity;  // of the input file now
  std::string profile_sha256;    // of the CSV Profile file now
  std::uint64_t data_start_byte = 0;
  // The Profile and the input's mapped columns, to read again the record a checkpoint
  // last took.
  CsvProfile profile;
  ColumnIndexes columns;
  ConversionRequest request;
  ConversionJobOptions options;
  OutputDirectories dirs;
  std::filesystem::path output_dir;  // canonical
  std::filesystem::path work_dir;    // <canonical output dir>/.mirok-jobs/<job id>
  std::filesystem::path reject_path;
};

using AcceptedCheckpoint = LoadedCheckpoint<JobCheckpoint>;

// The work directory must lie strictly below its jobs root; then the current file, else
// the previous one, must pass every check. `Resume` "no fully valid checkpoint in {}
// (current: {}; previous: {})" with both reasons otherwise.
Result<AcceptedCheckpoint> locate_resume_checkpoint(const CheckpointPaths& paths,
                                                    const ResumeContext& context);

// Every comparison of a checkpoint that read with the request, in order; the first
// failure ends them: its job, request fingerprint, input identity, Profile and input
// offset range, its output selection and paths, its work files' lengths (each by
// check_work_file_length), then check_checkpoint_against_bytes.
Status check_checkpoint_against(const JobCheckpoint& checkpoint, const ResumeContext& context);

// What a checkpoint takes from the bytes it names must be there: its counters agree with
// its writers', the bar in progress of every FXT writer is the one its last record
// carries, and the input record that ends at `nextInputByte` is the one it took last (a
// tick with its latest timestamp and bid, or the row its reject file ends with). Only the
// few bytes before that offset and the last records of the work files are read. `Resume`
// "checkpoint counters do not add up", "checkpoint FXT bar in progress does not match
// its work file: {}" or "checkpoint input offset {} does not follow the record it took
// last", each with "; refusing resume".
Status check_checkpoint_against_bytes(const JobCheckpoint& checkpoint,
                                      const ResumeContext& context);

// The ordered comparisons of one checkpoint file with the context. A read failure is its
// bare text; every later failure is "{file}: {error display}".
Expected<AcceptedCheckpoint, std::string> resume_from_checkpoint(const std::filesystem::path& file,
                                                                 const ResumeContext& context);

// The comparison key of a path: absolute, canonical up to its deepest existing
// ancestor with the missing components appended, ASCII letters lower-cased. `Resume`
// "cannot resolve checkpoint path: {}" when no ancestor exists or a missing component
// has no name.
Result<std::filesystem::path> checkpoint_path_key(const std::filesystem::path& path);

// `Resume` "{label} path does not match the current request: {recorded} != {expected}"
// unless both paths have the same key.
Status check_checkpoint_path(std::string_view label, const std::filesystem::path& recorded,
                             const std::filesystem::path& expected);

// The work file must hold at least `work_len` bytes; without a work file, a finalizing
// checkpoint accepts an already published final file of exactly `work_len` bytes.
// `Resume` "work file is shorter than checkpoint: {} ({} < {})", "finalizing output
// length mismatch: {} ({} != {})" or "checkpoint work file is missing: {}".
Status check_work_file_length(JobCheckpointStatus status, const std::filesystem::path& final_path,
                              const std::filesystem::path& work_path, std::uint64_t work_len);

// The length of `path` when it names a regular file (links followed).
std::optional<std::uint64_t> regular_file_length(const std::filesystem::path& path);

// Rebuilds the run's writers from an accepted checkpoint, every work file cut back to
// its checkpointed length.
Result<WriterSet> restore_writers_from_checkpoint(const ConversionRequest& request,
                                                  const ConversionJobOptions& options,
                                                  const OutputDirectories& dirs,
                                                  const std::filesystem::path& work_dir,
                                                  const JobCheckpoint& checkpoint);

// Before a resume from a finalizing checkpoint rebuilds its writers: every output whose
// work file an interrupted commit already moved is copied back from its final path.
Status restore_finalizing_work_files(const JobCheckpoint& checkpoint);
Status restore_finalizing_work_file(const std::filesystem::path& final_path,
                                    const std::filesystem::path& work_path, std::uint64_t work_len);

}  // namespace mirok::core
