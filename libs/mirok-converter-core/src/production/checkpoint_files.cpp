#include "mirok/core/checkpoint_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "mirok/core/input_identity.h"
#include "mirok/core/platform.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

// A link is not a checkpoint: a work area never reads or writes through one.
bool names_regular_checkpoint_file(const fs::path& path) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool metadata_readable(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status delete_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return ConverterError::io_errno(path, errno);
  return {};
}

using platform::UniqueFd;

// 0, or the errno of the first failure.
// Removes `name` inside the open folder `parent_fd` with everything below it, never
// following a symbolic link: a link is removed as a link. 0, or the first errno.
int remove_tree_at(int parent_fd, const char* name, bool work_area = false) noexcept {
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT) return 0;
      return errno;
    }
    return errno == ENOENT ? 0 : errno;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return err;
  }
  int first_error = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view child(entry->d_name);
    if (child == "." || child == "..") continue;
    int err;
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      err = remove_tree_at(::dirfd(dir), entry->d_name);
    } else {
      err = ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    if (err != 0 && first_error == 0) first_error = err;
  }
  ::closedir(dir);
  if (first_error != 0) return first_error;
  if (work_area) platform::crash_point("work-area-emptied");
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace

CheckpointPaths checkpoint_paths(const fs::path& dir) {
  return CheckpointPaths{dir, dir / kCurrentCheckpointFileName, dir / kPreviousCheckpointFileName,
                         dir / kNextCheckpointFileName};
}

bool has_checkpoint_files(const CheckpointPaths& paths) {
  return names_regular_checkpoint_file(paths.current) ||
         names_regular_checkpoint_file(paths.previous);
}

Status remove_checkpoint_dir(const CheckpointPaths& paths) {
  const fs::path& dir = paths.dir;
  if (!metadata_readable(dir)) return {};

  // Work on the last component from its parent folder, so that neither a link in place
  // of the work directory nor one inside it is ever followed.
  fs::path normal = dir.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  std::string name = normal.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return ConverterError::io(dir, IoError::custom("not a removable work directory"));
  }
  fs::path parent = normal.parent_path();
  if (parent.empty()) parent = ".";

  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) return ConverterError::io_errno(dir, errno);
  struct stat st {};
  if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Status() : Status(ConverterError::io_errno(dir, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return ConverterError::io(
        dir, IoError::custom("work directory is a symbolic link; refusing to remove it"));
  }
  if (!S_ISDIR(st.st_mode)) return ConverterError::io_errno(dir, ENOTDIR);
  if (int err = remove_tree_at(parent_fd.get(), name.c_str(), true); err != 0) {
    return ConverterError::io_errno(dir, err);
  }
  // The work area is gone either way; a lost removal only leaves a stale area behind.
  (void)platform::flush_directory(parent);
  return {};
}

Status clear_checkpoint_dir(const CheckpointPaths& paths) {
  const fs::path& dir = paths.dir;
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0)
    return errno == ENOENT ? Status() : Status(ConverterError::io_errno(dir, errno));
  std::vector<std::string> names;
  {
    DIR* listing = ::fdopendir(::dup(dir_fd.get()));
    if (listing == nullptr) return ConverterError::io_errno(dir, errno);
    while (dirent* entry = ::readdir(listing)) {
      std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
  }
  for (const std::string& name : names) {
    if (int err = remove_tree_at(dir_fd.get(), name.c_str()); err != 0) {
      return ConverterError::io_errno(dir, err);
    }
  }
  (void)platform::flush_directory(dir);
  return {};
}

Status write_checkpoint_text(const CheckpointPaths& paths, std::string_view json_text,
                             const CheckpointFileCheck& current_is_usable) {
  {
    std::error_code ec;
    fs::create_directories(paths.dir, ec);
    if (ec) return ConverterError::io_errno(paths.dir, ec.value());
  }

  {
    // Never through a link found under the name: it would write outside the work area.
    MIROK_TRY_ASSIGN(const int raw, platform::create_no_follow(paths.next, O_WRONLY));
    UniqueFd next(raw);
    if (int err = platform::write_fully(next.get(), json_text); err != 0) {
      return ConverterError::json(JsonError{IoError::from_errno(err).text, std::nullopt});
    }
    if (int err = platform::write_fully(next.get(), "\n"); err != 0) {
      return ConverterError::io_errno(paths.next, err);
    }
    MIROK_TRY(platform::flush_file(next.get(), paths.next));
    if (int err = next.close_checked(); err != 0) return ConverterError::io_errno(paths.next, err);
  }

  // Only now, with the new checkpoint on disk, may the older ones move.
  if (metadata_readable(paths.current)) {
    if (current_is_usable && !current_is_usable(paths.current)) {
      MIROK_TRY(delete_file(paths.current));
    } else {
      if (metadata_readable(paths.previous)) MIROK_TRY(delete_file(paths.previous));
      MIROK_TRY(platform::rename_replace(paths.current, paths.previous));
    }
  }
  MIROK_TRY(platform::rename_replace(paths.next, paths.current));
  // Without this a crash can lose the renames: the new name must be durable before
  // the run relies on the checkpoint.
  return platform::flush_directory(paths.dir);
}

namespace {

// The digest of a checkpoint object over every member but the digest itself.
std::string checkpoint_content_digest(const JsonValue& record) {
  std::string text;
  text.push_back('{');
  bool first = true;
  for (const JsonValue::Member& member : record.as_object()) {
    if (member.key == kCheckpointDigestKey) continue;
    if (!first) text.push_back(',');
    first = false;
    append_json_string(text, member.key);
    text.push_back(':');
    append_json(text, member.value, {JsonStyle::Compact, false});
  }
  text.push_back('}');
  return sha256_hex(text);
}

}  // namespace

void seal_checkpoint(JsonValue& record) {
  std::string digest = checkpoint_content_digest(record);
  record.add(std::string(kCheckpointDigestKey), JsonValue(std::move(digest)));
}

Expected<CheckpointSeal, std::string> check_checkpoint_seal(const JsonValue& record,
                                                            const fs::path& path) {
  if (!record.is_object()) return CheckpointSeal::Absent;
  const JsonValue* stored = nullptr;
  std::size_t digests = 0;
  for (const JsonValue::Member& member : record.as_object()) {
    if (member.key != kCheckpointDigestKey) continue;
    stored = &member.value;
    ++digests;
  }
  if (digests == 0) return CheckpointSeal::Absent;
  // A second digest member is as much an edit as a wrong one.
  if (digests == 1 && stored->is_string() &&
      stored->as_string() == checkpoint_content_digest(record)) {
    return CheckpointSeal::Verified;
  }
  return fmt::format("checkpoint digest does not match its content in {}", path_display(path));
}

Expected<std::string, CheckpointFileError> read_checkpoint_text(const fs::path& path) {
  if (!names_regular_checkpoint_file(path)) {
    return CheckpointFileError{fmt::format("{} is missing", path_display(path))};
  }
  auto text = platform::read_file_no_follow(path);
  if (!text) {
    const auto* io = text.error().get<ConverterError::Io>();
    std::string cause = io != nullptr ? io->source.message() : text.error().message();
    return CheckpointFileError{fmt::format("cannot read {}: {}", path_display(path), cause)};
  }
  return std::move(text).value();
}

std::string invalid_checkpoint_json_message(const fs::path& path, std::string_view json_error) {
  return fmt::format("invalid JSON in {}: {}", path_display(path), json_error);
}

std::string unsupported_checkpoint_contract_message(const fs::path& path,
                                                    std::uint64_t schema_version,
                                                    std::string_view contract) {
  return fmt::format("unsupported checkpoint contract in {}: schema={} contract={}",
                     path_display(path), schema_version, contract);
}

ConverterError no_usable_checkpoint_error(const fs::path& dir, std::string_view current_error,
                                          std::string_view previous_error) {
  return ConverterError::resume(
      fmt::format("no usable checkpoint in {} (current: {}; previous: {})", path_display(dir),
                  current_error, previous_error));
}

}  // namespace mirok::core
