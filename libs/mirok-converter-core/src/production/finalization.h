// The end of a production run after its loop, and the writer helpers the loop shares
// with it: completed minute bars, the lazily opened reject file, the hand-over of
// finished outputs, the clean-up of the jobs root and the test hooks of `fault`.
#pragma once

#include <filesystem>
#include <vector>

#include <mirok/core/conversion_request.h>
#include <mirok/core/error.h>
#include "production/output_plan_internal.h"
#include "production_writers/finished_output.h"
#include "production_writers/minute_bars.h"
#include "production_writers/reject_writer.h"
#include "work_area/staged_commit.h"

namespace mirok::core {

// Folds one finished minute into every HST writer (in order), then into the MT5 M1 CSV
// writer. The first failure ends it; writers handled before it keep their changes.
Status write_completed_m1_bar(WriterSet& writers, const HstBarState& bar);

// The run's reject writer, opened at its first rejected row: the work file
// "rejects.work" in the job work directory, published later as `reject_path`.
Result<RejectWriter*> open_reject_writer(WriterSet& writers,
                                         const std::filesystem::path& reject_path,
                                         const std::filesystem::path& job_work_dir);

// The run's finished outputs, by list, in commit order.
struct FinishedOutputs {
  std::vector<FinishedOutput> fxt;  // writers in request order, segments by index
  std::vector<FinishedOutput> hst;
  std::vector<FinishedOutput> mt5;  // tick CSV, then M1 CSV
  std::optional<FinishedOutput> reject;
};

// The commit item of a finished output: never armed, so that dropping it can never
// delete a work file a resume needs.
CommitItem commit_item_for_output(const FinishedOutput& output);

// Gives up the staged path of every item, so that nothing moves or deletes the files.
void release_commit_items(std::vector<CommitItem>& items) noexcept;

// After a published run: removes the jobs root when it is a directory (not a link)
// holding nothing; an empty one that cannot be removed is the clean-up's warning on the
// standard error stream, "conversion succeeded, but checkpoint cleanup failed: {}".
void remove_empty_jobs_root(const std::filesystem::path& jobs_root) noexcept;

// A job work area left behind after its outputs were published carries this file: the
// run has succeeded, and the next fresh start of the job removes the area instead of
// refusing it.
inline constexpr std::string_view kPublishedWorkAreaMarkerName = "published.marker";
// Writes the marker into `work_dir`; without it the area blocks a fresh start as any
// other does, so a failure is ignored.
void mark_published_work_area(const std::filesystem::path& work_dir) noexcept;
// True when `work_dir` holds the marker as a regular file (not through a link).
bool is_published_work_area(const std::filesystem::path& work_dir) noexcept;
// The run's warning for a work area that could not be removed after publication.
std::string published_work_area_warning(const std::filesystem::path& work_dir,
                                        const ConverterError& error);

// ---------------------------------------------------------------------------
// Test hooks of ConversionJobOptions::fault; a request never sets it.

// `InjectedFault` "after checkpoint at valid tick {}" when `fault` is AfterCheckpoint
// with N and valid_ticks >= N.
Status inject_fault_after_checkpoint(const ConversionJobOptions& options,
                                     std::uint64_t valid_ticks);

// Cuts the last byte off the first FXT output's work file, else the first HST output's,
// else the first MT5 output's.
Status inject_output_corruption(const FinishedOutputs& outputs);

// Publishes the first `n` items one by one without backups, then fails with
// `InjectedFault` "after committing {} of {} outputs". Always an error.
ConverterError inject_partial_commit(std::vector<CommitItem>& items, std::uint64_t n,
                                     bool overwrite);

}  // namespace mirok::core
