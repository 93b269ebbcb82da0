// What one production run keeps between its stages; shared by the run's loop, its
// finalisation and the start dry run. Owned by the run's thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "mirok/core/checkpoint_cadence.h"
#include "mirok/core/checkpoint_files.h"
#include "mirok/core/conversion_estimate.h"
#include "mirok/core/conversion_report.h"
#include "mirok/core/conversion_request.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/input_identity.h"
#include "mirok/core/job_progress.h"
#include "mirok/core/platform.h"
#include "mirok/core/storage_plan.h"
#include "production/background_checkpoint.h"
#include "production/job_checkpoint.h"
#include "production/output_plan_internal.h"
#include "production/resume_internal.h"
#include "verification/output_verification.h"

namespace mirok::core::production_detail {

using Clock = std::chrono::steady_clock;

// The values every start computes before it looks at the job work area.
struct PreparedStart {
  std::filesystem::path output_dir;  // canonical
  OutputDirectories dirs;
  StoragePlan storage;  // probed by a real run only
  CsvProfile profile;
  std::string profile_sha256;
  InputIdentity identity;
  std::string fingerprint;
  std::string job_id;
  std::filesystem::path jobs_root;
  std::filesystem::path work_dir;
  CheckpointPaths paths;
  PreflightEstimate estimate;
  InputHeader header;
  std::filesystem::path reject_path;
};

// Steps shared by the run and the dry run, in the run's order. A dry run probes no
// storage and neither removes nor hides anything.
Result<PreparedStart> prepare_start(const ConversionRequest& request,
                                    const ConversionJobOptions& options, bool dry_run);

struct ProductionRun {
  ProductionRun(const ConversionRequest& r, const ConversionJobOptions& o, VerificationLevel l,
                JobProgressSink& s)
      : request(r), options(o), level(l), sink(s) {}

  const ConversionRequest& request;
  const ConversionJobOptions& options;
  VerificationLevel level;  // effective: strict with hashOutputs
  JobProgressSink& sink;

  PreparedStart start;
  ConversionState state;
  WriterSet writers;
  CheckpointCadence cadence;
  bool resumed_from_finalizing = false;
  std::uint64_t resumed_from_valid_ticks = 0;
  bool input_complete = false;
  // Held from the start until the run returns (none: a resume found no work area).
  std::optional<platform::DirectoryLock> work_area_lock;
  // A resume of a job whose outputs were all published earlier: its report.
  std::optional<ConversionReport> published_earlier;
  // Final paths (as keys) that an earlier attempt of this job already published: a
  // resumed commit may replace exactly these.
  std::set<std::filesystem::path> published_by_earlier_attempt;

  Clock::time_point run_start;
  Clock::time_point conversion_start;
  std::int64_t started_unix_millis = 0;
  std::uint64_t setup_millis = 0;
  std::uint64_t conversion_millis = 0;
  std::uint64_t writer_finalize_millis = 0;
  std::uint64_t verification_millis = 0;
  std::uint64_t pre_publish_millis = 0;
  std::uint64_t duration_millis = 0;

  // The checkpoints being made durable; last, so they are waited for before anything else
  // of the run goes.
  BackgroundCheckpoint checkpoint;

  std::uint64_t input_size() const noexcept { return start.identity.bytes; }
};

std::uint64_t millis_since(Clock::time_point from) noexcept;

ResumeContext resume_context_of(const PreparedStart& start, const ConversionRequest& request,
                                const ConversionJobOptions& options);

// `Resume` "job work directory already exists: {}; use --resume or --restart" when the
// job work area holds a checkpoint of this job, or something other than a folder stands
// at its name. An area without one may be started afresh.
Status refuse_existing_work_dir(const PreparedStart& start);

// A checkpoint of the open run with status "in_progress".
Status write_in_progress_checkpoint(ProductionRun& run);

// The same checkpoint with the writers' device flushes left to `syncs`: it may be
// written once they succeeded (BackgroundCheckpoint).
Result<JobCheckpoint> capture_in_progress_checkpoint(ProductionRun& run, DeferredSyncs& syncs);

// The converting progress report of the run's current position.
void report_converting(ProductionRun& run);

// The continuation after the loop: final checkpoint, verification, reports, commit.
Result<ConversionReport> finalize_and_publish(ProductionRun& run);

}  // namespace mirok::core::production_detail
