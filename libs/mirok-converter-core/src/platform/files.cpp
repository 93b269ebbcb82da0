// Durable writes, renames and whole-file reads on Linux.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "mirok/core/owned_dir.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"

namespace mirok::core::platform {

// --- UniqueFd ------------------------------------------------------------------

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}

// Closes the descriptor held so far and takes over the other one; the source is left at -1, so its
// destructor closes nothing.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

// Hands the descriptor to the caller, who has to close it from then on; the -1 left behind makes
// the destructor do nothing.
int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

// The old descriptor is closed before the new one is stored, so the argument must not be the
// number already held. A close error is dropped here, which is why the writing functions call
// close_checked() before they report success.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Ownership is given up before the close, so the destructor does not try a failed close again:
// Linux frees the number even when close reports an error, and another thread may already have
// been given it.
int UniqueFd::close_checked() noexcept {
  const int fd = release();
  return ::close(fd) == 0 ? 0 : errno;
}

namespace {

// Repeats an open that a signal broke off. On failure errno is still that of the last open, so
// callers must read it before any other call.
int open_retrying(const char* path, int flags, mode_t mode = 0) noexcept {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status write_all(int fd, std::string_view bytes, const fs::path& path) {
  if (const int err = write_fully(fd, bytes); err != 0) return ConverterError::io_errno(path, err);
  return {};
}

// The kernel checks for the target name and renames in one step, failing with EEXIST if the name
// is taken. Without the flag in the headers the system call is made directly.
int renameat2_noreplace(int from_dir, const char* from, int to_dir, const char* to) noexcept {
#ifdef RENAME_NOREPLACE
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
#else
  constexpr unsigned kRenameNoReplace = 1U;  // RENAME_NOREPLACE from <linux/fs.h>
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, kRenameNoReplace));
#endif
}

// A bare name such as "out.bin" has an empty parent path, which cannot be opened as a folder; "."
// names the same place.
fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// The kernel may take fewer bytes than offered, so the view shrinks by what was written: if 60 of
// 100 bytes go through, the next call offers the last 40. On an error, part of the bytes may
// already be in the file.
int write_fully(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string os_error_text(int code) { return IoError::from_errno(code).text; }

// --- Durability -------------------------------------------------------------

Status flush_file(int fd, const fs::path& path_for_errors) {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return ConverterError::io_errno(path_for_errors, errno);
  return {};
}

// The copy shares one open file description with the original, and with it the file offset and any
// flock lock, but each descriptor is closed on its own.
Result<UniqueFd> duplicate_fd(int fd, const fs::path& path_for_errors) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return ConverterError::io_errno(path_for_errors, errno);
  return UniqueFd(copy);
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept {
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Status flush_directory(const fs::path& dir) {
  std::optional<UniqueFd> held = anchored_folder(dir);
  // anchored_folder() returns a duplicate, so fd may close it on return without touching the
  // anchor's own descriptor.
  UniqueFd fd(held ? held->release() : open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return ConverterError::io_errno(dir, errno);
  return flush_directory_fd(fd.get(), dir);
}

Status flush_directory_fd(int fd, const fs::path& path_for_errors) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Some file systems cannot sync a directory at all (EINVAL); their entries are as
  // durable as they will ever be, so that is not a failure.
  if (rc != 0 && errno != EINVAL) return ConverterError::io_errno(path_for_errors, errno);
  return {};
}

namespace {

// One end of a rename: inside a held folder through its descriptor, else the path.
struct RenameEnd {
  // Owns the duplicated folder descriptor and the string name() points into, so the object must
  // live until the rename call is over.
  std::optional<AnchoredEntry> held;
  const char* name() const { return held ? held->name.c_str() : nullptr; }
  // With AT_FDCWD the *at calls resolve a path as the plain calls do, so both cases share one
  // call.
  int dir() const { return held ? held->dir.get() : AT_FDCWD; }
};

RenameEnd rename_end(const fs::path& path) { return RenameEnd{anchored_entry(path)}; }

}  // namespace

// Neither folder is flushed here: after a power loss the old names may be back unless the caller
// also runs flush_directory().
Status rename_replace(const fs::path& from, const fs::path& to) {
  const RenameEnd a = rename_end(from);
  const RenameEnd b = rename_end(to);
  if (::renameat(a.dir(), a.held ? a.name() : from.c_str(), b.dir(),
                 b.held ? b.name() : to.c_str()) != 0) {
    return ConverterError::io_errno(from, errno);
  }
  return {};
}

Status rename_no_replace(const fs::path& from, const fs::path& to) {
  const RenameEnd a = rename_end(from);
  const RenameEnd b = rename_end(to);
  const char* from_name = a.held ? a.name() : from.c_str();
  const char* to_name = b.held ? b.name() : to.c_str();
  if (renameat2_noreplace(a.dir(), from_name, b.dir(), to_name) == 0) return {};
  // Saved because linkat() below overwrites errno, while the rename's own error may still have to
  // be reported.
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // File systems without RENAME_NOREPLACE: link() refuses an existing name just
    // as atomically; the old name is removed afterwards.
    if (::linkat(a.dir(), from_name, b.dir(), to_name, 0) != 0) {
      // Directories cannot be linked: then the rename's own refusal is the answer.
      if (errno == EEXIST) return ConverterError::io_errno(to, EEXIST);
      return ConverterError::io_errno(from, err);
    }
    // Between the link and this unlink the file has both names; if the unlink fails, both stay.
    if (::unlinkat(a.dir(), from_name, 0) != 0) return ConverterError::io_errno(from, errno);
    return {};
  }
  // EEXIST concerns the target name, so the error names that path; other errors name the source.
  return ConverterError::io_errno(err == EEXIST ? to : from, err);
}

// Readers see either the old content or the whole new one, since the bytes go to a temporary file
// that is renamed over the target last. The order is write, flush, close, rename, flush the
// folder: renaming before the data is flushed could leave the target name on incomplete content
// after a crash.
Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path dir = parent_or_dot(target);
  // Process id, time and a counter keep names apart between processes and between threads of one
  // process. The file lies in the target's own folder because a rename cannot cross file systems.
  const std::string temp_name =
      fmt::format(".{}.tmp-{}-{}-{}", target.filename().string(), ::getpid(), unix_nanos_now(),
                  counter.fetch_add(1, std::memory_order_relaxed));
  const fs::path temp = dir / temp_name;
  // In a held work area the file is made and renamed from the folder held.
  const std::optional<UniqueFd> held = anchored_folder(dir);
  const int dir_fd = held ? held->get() : AT_FDCWD;
  const std::string temp_at = held ? temp_name : temp.string();
  const std::string target_at = held ? target.filename().string() : target.string();
  UniqueFd fd;
  do {
    // While the loop runs fd holds -1, so reset() makes no close call that could change the errno
    // tested below. O_EXCL refuses a name that exists, even a link.
    fd.reset(::openat(dir_fd, temp_at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666));
  } while (fd.get() < 0 && errno == EINTR);
  if (fd.get() < 0) return ConverterError::io_errno(temp, errno);

  auto written = [&]() -> Status {
    MIROK_TRY(write_all(fd.get(), bytes, temp));
    MIROK_TRY(flush_file(fd.get(), temp));
    if (int err = fd.close_checked(); err != 0) return ConverterError::io_errno(temp, err);
    if (::renameat(dir_fd, temp_at.c_str(), dir_fd, target_at.c_str()) != 0) {
      return ConverterError::io_errno(target, errno);
    }
    return {};
  }();
  // The result of the removal is ignored so that the first error reaches the caller.
  if (!written) {
    ::unlinkat(dir_fd, temp_at.c_str(), 0);
    return written;
  }
  // By now the target is already replaced; an error from here means its durability is in doubt,
  // not that the old content is still there.
  return flush_directory(dir);
}

// --- Files --------------------------------------------------------------------

namespace {

// Takes ownership of raw_fd and closes it on every return.
Result<std::string> read_all(int raw_fd, const fs::path& path) {
  UniqueFd fd(raw_fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ConverterError::io_errno(path, errno);
  std::string out;
  // The size is a hint that saves reallocations; the loop reads to the end whatever it says, since
  // files under /proc, for instance, report size 0 and still have content.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ConverterError::io_errno(path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  const int fd = open_retrying(path.c_str(), O_RDONLY);
  if (fd < 0) return ConverterError::io_errno(path, errno);
  return read_all(fd, path);
}

// Returns a bare descriptor that the caller must close. O_NOFOLLOW guards the last part of the
// path; links in earlier folders are still followed, unless the parent folder is held, when the
// name is looked up directly in it.
Result<int> open_no_follow(const fs::path& path, int flags, unsigned mode) {
  int fd;
  if (std::optional<AnchoredEntry> held = anchored_entry(path)) {
    do {
      fd = ::openat(held->dir.get(), held->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
  } else {
    fd = open_retrying(path.c_str(), flags | O_NOFOLLOW, static_cast<mode_t>(mode));
  }
  if (fd >= 0) return fd;
  const int err = errno;
  if (err == ELOOP) {
    return ConverterError::io(path, IoError::custom("is a symbolic link, which is not followed"));
  }
  return ConverterError::io_errno(path, err);
}

// Tries to create the file exclusively and, only if the name exists, opens and empties what is
// there. The second open has no O_CREAT, so mode applies to a new file alone and an existing one
// keeps its permissions.
Result<int> create_no_follow(const fs::path& path, int access, unsigned mode) {
  auto created = open_no_follow(path, access | O_CREAT | O_EXCL, mode);
  if (created) return created;
  const auto* io = created.error().get<ConverterError::Io>();
  if (io == nullptr || io->source.os_code != EEXIST) return created;
  return open_no_follow(path, access | O_TRUNC);
}

// The source is opened and checked before the target is made, so an unusable source leaves nothing
// behind. An existing target is an error and stays untouched: the cleanup at the end is reached
// only once this call has created the file.
Status copy_to_new_file(const fs::path& from, const fs::path& to, unsigned mode) {
  UniqueFd source(open_retrying(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return ConverterError::io_errno(from, errno);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return ConverterError::io_errno(from, errno);
  if (!S_ISREG(st.st_mode)) return ConverterError::io(from, IoError::custom("not a regular file"));
  // Owner-only until the copy is complete; the final mode comes through the descriptor.
  MIROK_TRY_ASSIGN(const int raw,
                   open_no_follow(to, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR));
  UniqueFd target(raw);
  auto copied = [&]() -> Status {
    std::string buffer(1 << 20, '\0');
    for (;;) {
      const ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ConverterError::io_errno(from, errno);
      if (n == 0) break;
      MIROK_TRY(write_all(target.get(),
                          std::string_view(buffer.data(), static_cast<std::size_t>(n)), to));
    }
    // fchmod sets the mode exactly, whereas a mode given at creation is reduced by the umask.
    if (::fchmod(target.get(), static_cast<mode_t>(mode)) != 0) {
      return ConverterError::io_errno(to, errno);
    }
    MIROK_TRY(flush_file(target.get(), to));
    if (int err = target.close_checked(); err != 0) return ConverterError::io_errno(to, err);
    return {};
  }();
  if (!copied) (void)remove_file_entry(to);
  return copied;
}

// Returns twice as many characters as bytes asked for: 4 bytes give 8 digits, and 0 bytes an empty
// string.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  for (std::size_t got = 0; got < bytes;) {
    // A large request may be filled in part, so the loop asks for the rest from where it stopped.
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // getrandom blocks until the pool is ready and never fails otherwise on Linux 3.17+.
    if (n < 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  // unsigned char keeps the shift from going negative for bytes above 0x7F; 0xA7 gives index 10
  // and then 7, so "a7".
  for (unsigned char c : raw) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

Status remove_file_entry(const fs::path& path) {
  int rc;
  if (std::optional<AnchoredEntry> held = anchored_entry(path)) {
    rc = ::unlinkat(held->dir.get(), held->name.c_str(), 0);
  } else {
    rc = ::unlink(path.c_str());
  }
  // A name that is already gone counts as removed, so the call can be repeated and used for
  // cleanup.
  if (rc == 0 || errno == ENOENT) return {};
  return ConverterError::io_errno(path, errno);
}

Result<std::string> read_file_no_follow(const fs::path& path) {
  MIROK_TRY_ASSIGN(const int fd, open_no_follow(path, O_RDONLY));
  return read_all(fd, path);
}

namespace {

Result<std::string> utf8_text(const fs::path& path, std::string bytes) {
  if (!is_valid_utf8(bytes)) {
    return ConverterError::io(path, IoError::custom("stream did not contain valid UTF-8"));
  }
  return bytes;
}

}  // namespace

Result<UniqueFd> open_regular_for_reading(const fs::path& path, const IoError& not_regular,
                                          struct stat* meta) {
  struct stat st {};
  // Checked before opening because merely opening a device or pipe can block or have effects. This
  // follows links.
  if (::stat(path.c_str(), &st) != 0) return ConverterError::io_errno(path, errno);
  if (!S_ISREG(st.st_mode)) return ConverterError::io(path, not_regular);
  // If the path has become a pipe since the check, O_NONBLOCK keeps the open from waiting for a
  // writer.
  UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) return ConverterError::io_errno(path, errno);
  // The path may have changed since stat(), so the type is checked again on the opened file
  // itself; this is also the result handed out through meta.
  if (::fstat(fd.get(), &st) != 0) return ConverterError::io_errno(path, errno);
  if (!S_ISREG(st.st_mode)) return ConverterError::io(path, not_regular);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (meta != nullptr) *meta = st;
  return fd;
}

// pread leaves the file offset alone, so several threads can read through one descriptor. With 60
// of 100 bytes read from offset 4096, the next call asks for 40 at 4156. An end of file before out
// is full is an error.
Status read_exact_at(int fd, std::span<std::byte> out, std::uint64_t offset, const fs::path& path) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ConverterError::io_errno(path, errno);
    }
    if (n == 0) return ConverterError::io(path, IoError::custom("unexpected end of file"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> read_text_file(const fs::path& path) {
  MIROK_TRY_ASSIGN(std::string bytes, read_file(path));
  return utf8_text(path, std::move(bytes));
}

// The limit is checked against the reported size first and again while reading, as the file may
// grow in the meantime.
Result<std::string> read_regular_file_bounded(const fs::path& path, std::uint64_t max_bytes) {
  struct stat st {};
  MIROK_TRY_ASSIGN(const UniqueFd fd,
                   open_regular_for_reading(path, IoError{EINVAL, "not a regular file"}, &st));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto too_large = [&] {
    return ConverterError::io(
        path, IoError{EFBIG, fmt::format("file is larger than {} bytes", max_bytes)});
  };
  if (size > max_bytes) return too_large();

  std::string out;
  // The spare byte lets the end be found without growing: a file of 10 bytes gets a buffer of 11,
  // the next read returns 0 and the loop ends.
  out.resize(static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      // A full buffer above the limit proves the file too large. With a limit of 15 and a file of
      // 10 bytes that grows, the buffer goes from 11 to 16, not 22; 16 bytes read is over the
      // limit.
      if (out.size() > max_bytes) return too_large();
      out.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(out.size()) * 2, max_bytes + 1)));
    }
    const ssize_t got = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ConverterError::io_errno(path, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  out.resize(filled);
  return out;
}

Result<std::string> read_regular_text_file_bounded(const fs::path& path, std::uint64_t max_bytes) {
  MIROK_TRY_ASSIGN(std::string bytes, read_regular_file_bounded(path, max_bytes));
  return utf8_text(path, std::move(bytes));
}

Status require_regular_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ConverterError::io_errno(path, errno);
  if (!S_ISREG(st.st_mode)) {
    return ConverterError::argument(
        fmt::format("input is not a regular file: {}", path_display(path)));
  }
  return {};
}

// --- Directory lock ------------------------------------------------------------

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

// An empty optional means that someone else holds the lock, which is not an error. The lock is
// tied to the open descriptor, so an attempt that fails the check below drops it when fd goes out
// of scope.
Result<std::optional<DirectoryLock>> DirectoryLock::try_acquire(const fs::path& dir) {
  // A folder removed (and perhaps made anew) between the open and the lock is not the
  // one at `dir` any more: the lock only counts once the name still leads to it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    MIROK_TRY_ASSIGN(const int raw, open_no_follow(dir, O_RDONLY | O_DIRECTORY));
    UniqueFd fd(raw);
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return std::optional<DirectoryLock>();
      return ConverterError::io_errno(dir, errno);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return ConverterError::io_errno(dir, errno);
    // Device and inode together identify a folder. lstat does not follow links, so a link put in
    // the folder's place does not match.
    if (::lstat(dir.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      // Both objects own the descriptor for a moment; release() must follow at once, or fd would
      // close it and end the lock.
      DirectoryLock lock(fd.get());
      (void)fd.release();
      return std::optional<DirectoryLock>(std::move(lock));
    }
  }
  return ConverterError::io(dir,
                            IoError::custom("directory keeps being replaced while it is locked"));
}

// f_bavail counts the blocks open to ordinary users, without those reserved for root, in units of
// f_frsize: 1000 blocks of 4096 bytes give 4096000.
Result<std::uint64_t> free_disk_space(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return ConverterError::io_errno(path, errno);
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace mirok::core::platform
