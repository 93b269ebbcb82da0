/*
 * Answers two small questions for CSV tools: whether a work directory holds checkpoint files,
 * where an unresolved directory counts as none, and how many milliseconds have passed.
 */
#include "mirok/desktop/csv_tool_runtimes.h"

#include <limits>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/platform.h"

namespace mirok::desktop {

bool has_csv_tool_checkpoint(const core::Result<std::filesystem::path>& work_dir) {
  if (!work_dir) return false;
  return core::has_checkpoint_files(core::checkpoint_paths(*work_dir));
}

std::uint64_t elapsed_millis_since(std::chrono::steady_clock::time_point since) {
  const auto now = core::platform::MonotonicClock::now();
  // A start later than now gives 0 instead of wrapping to a huge unsigned value.
  if (now <= since) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  if (millis < 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(millis);
}

}  // namespace mirok::desktop
