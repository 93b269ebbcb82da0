// The checkpoint files of a work directory and the write-and-rotate protocol that keeps
// at least one complete checkpoint on disk at every moment once the first was written:
// the new checkpoint goes to "checkpoint.next.json" and is flushed; a valid current file
// becomes "checkpoint.previous.json" (an invalid one is deleted); the next file then
// becomes "checkpoint.json". Readers take the current file, else the previous one; the
// next file is never read.
//
// The record inside the files is opaque here: writers hand in its serialised text and,
// when the current file must be judged, a check of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "mirok/core/owned_dir.h"

namespace mirok::core {

inline constexpr std::string_view kCurrentCheckpointFileName = "checkpoint.json";
inline constexpr std::string_view kPreviousCheckpointFileName = "checkpoint.previous.json";
inline constexpr std::string_view kNextCheckpointFileName = "checkpoint.next.json";

// A work area held by descriptor: "<output>/<root>/<area>", where the root is the folder
// one tool keeps its work areas in (".mirok-jobs", ".mirok-split", ".mirok-merge"). The
// output folder is opened as it is named; the root and the area each from the one above,
// never through a link. A run holds these from its lock to its clean-up, so that every
// removal and move in its work area acts on the folders it locked, whatever is put at
// their names meanwhile.
struct HeldWorkArea {
  platform::HeldDir output;
  platform::HeldDir root;
  platform::HeldDir area;
  std::string root_name;
  std::string area_name;
  // Files the run names by their path in the area are opened from `area` while it is held.
  platform::HeldFolderRoute route;
};

// Opens the work area `dir` as HeldWorkArea. `create`: the root and the area are made
// (mode 0700) when missing. None when either is missing (and not created). `Io` naming the
// folder at fault: a link ("is a symbolic link, which is not followed"), something else
// than a folder (ENOTDIR), or a `dir` without an output folder, root and area name.
Result<std::optional<std::shared_ptr<const HeldWorkArea>>> open_held_work_area(
    const std::filesystem::path& dir, bool create);

struct CheckpointPaths {
  std::filesystem::path dir;
  std::filesystem::path current;   // dir / "checkpoint.json"
  std::filesystem::path previous;  // dir / "checkpoint.previous.json"
  std::filesystem::path next;      // dir / "checkpoint.next.json"
  // The work area as the run holds it, once it does: the rotation, the clearing and the
  // removal below then act through its descriptors instead of walking `dir` again.
  std::shared_ptr<const HeldWorkArea> held;
};

// Path arithmetic only; nothing on disk is touched.
CheckpointPaths checkpoint_paths(const std::filesystem::path& dir);

// True when the current file, or else the previous file, is a regular file (links
// followed; anything unreadable counts as absent). The next file is never looked at.
bool has_checkpoint_files(const CheckpointPaths& paths);

// Removes the work directory with everything in it. Nothing to do when its metadata
// cannot be read. Symbolic links are never followed: one inside is removed as a link,
// and a work directory that is itself reached through a link is refused (`Io`, dir),
// so that nothing outside the work area can be deleted.
Status remove_checkpoint_dir(const CheckpointPaths& paths);

// Removes everything inside the work directory and keeps the directory itself (a lock
// held on it stays valid). Links are removed as links; a missing directory is nothing
// to do. `Io` naming the directory.
Status clear_checkpoint_dir(const CheckpointPaths& paths);

// Removes the previous and the next checkpoint files, never a folder or through a link:
// the first step of a clean-up that leaves the current (finalizing) file for last.
void remove_older_checkpoint_files(const CheckpointPaths& paths) noexcept;

// Decides whether an existing current file holds a usable checkpoint, so that it may
// become the previous one. Given the current file's path.
using CheckpointFileCheck = std::function<bool(const std::filesystem::path&)>;

// Writes `json_text` (the serialised record, without its final line feed) as the new
// checkpoint and rotates the files. An empty `current_is_usable` keeps every existing
// current file as the previous one. Errors name the step's file: `Io` for the folder,
// the next file (creating, line feed, flush, final rename), the current or the previous
// file (deletes, the demoting rename) and the folder flush; `Json` for a failure while
// writing the record's text. A failure leaves the files as they are at that point,
// which always includes the last complete checkpoint.
Status write_checkpoint_text(const CheckpointPaths& paths, std::string_view json_text,
                             const CheckpointFileCheck& current_is_usable = {});

// --- Digest -----------------------------------------------------------------------
//
// Every checkpoint carries the SHA-256 of its own content as its last member, so that a
// value changed in place (a flipped bit that still parses, an edit) is never believed.
// The digest covers the record's values, not its spacing: the lower-case hex SHA-256 of
// the compact JSON text of the object without this member. A file without the member
// was written before checkpoints carried one; it still loads, and the resume's checks
// against the bytes its values name are then all that stands between it and the output.
inline constexpr std::string_view kCheckpointDigestKey = "contentSha256";

// Appends the digest member to a checkpoint object (which must not have one yet).
void seal_checkpoint(JsonValue& record);

enum class CheckpointSeal : std::uint8_t {
  Verified,  // the digest matches the content
  Absent,    // an older checkpoint without a digest
};

// Checks the digest member of a parsed checkpoint object; the error is the plain reason
// "checkpoint digest does not match its content in {}" naming `path`.
Expected<CheckpointSeal, std::string> check_checkpoint_seal(const JsonValue& record,
                                                            const std::filesystem::path& path);

// --- Reading ----------------------------------------------------------------------

// Why one file gives no checkpoint: a plain message, so that a loader can combine
// those of two files.
struct CheckpointFileError {
  std::string message;
};

// A checkpoint file's whole text, or "{} is missing" (not a regular file) or
// "cannot read {}: {}".
Expected<std::string, CheckpointFileError> read_checkpoint_text(const std::filesystem::path& path);

// "invalid JSON in {}: {}" for a file whose text does not read as the record.
std::string invalid_checkpoint_json_message(const std::filesystem::path& path,
                                            std::string_view json_error);
// "unsupported checkpoint contract in {}: schema={} contract={}".
std::string unsupported_checkpoint_contract_message(const std::filesystem::path& path,
                                                    std::uint64_t schema_version,
                                                    std::string_view contract);

// `Resume` "no usable checkpoint in {} (current: {}; previous: {})".
ConverterError no_usable_checkpoint_error(const std::filesystem::path& dir,
                                          std::string_view current_error,
                                          std::string_view previous_error);

// A checkpoint record and the file it was read from.
template <class Record>
struct LoadedCheckpoint {
  std::filesystem::path path;
  Record record;
};

inline std::string_view checkpoint_error_text(const CheckpointFileError& error) {
  return error.message;
}
inline std::string_view checkpoint_error_text(const std::string& error) { return error; }

// Reads the current checkpoint of `dir`, else the previous one, with `read`, a
// function (path) -> Expected<Record, std::string or CheckpointFileError>; the previous
// file is read only when the current one fails. When neither reads, `Resume` with both
// messages.
template <class Read>
auto load_newest_checkpoint(const std::filesystem::path& dir, Read&& read)
    -> Result<LoadedCheckpoint<typename decltype(read(dir))::value_type>> {
  using Record = typename decltype(read(dir))::value_type;
  CheckpointPaths paths = checkpoint_paths(dir);
  auto current = read(paths.current);
  if (current) return LoadedCheckpoint<Record>{paths.current, std::move(current).value()};
  auto previous = read(paths.previous);
  if (previous) return LoadedCheckpoint<Record>{paths.previous, std::move(previous).value()};
  return no_usable_checkpoint_error(dir, checkpoint_error_text(current.error()),
                                    checkpoint_error_text(previous.error()));
}

// What a loaded checkpoint tells the job manager. The path is the file that was read
// (on Linux there are no extended-length prefixes to strip from it).
struct CheckpointSummary {
  std::filesystem::path checkpoint_path;
  std::string job_id;
  std::string status;  // "in_progress" or "finalizing"
  std::uint64_t valid_ticks = 0;
  std::uint64_t skipped_rows = 0;
  std::uint64_t next_input_byte = 0;
  std::uint64_t input_bytes = 0;
};

}  // namespace mirok::core
