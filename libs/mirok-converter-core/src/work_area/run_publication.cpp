/*
 * Judges a recorded commit by lstat alone: work names must be gone and outputs in place, whatever
 * their content.
 */
#include "work_area/run_publication.h"

#include <sys/stat.h>

#include <cerrno>

namespace mirok::core {

namespace {

bool entry_absent(const std::filesystem::path& path) {
  struct stat st {};
  // Other failures, such as EACCES, prove nothing about the entry, so they count as not absent.
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool regular_of_length(const std::filesystem::path& path, std::uint64_t length) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == length;
}

}  // namespace

bool commit_went_through(const RunCommit& commit) {
  if (!commit.finalizing) return false;
  for (const std::filesystem::path& staged : commit.staged) {
    if (!entry_absent(staged)) return false;
  }
  for (const PublishedOutput& output : commit.outputs) {
    // The length alone could match an older file at the final name, so the work name must be gone
    // too.
    if (!entry_absent(output.work_path) || !regular_of_length(output.final_path, output.length)) {
      return false;
    }
  }
  return true;
}

}  // namespace mirok::core
