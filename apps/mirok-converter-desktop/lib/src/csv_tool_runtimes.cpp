/*
 * Tells whether a work folder holds checkpoint files; a folder that could not be determined counts
 * as having none.
 */
#include "mirok/desktop/csv_tool_runtimes.h"

#include "mirok/core/checkpoint_files.h"

namespace mirok::desktop {

bool has_csv_tool_checkpoint(const core::Result<std::filesystem::path>& work_dir) {
  if (!work_dir) return false;
  return core::has_checkpoint_files(core::checkpoint_paths(*work_dir));
}

}  // namespace mirok::desktop
