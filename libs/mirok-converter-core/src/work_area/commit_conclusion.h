// Concluding a commit a run was killed in, before anything would throw away what undoing
// it needs: a restart, a fresh start over a work area, or the deletion of a job's record.
#pragma once

#include "mirok/core/checkpoint_files.h"
#include "mirok/core/error.h"
#include "mirok/core/owned_dir.h"

namespace mirok::core {

// Undoes the commit whose journal the held work area keeps, as a failed commit undoes
// itself, newest item first: a file the commit published goes back to its staged name
// (known by the staged name being free and the target being a file of the staged
// length), a target that held the run's own earlier publication is moved into the
// set-aside folder, and the older output moved aside for the item goes back to its name,
// never onto an entry. Once those names are flushed, what is left in the set-aside folder
// is the run's own and goes, and the journal last. A journal of a commit that went
// through only leaves obsolete copies: they go, and the journal. No journal and nothing
// set aside: nothing to do.
// Refused (`Resume`, naming the work area or its set-aside folder, ending "; use
// --resume"), with whatever was already undone staying undone (a second call goes on from
// there), when the journal cannot be read, an older output's name is taken by something
// else, a move fails, or the set-aside folder holds copies no journal accounts for (what
// an earlier version of the program left): which copy is whose is never guessed.
Status conclude_interrupted_commit(const platform::HeldDir& work_area);

// Concludes an interrupted commit of the work area `paths` holds, then empties it (the
// folder, and a lock on it, stay). Without a hold it only empties it.
Status conclude_commit_and_clear(const CheckpointPaths& paths);

}  // namespace mirok::core
