// Whether a run killed after its commit had published everything: then a resume only
// cleans up. The finalizing checkpoint's own record tells it, and no input is read for
// it, so an input touched since does not stand in the way; taking the outputs back to
// publish them again would only open a window in which they are missing from their
// places. Each tool supplies its list of files and its check of the report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace mirok::core {

// An output a run's commit moves from its work name onto its final one.
struct PublishedOutput {
  std::filesystem::path final_path;
  std::filesystem::path work_path;
  std::uint64_t length = 0;  // as the checkpoint records it
};

// What a run's checkpoint says its commit publishes.
struct RunCommit {
  bool finalizing = false;  // the checkpoint was written once every output was verified
  std::vector<PublishedOutput> outputs;
  // Files the commit publishes whose lengths no checkpoint records (the reports), by
  // their names in the work area.
  std::vector<std::filesystem::path> staged;
};

// The checkpoint is a finalizing one, every output stands at its final name (a regular
// file, never a link) with its recorded length, and no file of the commit is left in
// the work area.
bool commit_went_through(const RunCommit& commit);

// The run's report, when its commit went through and `own_report` (the tool's check that
// the report at its place is this run's, () -> std::optional<Report>) finds it; none
// otherwise.
template <class OwnReport>
auto published_by_run(const RunCommit& commit, OwnReport&& own_report) -> decltype(own_report()) {
  if (!commit_went_through(commit)) return std::nullopt;
  return own_report();
}

}  // namespace mirok::core
