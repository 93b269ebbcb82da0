// Folders the program owns, held by descriptor. Every removal and every move inside such a
// folder goes through the descriptor it was opened with (`unlinkat`, `renameat`, `openat`
// with O_NOFOLLOW), so that a name swapped for a link after a check, by another user of a
// shared folder say, never leads an action anywhere else: what is removed is what lies in
// the folder that was opened, whoever made it. Owner and mode are never what keeps an
// action inside: external and network volumes show every folder as 0777 or root's.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/error.h"
#include "mirok/core/platform.h"

namespace mirok::core::platform {

// The mode of the folders the program makes for its own work: nobody else lists or adds
// to them on a volume that keeps modes.
inline constexpr unsigned kOwnFolderMode = 0700;

enum class EntryKind : std::uint8_t { File, Folder, Link, Other };

struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::Other;
};

class HeldDir {
 public:
  HeldDir() = default;

  // Opens the folder `path` names, links before its last component followed as the
  // system follows them (the folder the user chose may be reached through one); a link
  // as the last component is refused: `Io` naming `path`, "is a symbolic link, which is
  // not followed", or ENOTDIR for anything but a folder.
  static Result<HeldDir> open(const std::filesystem::path& path);
  // The same, none when nothing is at `path`.
  static Result<std::optional<HeldDir>> open_if_present(const std::filesystem::path& path);
  // The folder the user named (an output folder), links anywhere in `path` followed as
  // the system follows them: what lies below it is the program's, not the path to it.
  static Result<HeldDir> open_following(const std::filesystem::path& path);

  // The child folder `name` of this folder, opened from this descriptor and never through
  // a link. `create`: made with mode 0700 when missing (a folder found there is used as it
  // is). `Io` naming path()/name: a link ("is a symbolic link, which is not followed"),
  // ENOTDIR for another entry, the system's error otherwise.
  Result<HeldDir> child(std::string_view name, bool create = false) const;
  // The same, none when the child is missing.
  Result<std::optional<HeldDir>> child_if_present(std::string_view name) const;

  bool valid() const noexcept { return fd_.valid(); }
  int fd() const noexcept { return fd_.get(); }
  // The path the folder was opened by: for messages only, never walked again.
  const std::filesystem::path& path() const noexcept { return path_; }

  // What the descriptor itself holds.
  Result<struct stat> stat() const;
  // True when the folder this descriptor holds is the very one `other` holds.
  bool same_folder(const HeldDir& other) const;
  // The entry `name` as it is (a link as a link); none when missing.
  std::optional<struct stat> entry(std::string_view name) const;
  // Every entry but "." and "..", with its kind as the folder lists it (a link as a link).
  Result<std::vector<FolderEntry>> entries() const;

  // Removes the entry `name` unless it is a folder: a link goes as a link. Missing is
  // success. `Io` naming path()/name.
  Status remove_file(std::string_view name) const;
  // Removes the entry `name` with everything below it, descending by descriptor: a link
  // anywhere is removed as a link, never followed. Missing is success.
  Status remove_tree(std::string_view name) const;
  // Removes every entry of this folder and keeps the folder (a lock on it stays valid).
  Status clear() const;
  // Removes the child folder `name` when it is empty. Success also when it is missing or
  // holds an entry; `Io` naming path()/name otherwise (a read-only parent).
  Status remove_child_if_empty(std::string_view name) const;
  // Makes created, renamed and removed entries of this folder durable.
  Status flush() const;

  // Opens the file `name` in this folder with `flags` (plus O_NOFOLLOW and O_CLOEXEC).
  Result<UniqueFd> open_file(std::string_view name, int flags, unsigned mode = 0600) const;

  // Takes an exclusive advisory lock on this folder without waiting: false when another
  // open of it holds one. Held until the descriptor closes.
  Result<bool> try_lock() const;

  std::filesystem::path entry_path(std::string_view name) const { return path_ / name; }

 private:
  HeldDir(UniqueFd fd, std::filesystem::path path) noexcept
      : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

// While alive, a path directly inside the held folder that the platform's path functions
// are handed (open_no_follow, create_no_follow, read_file_no_follow, rename_replace,
// rename_no_replace, flush_directory) is resolved through the folder's descriptor: code
// that names a run's files by path still acts on the very folder the run locked, whatever
// is put at the folder's name meanwhile.
class HeldFolderAnchor {
 public:
  explicit HeldFolderAnchor(const HeldDir& dir);
  HeldFolderAnchor(const HeldFolderAnchor&) = delete;
  HeldFolderAnchor& operator=(const HeldFolderAnchor&) = delete;
  ~HeldFolderAnchor();

 private:
  std::uint64_t id_ = 0;
};

// The held folder and entry name a path resolves to while an anchor covers its folder: a
// descriptor of its own (closed with the value) and the last component.
struct AnchoredEntry {
  UniqueFd dir;
  std::string name;
};
std::optional<AnchoredEntry> anchored_entry(const std::filesystem::path& path);
// A descriptor of the held folder `path` itself names, while an anchor covers it.
std::optional<UniqueFd> anchored_folder(const std::filesystem::path& path);

// True when `name` is one plain entry name: not empty, ".", "..", and without '/' or NUL.
bool is_plain_name(std::string_view name) noexcept;

// Renames `from_name` of `from` onto `to_name` of `to` (same volume). `replace` false:
// an existing entry at the target is refused (EEXIST), never replaced. `Io` naming the
// source, or the target for EEXIST.
Status rename_between(const HeldDir& from, std::string_view from_name, const HeldDir& to,
                      std::string_view to_name, bool replace);
// The same between a path outside any held folder (followed as the system follows it, but
// its last component never) and a held folder, in either direction.
Status rename_into(const std::filesystem::path& from, const HeldDir& to, std::string_view to_name,
                   bool replace);
Status rename_out_of(const HeldDir& from, std::string_view from_name,
                     const std::filesystem::path& to, bool replace);

}  // namespace mirok::core::platform
