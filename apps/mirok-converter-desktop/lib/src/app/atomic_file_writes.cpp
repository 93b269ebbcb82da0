/*
 * Replaces a file by writing a temporary sibling and renaming it over the target.
 * write_file_atomically runs the steps in a fixed order: create the folder, write, flush, close,
 * rename, flush the folder. The first error is the one reported, and later steps are skipped
 * except for closing and removing the temporary file. replace_file_atomically is the last part
 * alone, for a file that is already complete.
 */
#include "app/atomic_file_writes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "mirok/core/platform.h"
#include "mirok/core/text.h"

namespace mirok::desktop {

namespace fs = std::filesystem;

namespace {

// An I/O error is passed on as it is, keeping its system error; any other kind survives only as
// its message.
core::IoError io_error_of(const core::ConverterError& error) {
  if (const auto* io = error.get<core::ConverterError::Io>()) return io->source;
  return core::IoError::custom(error.message());
}

AtomicWriteStatus write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take fewer bytes than offered: if 4 of 10 are written, the next round offers
    // the remaining 6. Empty input succeeds without a call.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::IoError::from_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Target "/d/a.json" with pid 42 and time 1000 gives "/d/.a.json.42.1000.tmp". Staying in the
// target's folder normally keeps the later rename within one file system.
fs::path atomic_write_temp_path(const fs::path& target, int pid, std::uint64_t unix_nanos) {
  std::string name = target.filename().native();
  if (name.empty() || !core::is_valid_utf8(name)) name = "profile";
  return target.parent_path() / fmt::format(".{}.{}.{}.tmp", name, pid, unix_nanos);
}

AtomicWriteStatus replace_file_atomically(const fs::path& from, const fs::path& to) {
  if (auto moved = core::platform::rename_replace(from, to); !moved) {
    return io_error_of(moved.error());
  }
  // The move is durable only once the folder's entry is.
  if (auto flushed =
          core::platform::flush_directory(to.parent_path().empty() ? "." : to.parent_path());
      !flushed) {
    return io_error_of(flushed.error());
  }
  return {};
}

AtomicWriteStatus write_file_atomically(const fs::path& path, std::string_view bytes) {
  if (path.empty() || path == path.root_path()) {
    return core::IoError::custom(std::string(kNoParentText));
  }
  // A bare file name lies in the current directory.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return core::IoError::from_errno(ec.value());

  const std::int64_t nanos = core::platform::unix_nanos_now();
  const fs::path temp =
      atomic_write_temp_path(path, static_cast<int>(::getpid()), nanos < 0 ? 0 : nanos);
  // O_EXCL makes an existing file of that name an error instead of overwriting it. The lambda
  // below reads errno from this call, so nothing that may change errno can go between them.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  auto written = [&]() -> AtomicWriteStatus {
    if (fd < 0) return core::IoError::from_errno(errno);
    if (auto all = write_all(fd, bytes); !all) return all;
    if (auto flushed = core::platform::flush_file(fd, temp); !flushed) {
      return io_error_of(flushed.error());
    }
    return {};
  }();
  // The close stands before the test of `written`, so the descriptor is closed after a failed
  // write too, while its own error counts only when there was no earlier one.
  if (fd >= 0 && ::close(fd) != 0 && written) written = core::IoError::from_errno(errno);
  if (written) written = replace_file_atomically(temp, path);
  // Only a temporary file this call created is removed; best effort.
  if (!written && fd >= 0) ::unlink(temp.c_str());
  return written;
}

}  // namespace mirok::desktop
