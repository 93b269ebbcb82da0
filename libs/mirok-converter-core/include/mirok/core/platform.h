// The operating-system services the converter uses, in one place. Nothing else in
// the code base calls fsync, rename, statvfs or reads /sys directly.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "mirok/core/error.h"

namespace mirok::core::platform {

namespace fs = std::filesystem;

// "{system text} (os error N)", the text Io errors carry for an errno value.
std::string os_error_text(int code);

// --- Durability -------------------------------------------------------------

// Writes the file's data (and the metadata needed to read it back) to the disk.
Status flush_file(int fd, const fs::path& path_for_errors);
// Starts writing the file's bytes [offset, offset + length) to the device without
// waiting for it, so that a later flush_file has little left to do. Only a hint: a
// file system that cannot do it loses nothing.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) noexcept;
// Makes created, renamed or removed entries of `dir` durable.
Status flush_directory(const fs::path& dir);
// The same for a folder already open as `fd`; Io errors name `path_for_errors`.
Status flush_directory_fd(int fd, const fs::path& path_for_errors);
// Renames `from` onto `to`, replacing `to` when it exists (same file system only).
Status rename_replace(const fs::path& from, const fs::path& to);
// Renames `from` onto `to`; fails with EEXIST (an Io error) when `to` exists.
Status rename_no_replace(const fs::path& from, const fs::path& to);
// Writes `bytes` to a temporary sibling, flushes it, renames it over `target` and
// flushes the directory: readers see either the old or the new content.
Status write_file_atomic(const fs::path& target, std::string_view bytes);

// --- Memory -------------------------------------------------------------------

// Room for a large buffer that is filled and refilled for the whole of a run: whole
// 2 MiB blocks, offered to the kernel for huge pages, so that first filling it takes one
// page fault per 2 MiB instead of one per 4 KiB (each fault costs microseconds, far more
// under some hypervisors). Null when no memory could be had. Only worth it from about a
// megabyte; `release_large_buffer` takes the same byte count back.
void* reserve_large_buffer(std::size_t bytes) noexcept;
void release_large_buffer(void* buffer, std::size_t bytes) noexcept;

// --- Files --------------------------------------------------------------------

// Writes all of `bytes` to `fd`, again after an interruption: 0, or the errno of the
// write that failed.
int write_fully(int fd, std::string_view bytes) noexcept;

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and answers 0 or close's own errno: delayed write errors show up there.
  int close_checked() noexcept;

 private:
  int fd_ = -1;
};

// A second descriptor of the same open file (close-on-exec): it keeps the file
// reachable after the first is closed. `Io` naming `path_for_errors` on failure.
Result<UniqueFd> duplicate_fd(int fd, const fs::path& path_for_errors);

// Opens `path` for reading when it is a regular file. A FIFO or a device is refused before it
// is opened; O_NONBLOCK keeps an entry swapped for a FIFO in between from blocking the open
// (it is cleared again, and has no effect on regular files), and the descriptor's own
// metadata is checked once more. Io errors name `path`: the system's error of stat, open or
// fstat, or `not_regular` for anything but a regular file. `meta`, when given, receives what
// fstat saw.
Result<UniqueFd> open_regular_for_reading(const fs::path& path, const IoError& not_regular,
                                          struct stat* meta = nullptr);
// Reads exactly `out.size()` bytes at `offset`; a file that ends earlier is an Io error with
// the text "unexpected end of file". Io errors name `path`.
Status read_exact_at(int fd, std::span<std::byte> out, std::uint64_t offset, const fs::path& path);

// Reads a whole file. Io errors name `path`.
Result<std::string> read_file(const fs::path& path);
// Reads a whole file as UTF-8 text; text that is not UTF-8 is an Io error with the
// text "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const fs::path& path);
// Opens `path` with `flags` plus O_NOFOLLOW and O_CLOEXEC: a symbolic link as the last
// component is refused, never followed. The descriptor, or Io naming `path`.
Result<int> open_no_follow(const fs::path& path, int flags, unsigned mode = 0666);
// Creates `path` for writing (`access` is O_WRONLY or O_RDWR): exclusively when the name
// is new, else truncating the file found there; a symbolic link is refused either way.
Result<int> create_no_follow(const fs::path& path, int access, unsigned mode = 0666);
// Copies the regular file `from` into a new file `to`, created with O_EXCL and
// O_NOFOLLOW: anything already at `to`, a symbolic link included, is an Io error (EEXIST)
// and is left as it is. The mode is set through the descriptor and the data flushed; a
// failure after the creation removes the new file. Io errors name the path at fault.
Status copy_to_new_file(const fs::path& from, const fs::path& to, unsigned mode);
// `bytes` unpredictable bytes from the kernel, as lower-case hexadecimal.
std::string random_hex(std::size_t bytes);
// Removes the entry `path` names unless it is a folder (a link goes as a link); missing is
// success. Io naming `path`.
Status remove_file_entry(const fs::path& path);
// Reads a whole file that is not a symbolic link. Io errors name `path`.
Result<std::string> read_file_no_follow(const fs::path& path);
// Succeeds when `path` (following links) is a regular file; FIFOs, devices, sockets
// and directories are refused before anything opens them.
Status require_regular_file(const fs::path& path);

// The size limit of the small JSON files read whole: CSV Profiles, symbol
// specifications, job request files.
inline constexpr std::uint64_t kSettingsFileMaxBytes = 16777216;
// Reads a whole regular file of at most `max_bytes` bytes. A FIFO, a device or a
// directory is refused before it is opened (and again on the open descriptor), and
// never more than `max_bytes` + 1 bytes are read, so a file that grows meanwhile cannot
// exhaust memory. Io errors name `path`: the system's error of stat, open or read;
// EINVAL with the text "not a regular file"; EFBIG with "file is larger than {} bytes".
Result<std::string> read_regular_file_bounded(const fs::path& path, std::uint64_t max_bytes);
// The same, as UTF-8 text, checked as read_text_file checks it.
Result<std::string> read_regular_text_file_bounded(const fs::path& path, std::uint64_t max_bytes);
// Free bytes available to this user on the volume holding `path` (f_bavail * f_frsize).
Result<std::uint64_t> free_disk_space(const fs::path& path);

// An exclusive advisory lock (flock) on a directory, held until the object is dropped
// or the process ends, a crash included.
class DirectoryLock {
 public:
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  ~DirectoryLock();

  // Locks the directory at `dir` (a link there is refused) without waiting. None when
  // another open of it holds the lock. Io naming `dir` when it cannot be opened.
  static Result<std::optional<DirectoryLock>> try_acquire(const fs::path& dir);
  // Keeps a descriptor whose lock its caller has taken (flock on it, or on a descriptor of
  // the same open file).
  static DirectoryLock adopt(UniqueFd locked) noexcept { return DirectoryLock(locked.release()); }

 private:
  explicit DirectoryLock(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// --- Block devices -------------------------------------------------------------

// What the kernel tells about the disk under a file. Unknown parts stay empty: a
// virtual file system (tmpfs, overlay, NFS, FUSE, btrfs: device major 0) has neither.
struct BlockDeviceInfo {
  // The whole disk as the kernel numbers it ((major << 20) | minor), or for a volume
  // spread over several disks (RAID, device mapper) the volume's own number.
  std::optional<std::uint32_t> device_number;
  // True for a disk with a seek penalty; for several disks, true when any has one.
  std::optional<bool> rotational;
};

// Follows the device of `path` (stat, links followed) through `sysfs_root`
// ("/sys" outside tests): partition to disk, stacked devices to the disks below.
BlockDeviceInfo probe_block_device(const fs::path& path, const fs::path& sysfs_root = "/sys");
// The same for a device number read from stat().st_dev.
BlockDeviceInfo probe_block_device_number(unsigned major, unsigned minor,
                                          const fs::path& sysfs_root = "/sys");

// --- Paths --------------------------------------------------------------------

// The absolute path with links, "." and ".." resolved; the file must exist.
Result<fs::path> canonical_path(const fs::path& path);
// Component-wise equality: doubled and trailing separators and "." components are ignored.
bool paths_equal(const fs::path& a, const fs::path& b);
// True when `path` is `base` or lies below it, component-wise (no file-system access).
bool path_is_within(const fs::path& path, const fs::path& base);
// The per-user application-data folder for `app_identifier`: the database, profiles and
// runtime files are data, so $XDG_DATA_HOME (or ~/.local/share)/id.
Result<fs::path> app_data_dir(std::string_view app_identifier);
// The per-user local state folder: $XDG_STATE_HOME (or ~/.local/state)/id.
Result<fs::path> local_app_data_dir(std::string_view app_identifier);
// The running program's own executable.
Result<fs::path> current_executable();

// --- Clocks -------------------------------------------------------------------

std::int64_t unix_nanos_now() noexcept;
// Wall-clock Unix milliseconds; 0 for a clock set before 1970.
std::int64_t unix_millis_now() noexcept;
using MonotonicClock = std::chrono::steady_clock;

// --- Processors and threads -------------------------------------------------------

// False only when no process `pid` exists (a process of another user counts as running).
bool process_is_running(std::int64_t pid) noexcept;

// A test seam for crash tests: when the environment variable MIROK_CRASH_AT names
// `step` ("step", or "step@N" for its N-th pass, counting from 1), the process kills
// itself with SIGKILL right there, leaving the disk exactly as that step left it.
// Without the variable it costs one cached look-up.
void crash_point(std::string_view step) noexcept;

// Processors this process may run on (affinity mask), at least 1.
unsigned processor_count() noexcept;

// A joinable thread with a name ("mirok-…") and an optional stack size. The system
// shows at most 15 bytes of a name; full_name() keeps the whole one for diagnostics.
// An exception escaping `body` is caught and handed to `on_panic` (when set) with its
// text, so a failing thread never terminates the process.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();  // joins when still joinable

  static Result<NamedThread> spawn(std::string name, std::size_t stack_bytes,
                                   std::function<void()> body,
                                   std::function<void(std::string)> on_panic = {});

  bool joinable() const noexcept;
  void join();
  const std::string& full_name() const noexcept { return name_; }

 private:
  struct State;
  std::string name_;
  State* state_ = nullptr;
};

// Starts a detached thread named `name` with a stack of `stack_bytes` (raised to the
// system minimum); nothing joins it. An exception escaping `body` is swallowed: the body
// handles its own failures. Answers 0 or the error number of the failed start.
int spawn_detached_thread(std::string name, std::size_t stack_bytes, std::function<void()> body);

// The OS-visible name for a thread name (at most 15 bytes, cut at a UTF-8 boundary).
std::string short_thread_name(std::string_view name);

}  // namespace mirok::core::platform
