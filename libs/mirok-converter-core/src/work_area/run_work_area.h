// A run's hold on its work area (a conversion job's, a split's or a merge's): one run of
// it at a time, and never a work area reached through a symbolic link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/error.h"
#include "mirok/core/platform.h"

namespace mirok::core {

// `Resume` "{label} holds a symbolic link: {}; remove it or use --restart" for the first
// link directly inside `work_dir` (every file a run opens lies there); `Io` when the
// folder cannot be listed.
Status refuse_links_in_work_area(const std::filesystem::path& work_dir, std::string_view label);

// What taking hold of a work area found.
struct WorkAreaHold {
  enum class Outcome : std::uint8_t { Locked, Missing, Busy } outcome = Outcome::Missing;
  std::optional<platform::DirectoryLock> lock;  // Locked only
};

// Opens the work area of `paths` by descriptor (its root and itself created, mode 0700,
// unless `resume`), locks it without waiting and, once locked, keeps the hold in `paths`
// for the rest of the run. Missing when a resume finds no area (or no root); Busy when
// another open of the area holds the lock. `Io` naming the folder at fault (a link, not a
// folder).
Result<WorkAreaHold> hold_and_lock_work_area(CheckpointPaths& paths, bool resume);

// Removes the folder that holds the work areas of one tool (".mirok-jobs", ".mirok-split",
// ".mirok-merge") once the last of them is gone. Success also when it still holds an
// entry or is missing; `Io` naming it when an empty one could not be removed (its parent
// read-only), which the caller reports as the warning of its clean-up: the run has
// succeeded either way.
Status remove_empty_work_root(const std::filesystem::path& root);

enum class WorkAreaStart { Fresh, Resume, Restart };

// Takes the lock on the work area of a split or merge run, without waiting, for the
// whole run. `label` names the area in messages ("CSV split work area"), `run` the run
// ("CSV split run X").
// - The work area or its parent folder being a symbolic link is refused (`Resume` "{label}
//   is a symbolic link: {}; remove it"), so that nothing outside it is moved or deleted.
// - Fresh and restart create the area when it is missing; a resume locks only an area
//   that exists (none when there is none).
// - Another process holding it: `Resume` "{run} is running in another process (its work
//   area {} is locked)".
// - Restart then empties the area (the lock stays valid); a fresh start empties an area
//   that holds no checkpoint (what a run killed before its first one left), and leaves
//   one with a checkpoint to the caller's refusal; a resume refuses links inside it.
// - Restart, and a fresh start that empties the area, first undo a commit a killed run
//   of it left interrupted (conclude_interrupted_commit); one that cannot be undone
//   refuses the start with nothing removed.
// The lock is taken on the work area opened by descriptor (HeldWorkArea), which `paths`
// then holds for the rest of the run.
Result<std::optional<platform::DirectoryLock>> lock_run_work_area(CheckpointPaths& paths,
                                                                  WorkAreaStart start,
                                                                  std::string_view label,
                                                                  std::string_view run);

// What a restart does before its preflight, whose check that no output exists would
// otherwise meet the outputs of a commit a killed run left interrupted: holds the work
// area of `paths` for a moment (when there is one) and undoes that commit. The refusals
// of lock_run_work_area for a link and a busy area, and those of
// conclude_interrupted_commit.
Status conclude_commit_before_restart(const CheckpointPaths& paths, std::string_view label,
                                      std::string_view run);

}  // namespace mirok::core
