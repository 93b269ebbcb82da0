// Folders held by descriptor: every removal and move is relative to the folder opened.
#include "mirok/core/owned_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

namespace mirok::core::platform {

namespace fs = std::filesystem;

namespace {

// Opens fail for anything but a real folder, a link to one included, so a descriptor opened with
// these flags is the folder of that name itself.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int openat_retrying(int dir_fd, const char* name, int flags, mode_t mode = 0) noexcept {
  int fd;
  do {
    fd = ::openat(dir_fd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ConverterError link_refused(const fs::path& path) {
  return ConverterError::io(path, IoError::custom("is a symbolic link, which is not followed"));
}

// The error of an open with O_NOFOLLOW | O_DIRECTORY of `name` in `dir_fd` that failed
// with `err`: a link names itself as one.
ConverterError folder_open_error(int dir_fd, const char* name, const fs::path& path, int err) {
  if (err == ELOOP) return link_refused(path);
  if (err == ENOTDIR) {
    // Linux reports ENOTDIR for a link opened with both flags, just as for a plain file, so the
    // entry itself is looked at to tell them apart.
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return link_refused(path);
    }
  }
  return ConverterError::io_errno(path, err);
}

// Returns 0, or -1 with errno set, like the system calls it wraps. With replace set, an existing
// target may be overwritten; otherwise it leads to EEXIST.
int renameat_mode(int from_fd, const char* from, int to_fd, const char* to, bool replace) {
  if (replace) return ::renameat(from_fd, from, to_fd, to);
#ifdef RENAME_NOREPLACE
  int rc = ::renameat2(from_fd, from, to_fd, to, RENAME_NOREPLACE);
#else
  constexpr unsigned kRenameNoReplace = 1U;  // RENAME_NOREPLACE from <linux/fs.h>
  int rc = static_cast<int>(::syscall(SYS_renameat2, from_fd, from, to_fd, to, kRenameNoReplace));
#endif
  // Only the two errors that mean the flag is not supported lead to the fallback; a real refusal
  // such as EEXIST goes straight back.
  if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;
  // File systems without RENAME_NOREPLACE: link() refuses an existing name just as
  // atomically; the old name goes afterwards. Folders cannot be linked.
  if (::linkat(from_fd, from, to_fd, to, 0) != 0) return -1;
  return ::unlinkat(from_fd, from, 0);
}

// Reads errno itself, so nothing may run between the rename and this call. The callers build both
// paths beforehand for that reason.
Status rename_status(int rc, const fs::path& from, const fs::path& to) {
  if (rc == 0) return {};
  const int err = errno;
  return ConverterError::io_errno(err == EEXIST ? to : from, err);
}

// Removes `name` in `parent_fd` with everything below it; 0 or the first errno.
int remove_tree_at(int parent_fd, const char* name) noexcept {
  // Opening first and judging by the error avoids a gap between checking the type and acting on
  // it.
  const int fd = openat_retrying(parent_fd, name, kFolderFlags);
  if (fd < 0) {
    // Not a folder: the entry itself is unlinked, so a link goes and its target stays.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT) return 0;
      return errno;
    }
    return errno == ENOENT ? 0 : errno;
  }
  // On success the stream owns fd, and closedir() closes it; only the failure branch closes it by
  // hand.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int first_error = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view child(entry->d_name);
    if (child == "." || child == "..") continue;
    int err;
    // Some file systems do not fill in d_type. Unknown entries take the folder route, which falls
    // back to a plain unlink when the open shows they are no folder.
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      err = remove_tree_at(::dirfd(dir), entry->d_name);
    } else {
      err = ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    // Later entries are still removed after a failure, so as much as possible goes, while the
    // first error is the one reported.
    if (err != 0 && first_error == 0) first_error = err;
  }
  ::closedir(dir);
  if (first_error != 0) return first_error;
  // The folder has to be empty here, hence after the loop. One that has vanished in the meantime
  // counts as removed.
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return errno;
}

EntryKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return EntryKind::Other;
}

// A folder registered so that path-based calls can reach it through its descriptor. The path is
// stored in normal form because lookups compare it with normalised paths.
struct Anchor {
  std::uint64_t id;
  fs::path folder;
  UniqueFd fd;
};

// Guards both the list and g_next_anchor.
std::mutex g_anchors_mutex;
// A local static is built on first use, so the list is ready even for an anchor made during static
// initialisation.
std::vector<Anchor>& anchors() {
  static std::vector<Anchor> list;
  return list;
}
// Starts at 1 because the destructor takes 0 to mean that nothing was registered.
std::uint64_t g_next_anchor = 1;

}  // namespace

// Registers a duplicate of the descriptor, so the anchor stays usable even if dir is closed first.
// The duplicate also shares a lock taken with try_lock(), which lasts until the last copy is
// closed.
HeldFolderAnchor::HeldFolderAnchor(const HeldDir& dir) {
  auto copy = duplicate_fd(dir.fd(), dir.path());
  if (!copy) return;  // nothing anchored: paths then act as named
  std::lock_guard lock(g_anchors_mutex);
  id_ = g_next_anchor++;
  anchors().push_back(Anchor{id_, dir.path().lexically_normal(), std::move(copy).value()});
}

HeldFolderAnchor::~HeldFolderAnchor() {
  if (id_ == 0) return;
  std::lock_guard lock(g_anchors_mutex);
  auto& list = anchors();
  for (auto it = list.begin(); it != list.end(); ++it) {
    // Matched by id and not by path, since one folder may be anchored several times and the others
    // must stay.
    if (it->id == id_) {
      list.erase(it);
      break;
    }
  }
}

// Matches direct children only: with /work/a anchored, /work/a/x.bin gives that folder and
// "x.bin", as does /work/a/sub/../x.bin, but /work/a/sub/x.bin gives nothing. An empty result
// tells the caller to use the path as it is.
std::optional<AnchoredEntry> anchored_entry(const fs::path& path) {
  std::lock_guard lock(g_anchors_mutex);
  auto& list = anchors();
  if (list.empty()) return std::nullopt;
  const fs::path normal = path.lexically_normal();
  const std::string name = normal.filename().string();
  if (!is_plain_name(name)) return std::nullopt;
  const fs::path folder = normal.parent_path();
  // The newest anchor of a folder wins: an older one may hold a folder since replaced.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!paths_equal(it->folder, folder)) continue;
    // Duplicated while the mutex is held, so the anchor cannot close its descriptor midway; the
    // caller's copy outlives the anchor.
    const int copy = ::fcntl(it->fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    return AnchoredEntry{UniqueFd(copy), name};
  }
  return std::nullopt;
}

// Like anchored_entry(), but path must be the anchored folder itself, not something in it. The
// caller owns the copy returned.
std::optional<UniqueFd> anchored_folder(const fs::path& path) {
  std::lock_guard lock(g_anchors_mutex);
  auto& list = anchors();
  if (list.empty()) return std::nullopt;
  const fs::path normal = path.lexically_normal();
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!paths_equal(it->folder, normal)) continue;
    const int copy = ::fcntl(it->fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    return UniqueFd(copy);
  }
  return std::nullopt;
}

// Keeps a name inside the held folder: a slash or ".." could lead out of it, and a NUL byte would
// cut the name short once passed as a C string. The explicit length 2 is needed for the NUL to be
// part of the search set.
bool is_plain_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<HeldDir> HeldDir::open(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), kFolderFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return folder_open_error(AT_FDCWD, path.c_str(), path, errno);
  return HeldDir(UniqueFd(fd), path);
}

// For a path whose last part may be a link: the folder it leads to is held, and later changes to
// the link have no effect on the object.
Result<HeldDir> HeldDir::open_following(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ConverterError::io_errno(path, errno);
  return HeldDir(UniqueFd(fd), path);
}

// Only ENOENT becomes an empty optional; a link, a file or a refused access at that path stays an
// error, so absence is not confused with trouble.
Result<std::optional<HeldDir>> HeldDir::open_if_present(const fs::path& path) {
  auto opened = open(path);
  if (opened) return std::optional<HeldDir>(std::move(opened).value());
  const auto* io = opened.error().get<ConverterError::Io>();
  if (io != nullptr && io->source.os_code == ENOENT) return std::optional<HeldDir>();
  return std::move(opened).error();
}

// The first round opens the folder, or makes it if it is missing and create is set; the second
// opens what was made. A link or file of that name is refused by the open.
Result<HeldDir> HeldDir::child(std::string_view name, bool create) const {
  const fs::path path = entry_path(name);
  if (!is_plain_name(name)) return ConverterError::io_errno(path, EINVAL);
  const std::string child_name(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = openat_retrying(fd_.get(), child_name.c_str(), kFolderFlags);
    if (fd >= 0) return HeldDir(UniqueFd(fd), path);
    const int err = errno;
    if (err != ENOENT || !create || attempt > 0) {
      return folder_open_error(fd_.get(), child_name.c_str(), path, err);
    }
    // EEXIST means that someone else made the entry since the open; the second round then decides
    // whether it is a folder.
    if (::mkdirat(fd_.get(), child_name.c_str(), kOwnFolderMode) != 0 && errno != EEXIST) {
      return ConverterError::io_errno(path, errno);
    }
  }
  return ConverterError::io_errno(path, ENOENT);
}

Result<std::optional<HeldDir>> HeldDir::child_if_present(std::string_view name) const {
  auto opened = child(name, false);
  if (opened) return std::optional<HeldDir>(std::move(opened).value());
  const auto* io = opened.error().get<ConverterError::Io>();
  if (io != nullptr && io->source.os_code == ENOENT) return std::optional<HeldDir>();
  return std::move(opened).error();
}

Result<struct stat> HeldDir::stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return ConverterError::io_errno(path_, errno);
  return st;
}

// Inode numbers are unique only within one file system, so the device is compared too. If either
// stat fails, the answer is false.
bool HeldDir::same_folder(const HeldDir& other) const {
  auto mine = stat();
  auto theirs = other.stat();
  return mine && theirs && mine->st_dev == theirs->st_dev && mine->st_ino == theirs->st_ino;
}

// Describes a link itself, not its target. An empty result covers a bad name and any failure of
// the lookup, not just a missing entry.
std::optional<struct stat> HeldDir::entry(std::string_view name) const {
  struct stat st {};
  const std::string child_name(name);
  if (!is_plain_name(name) ||
      ::fstatat(fd_.get(), child_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return st;
}

Result<std::vector<FolderEntry>> HeldDir::entries() const {
  // Opened anew instead of duplicated: a duplicate would share the read position, so a second
  // listing would start where the first one ended.
  const int listing_fd = openat_retrying(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return ConverterError::io_errno(path_, errno);
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(listing_fd);
    return ConverterError::io_errno(path_, err);
  }
  std::vector<FolderEntry> found;
  // readdir returns null both at the end and on an error, and errno alone tells them apart. It
  // must be 0 before each call, hence the resets on the paths back to the loop.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    FolderEntry item{std::string(name), EntryKind::Other};
    struct stat st {};
    if (::fstatat(fd_.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      item.kind = kind_of(st);
    } else if (errno == ENOENT) {
      errno = 0;
      continue;  // gone in between
    }
    // An entry whose lookup failed for another reason is kept as Other, so the listing does not
    // hide it.
    found.push_back(std::move(item));
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return ConverterError::io_errno(path_, err);
  return found;
}

Status HeldDir::remove_file(std::string_view name) const {
  const fs::path path = entry_path(name);
  if (!is_plain_name(name)) return ConverterError::io_errno(path, EINVAL);
  const std::string child_name(name);
  if (::unlinkat(fd_.get(), child_name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return ConverterError::io_errno(path, errno);
}

Status HeldDir::remove_tree(std::string_view name) const {
  const fs::path path = entry_path(name);
  if (!is_plain_name(name)) return ConverterError::io_errno(path, EINVAL);
  const std::string child_name(name);
  if (const int err = remove_tree_at(fd_.get(), child_name.c_str()); err != 0) {
    return ConverterError::io_errno(path, err);
  }
  return {};
}

// Works from a list taken beforehand, so entries added meanwhile may remain. It stops at the first
// entry that fails, and the folder itself stays.
Status HeldDir::clear() const {
  MIROK_TRY_ASSIGN(const std::vector<FolderEntry> found, entries());
  for (const FolderEntry& item : found) {
    // Other includes entries of unknown type, which might be folders; remove_tree() copes with
    // both. Links go to remove_file(), which leaves their targets alone.
    if (item.kind == EntryKind::Folder || item.kind == EntryKind::Other) {
      MIROK_TRY(remove_tree(item.name));
    } else {
      MIROK_TRY(remove_file(item.name));
    }
  }
  return {};
}

Status HeldDir::remove_child_if_empty(std::string_view name) const {
  const fs::path path = entry_path(name);
  if (!is_plain_name(name)) return ConverterError::io_errno(path, EINVAL);
  const std::string child_name(name);
  // Refused for a link or a file (ENOTDIR) and a folder that holds an entry or gained
  // one in between: only an empty folder of this name ever goes.
  if (::unlinkat(fd_.get(), child_name.c_str(), AT_REMOVEDIR) == 0) return {};
  // These outcomes count as success, so a good status does not prove that the folder is gone.
  const int err = errno;
  if (err == ENOTEMPTY || err == EEXIST || err == ENOENT || err == ENOTDIR) return {};
  return ConverterError::io_errno(path, err);
}

Status HeldDir::flush() const { return flush_directory_fd(fd_.get(), path_); }

// mode matters only when flags include O_CREAT. The descriptor returned is independent of this
// object and may outlive it.
Result<UniqueFd> HeldDir::open_file(std::string_view name, int flags, unsigned mode) const {
  const fs::path path = entry_path(name);
  if (!is_plain_name(name)) return ConverterError::io_errno(path, EINVAL);
  const std::string child_name(name);
  const int fd = openat_retrying(fd_.get(), child_name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                                 static_cast<mode_t>(mode));
  if (fd >= 0) return UniqueFd(fd);
  if (errno == ELOOP) return link_refused(path);
  return ConverterError::io_errno(path, errno);
}

// Does not wait: false means that the lock is held through another open of the folder. There is no
// unlock here; the lock ends when the last copy of the descriptor is closed.
Result<bool> HeldDir::try_lock() const {
  int rc;
  do {
    rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return ConverterError::io_errno(path_, errno);
}

// Both names are looked up in the held folders, so the move hits the right places even if the
// folders have been renamed since. Nothing is flushed; durability needs flush() on the folders.
Status rename_between(const HeldDir& from, std::string_view from_name, const HeldDir& to,
                      std::string_view to_name, bool replace) {
  const fs::path from_path = from.entry_path(from_name);
  const fs::path to_path = to.entry_path(to_name);
  if (!is_plain_name(from_name)) return ConverterError::io_errno(from_path, EINVAL);
  if (!is_plain_name(to_name)) return ConverterError::io_errno(to_path, EINVAL);
  const std::string a(from_name);
  const std::string b(to_name);
  return rename_status(renameat_mode(from.fd(), a.c_str(), to.fd(), b.c_str(), replace), from_path,
                       to_path);
}

// Only the destination is held; from is resolved as an ordinary path, relative to the working
// directory if it is not absolute.
Status rename_into(const fs::path& from, const HeldDir& to, std::string_view to_name,
                   bool replace) {
  const fs::path to_path = to.entry_path(to_name);
  if (!is_plain_name(to_name)) return ConverterError::io_errno(to_path, EINVAL);
  const std::string b(to_name);
  return rename_status(renameat_mode(AT_FDCWD, from.c_str(), to.fd(), b.c_str(), replace), from,
                       to_path);
}

// The reverse of rename_into(): the source name is checked and looked up in the held folder, while
// the target path is used as given.
Status rename_out_of(const HeldDir& from, std::string_view from_name, const fs::path& to,
                     bool replace) {
  const fs::path from_path = from.entry_path(from_name);
  if (!is_plain_name(from_name)) return ConverterError::io_errno(from_path, EINVAL);
  const std::string a(from_name);
  return rename_status(renameat_mode(from.fd(), a.c_str(), AT_FDCWD, to.c_str(), replace),
                       from_path, to);
}

}  // namespace mirok::core::platform
