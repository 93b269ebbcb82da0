/*
 * Tells whether a checkpoint name holds a regular file, and words why one file, or the whole pair,
 * gave no checkpoint.
 */
#include "work_area/checkpoint_pair.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace mirok::core {

namespace fs = std::filesystem;

bool checkpoint_file_present(const fs::path& path) {
  // A link is not a checkpoint: a work area never reads or writes through one.
  struct stat st {};
  // Any lstat failure, a folder that may not be searched included, counts as absent.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string checkpoint_refusal_reason(const fs::path& file, const ConverterError& error) {
  return fmt::format("{}: {}", path_display(file), error.message());
}

ConverterError CheckpointPairRefusal::both(std::string_view what) const {
  return ConverterError::resume(fmt::format("{} in {} (current: {}; previous: {})", what,
                                            path_display(dir), current.reason, previous.reason));
}

const CheckpointFileRefusal* CheckpointPairRefusal::only_present() const noexcept {
  // Past this test exactly one flag is set, so a false current.present means previous. The pointer
  // returned is into this object.
  if (present() != 1) return nullptr;
  return current.present ? &current : &previous;
}

}  // namespace mirok::core
