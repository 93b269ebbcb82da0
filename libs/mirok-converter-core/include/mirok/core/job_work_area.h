// The job work area seen from outside any run: what goes when a job's record is deleted.
#pragma once

#include <filesystem>
#include <string_view>

#include "mirok/core/error.h"

namespace mirok::core {

// Removes the work area ".mirok-jobs/<job_id>" of `output_dir` (links in `output_dir` itself
// followed, as a run follows them) once the job's record goes: nothing can resume the job
// afterwards, and its checkpoint and work files may be as large as its outputs. Only that
// folder goes, and the jobs root with it when that leaves it empty; the outputs are never
// inside it. Nothing to do when the output directory, the jobs root or the area is missing.
// Every removal acts through descriptors: the jobs root and the area are opened from their
// parents without following a link, and what is emptied is the folder that was checked.
// A job id that cannot name one folder (empty, ".", "..", a '/', longer than a name may
// be) never had a work area: nothing is touched and the answer is success.
// A job killed inside its commit has that commit undone first, from the journal the
// commit left (older outputs back at their names, what it published where nothing stood
// removed); one that cannot be undone keeps the area and the record.
// Refused, with nothing removed (`Argument` "job work area not removed: …"):
// - a jobs root or an area that is a symbolic link or not a folder;
// - an area holding anything but plain files and its commit's set-aside folder (a link, a
//   folder, a device: a run never puts one there), or a checkpoint of another job;
// - an interrupted commit that cannot be undone (the reason names the folder), set-aside
//   copies without a journal among them;
// - an area whose lock a run holds (a run in another process: the caller keeps its own
//   runs away).
// `Io` naming the path when the area cannot be read or removed.
Status remove_job_work_area(const std::filesystem::path& output_dir, std::string_view job_id);

// True when `job_id` can be the name of one work area folder.
bool job_id_names_work_area(std::string_view job_id) noexcept;

}  // namespace mirok::core
