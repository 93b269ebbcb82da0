/*
 * Saves versioned text so that readers see either the old file or the complete new one, and moves
 * an unusable file aside. A save goes through a temporary file in order: write, flush, close, then
 * replace the target. One mutex covers the whole sequence, and the version is recorded only after
 * the replacement succeeded.
 */
#include "mirok/desktop/runtime_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/atomic_file_writes.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"

namespace mirok::desktop {

namespace fs = std::filesystem;

std::string fill_text(std::string_view text, std::string_view detail) {
  return fmt::format(fmt::runtime(text), detail);
}

RuntimeFileWriter::RuntimeFileWriter(fs::path path, RuntimeFileMessages messages)
    : path_(std::move(path)), messages_(messages) {}

core::Expected<void, std::string> RuntimeFileWriter::write(std::uint64_t version,
                                                           std::string_view text) {
  std::lock_guard lock(mutex_);
  // Stale or repeated saves succeed without touching the file: after version 7, both 5 and 7
  // return here. The flag lets a first save through even with version 0.
  if (published_any_ && version <= published_version_) return {};

  if (!path_.has_parent_path()) return std::string(messages_.no_parent);
  const fs::path dir = path_.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fill_text(messages_.create_dir, core::platform::os_error_text(ec.value()));

  // A name of its own per save: a crashed or failed save never shares its file with
  // the next one.
  const std::int64_t nanos = core::platform::unix_nanos_now();
  const fs::path temp = atomic_write_temp_path(path_, static_cast<int>(::getpid()),
                                               static_cast<std::uint64_t>(nanos < 0 ? 0 : nanos));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fill_text(messages_.write, core::platform::os_error_text(errno));
  auto fail = [&](std::string message) -> core::Expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return message;
  };
  if (const int err = core::platform::write_fully(fd, text); err != 0) {
    return fail(fill_text(messages_.write, core::platform::os_error_text(err)));
  }
  if (const int err = core::platform::write_fully(fd, "\n"); err != 0) {
    return fail(fill_text(messages_.write, core::platform::os_error_text(err)));
  }
  if (auto flushed = core::platform::flush_file(fd, temp); !flushed) {
    return fail(fill_text(messages_.sync, flushed.error().cause_message()));
  }
  // Does not go through fail, which would close the descriptor a second time. errno is copied
  // first because unlink may overwrite it.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fill_text(messages_.sync, core::platform::os_error_text(error));
  }
  if (auto moved = replace_file_atomically(temp, path_); !moved) {
    ::unlink(temp.c_str());
    return fill_text(messages_.publish, moved.error().message());
  }
  // Reached only after the replacement, so a failed save can be retried with the same version.
  published_any_ = true;
  published_version_ = version;
  return {};
}

// Looks at the entry itself without following links: a symlink to a regular file gives false, as
// does a missing path.
bool is_plain_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular && !ec;
}

// Renames the file within its own directory, for example state.json at 1700 to
// state.json.corrupt-1700. Anything that is not a plain file is left alone and counts as success.
core::Expected<void, std::string> quarantine_runtime_file(const fs::path& path,
                                                          std::string_view fallback_name,
                                                          std::int64_t unix_millis) {
  if (!is_plain_regular_file(path)) return {};
  std::string name = path.filename().native();
  if (name.empty() || !core::is_valid_utf8(name)) name = fallback_name;
  const fs::path aside = path.parent_path() / fmt::format("{}.corrupt-{}", name, unix_millis);
  // An earlier quarantined file of the same name is not overwritten; the clash comes back as an
  // error.
  if (auto moved = core::platform::rename_no_replace(path, aside); !moved) {
    return moved.error().cause_message();
  }
  return {};
}

}  // namespace mirok::desktop
