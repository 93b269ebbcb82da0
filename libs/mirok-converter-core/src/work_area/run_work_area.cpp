#include "work_area/run_work_area.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Status refuse_links_in_work_area(const fs::path& work_dir, std::string_view label) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(work_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) {
      return ConverterError::resume(
          fmt::format("{} holds a symbolic link: {}; remove it or use --restart", label,
                      path_display(it->path())));
    }
  }
  if (ec) return ConverterError::io_errno(work_dir, ec.value());
  return {};
}

Status remove_empty_work_root(const fs::path& root) {
  struct stat st {};
  // Never through a link: the folder is ours only as a folder.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // rmdir refuses a folder that holds an entry, or gained one in between.
  if (::rmdir(root.c_str()) == 0 || errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) {
    return {};
  }
  return ConverterError::io_errno(root, errno);
}

Result<std::optional<platform::DirectoryLock>> lock_run_work_area(const CheckpointPaths& paths,
                                                                  WorkAreaStart start,
                                                                  std::string_view label,
                                                                  std::string_view run) {
  const fs::path& dir = paths.dir;
  for (const fs::path& place : {dir.parent_path(), dir}) {
    if (is_link(place)) {
      return ConverterError::resume(
          fmt::format("{} is a symbolic link: {}; remove it", label, path_display(place)));
    }
  }
  if (start != WorkAreaStart::Resume) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return ConverterError::io_errno(dir, ec.value());
  }
  auto locked = platform::DirectoryLock::try_acquire(dir);
  if (!locked) {
    const auto* io = locked.error().get<ConverterError::Io>();
    if (start == WorkAreaStart::Resume && io != nullptr && io->source.is_not_found()) {
      return std::optional<platform::DirectoryLock>();
    }
    return std::move(locked).error();
  }
  if (!*locked) {
    return ConverterError::resume(fmt::format(
        "{} is running in another process (its work area {} is locked)", run, path_display(dir)));
  }
  switch (start) {
    case WorkAreaStart::Restart:
      MIROK_TRY(clear_checkpoint_dir(paths));
      break;
    case WorkAreaStart::Fresh:
      if (!has_checkpoint_files(paths)) MIROK_TRY(clear_checkpoint_dir(paths));
      break;
    case WorkAreaStart::Resume:
      MIROK_TRY(refuse_links_in_work_area(dir, label));
      break;
  }
  return std::move(locked).value();
}

}  // namespace mirok::core
